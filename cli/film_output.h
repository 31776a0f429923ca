// Where a repaired film goes: y4m (a file or standard output), or an encoded
// .mkv/.mp4/.mov file that carries the input's audio and subtitles along.
#ifndef MORVANE_CLI_FILM_OUTPUT_H
#define MORVANE_CLI_FILM_OUTPUT_H

#include <memory>
#include <optional>

#include "frameserver/encoded_writer.h"
#include "frameserver/output_file.h"
#include "frameserver/y4m_writer.h"
#include "options.h"
#include "progress.h"
#include "video_filter_interface.h"

namespace cli {

bool WantsEncodedOutput(const Options& options);

// Refuses before any work is done (UsageError) an encoded output that cannot
// be written as asked, and encoding options for a y4m output. input: the
// clip to repair, as read.
void CheckFilmOutput(const Options& options, const VideoInfo& input);

// Writes every frame of film into output (created from options.output before
// the work), then commits it, so an error leaves no file. copy: the streams
// to carry along (encoded output only); like: the input's y4m tags to keep
// (y4m output only). Failures to write are ProcessingErrors. The frames are
// made on `threads` threads and written in order (see OrderedFrames).
void WriteFilm(const PClip& film, const Options& options, std::unique_ptr<frameserver::OutputFile> output,
               const std::optional<frameserver::StreamCopy>& copy, const frameserver::Y4mDetails* like,
               IScriptEnvironment* env, ProgressReporter& progress, int threads = 1);

}  // namespace cli

#endif
