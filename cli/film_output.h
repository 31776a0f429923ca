// Where a repaired film goes: y4m (a file or standard output), or an encoded
// .mkv/.mp4/.mov file that carries the input's audio and subtitles along.
#ifndef MORVANE_CLI_FILM_OUTPUT_H
#define MORVANE_CLI_FILM_OUTPUT_H

#include <optional>

#include "frameserver/encoded_writer.h"
#include "options.h"
#include "progress.h"
#include "video_filter_interface.h"

namespace cli {

bool WantsEncodedOutput(const Options& options);

// Refuses before any work is done (UsageError) an encoded output that cannot
// be written as asked, and encoding options for a y4m output. input: the
// clip to repair, as read.
void CheckFilmOutput(const Options& options, const VideoInfo& input);

// Writes every frame of film to options.output, then commits it, so an error
// leaves no file. copy: the streams to carry along (encoded output only).
// Failures to write are ProcessingErrors.
void WriteFilm(const PClip& film, const Options& options, const std::optional<frameserver::StreamCopy>& copy,
               IScriptEnvironment* env, ProgressReporter& progress);

}  // namespace cli

#endif
