// The module's one exported symbol, and the frame server functions its code
// calls, answered by the tool's frame server (see ffmpeg_module.h).
#include "ffmpeg_module.h"
#include "frameserver/errors.h"

namespace frameserver {
namespace {

const ffmpeg::Host* host = nullptr;

}  // namespace

PVideoFrame AllocateFrame(const VideoInfo& vi, int align) { return host->allocate_frame(vi, align); }
PVideoFrame AllocateFrameToOverwrite(const VideoInfo& vi, int align) {
  return host->allocate_frame_to_overwrite(vi, align);
}
PlaneSize PlaneSizeOf(const VideoInfo& vi, int plane) { return host->plane_size_of(vi, plane); }
void NoteSourceFailure(const std::string& message) { host->note_source_failure(message); }

}  // namespace frameserver

extern "C" __attribute__((visibility("default"))) const frameserver::ffmpeg::Library* morvane_ffmpeg_library(
    const frameserver::ffmpeg::Host* tool) {
  namespace ffmpeg = frameserver::ffmpeg;
  frameserver::host = tool;
  static const ffmpeg::Library library = {
      ffmpeg::OpenSource,     ffmpeg::SourcePicturesDecoded, ffmpeg::ProbeNotAVideo,
      ffmpeg::LibraryVersions, ffmpeg::NewEncoder,           ffmpeg::EncodeFrame,
      ffmpeg::FinishEncoding, ffmpeg::DeleteEncoder,         ffmpeg::CheckEncoding,
  };
  return &library;
}
