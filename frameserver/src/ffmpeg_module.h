// FFmpeg's libraries, and all the code that calls them, form a module of
// their own (morvane_ffmpeg.so, beside the tool) that is loaded the first
// time a file needs it. Linked into the tool, FFmpeg's tree of some 130
// shared libraries made every run pay 35-50 ms to load them, y4m in and out
// included.
//
// The module has no frame server of its own: its frames, and its notes of
// failed sources, are the tool's, reached through the Host it is handed.
// Everything else crosses as the C++ types of the public headers, so the
// module must come from the same build as the tool.
#ifndef FRAMESERVER_FFMPEG_MODULE_H
#define FRAMESERVER_FFMPEG_MODULE_H

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "frameserver/encoded_writer.h"
#include "frameserver/ffmpeg_source.h"
#include "frameserver/frames.h"
#include "video_filter_interface.h"

namespace frameserver {
namespace ffmpeg {

class Encoder;

struct Host {
  PVideoFrame (*allocate_frame)(const VideoInfo& vi, int align);
  PVideoFrame (*allocate_frame_to_overwrite)(const VideoInfo& vi, int align);
  PlaneSize (*plane_size_of)(const VideoInfo& vi, int plane);
  void (*note_source_failure)(const std::string& message);
};

// The module's functions; each does what the public function of the same
// purpose promises (OpenFFmpeg, FFmpegPicturesDecoded, NotAVideo,
// MediaLibraryVersions, EncodedWriter).
struct Library {
  PClip (*open)(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings);
  int64_t (*pictures_decoded)(const PClip& clip);
  std::optional<std::string> (*not_a_video)(const std::string& path);
  std::string (*versions)();
  Encoder* (*new_encoder)(std::unique_ptr<SeekableSink> sink, const std::string& name, const VideoInfo& vi,
                          const EncodingOptions& options, const StreamCopy* copy, std::vector<std::string>* warnings);
  void (*encode_frame)(Encoder& encoder, const VideoFrame& frame);
  void (*finish_encoding)(Encoder& encoder);
  void (*delete_encoder)(Encoder* encoder);
  void (*check_encoding)(const std::string& name, const VideoInfo& vi, const EncodingOptions& options);
};

inline constexpr char kModuleFile[] = "morvane_ffmpeg.so";
// extern "C" const Library* morvane_ffmpeg_library(const Host* host)
inline constexpr char kModuleEntry[] = "morvane_ffmpeg_library";
using ModuleEntry = const Library* (*)(const Host* host);

// Tool side: the module, loaded on the first call (from beside the running
// program). Throws InputError "the FFmpeg module morvane_ffmpeg.so cannot be
// loaded: ..." when it is missing or unusable.
const Library& LoadedLibrary();
// Whether LoadedLibrary has loaded it (a clip can only come from a loaded module).
bool LibraryLoaded();

// Module side, behind the table.
PClip OpenSource(const std::string& path, const FFmpegSourceOptions& options, std::vector<std::string>* warnings);
int64_t SourcePicturesDecoded(const PClip& clip);
std::optional<std::string> ProbeNotAVideo(const std::string& path);
std::string LibraryVersions();
Encoder* NewEncoder(std::unique_ptr<SeekableSink> sink, const std::string& name, const VideoInfo& vi,
                    const EncodingOptions& options, const StreamCopy* copy, std::vector<std::string>* warnings);
void EncodeFrame(Encoder& encoder, const VideoFrame& frame);
void FinishEncoding(Encoder& encoder);
void DeleteEncoder(Encoder* encoder);
void CheckEncoding(const std::string& name, const VideoInfo& vi, const EncodingOptions& options);

}  // namespace ffmpeg
}  // namespace frameserver

#endif
