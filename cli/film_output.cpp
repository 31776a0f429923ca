/*
 * Checks and writes the repaired film, choosing between y4m and an encoded file by the output
 * name. CheckFilmOutput is meant to run before the work and WriteFilm after it; both ask
 * WantsEncodedOutput and build their encoder settings with EncodingOf, so the check and the
 * writing agree on format and settings.
 */
#include "film_output.h"

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "errors.h"
#include "frameserver/errors.h"
#include "ordered_frames.h"
#include "pipeline.h"

namespace cli {
namespace {

frameserver::EncodingOptions EncodingOf(const Options& options) {
  frameserver::EncodingOptions encoding;
  encoding.codec = options.codec;
  encoding.crf = options.crf;
  encoding.preset = options.preset;
  return encoding;
}

}  // namespace

bool WantsEncodedOutput(const Options& options) {
  return options.output != "-" && frameserver::IsEncodedOutputPath(options.output);
}

void CheckFilmOutput(const Options& options, const VideoInfo& input) {
  const bool encoding_options = !options.codec.empty() || options.crf || !options.preset.empty();
  if (!WantsEncodedOutput(options)) {
    if (encoding_options) {
      throw UsageError("--codec, --crf and --preset need an encoded output: -o OUT.mkv, OUT.mp4 or OUT.mov");
    }
    return;
  }
  // The film is progressive, so the field flags of the input are cleared on a copy before the
  // writer judges it.
  VideoInfo film = input;
  film.image_type = 0;
  try {
    frameserver::EncodedWriter::Check(options.output, film, EncodingOf(options));
  } catch (const frameserver::InputError& error) {
    throw UsageError(error.what());
  }
}

void WriteFilm(const PClip& film, const Options& options, std::unique_ptr<frameserver::OutputFile> output,
               const std::optional<frameserver::StreamCopy>& copy, const frameserver::Y4mDetails* like,
               IScriptEnvironment* env, ProgressReporter& progress, int threads) {
  if (!WantsEncodedOutput(options)) {
    WriteY4m(film, *output, frameserver::Y4mWriter::Scan::Progressive, env, progress, 2, like, threads);
    return;
  }
  const VideoInfo& vi = film->GetVideoInfo();
  try {
    std::vector<std::string> warnings;
    // The output file moves into the writer here; output must not be used afterwards.
    frameserver::EncodedWriter writer(frameserver::OutputFileSink(std::move(output)), options.output, vi,
                                      EncodingOf(options), copy ? &*copy : nullptr, &warnings);
    for (const std::string& warning : warnings) std::fprintf(stderr, "morvane: warning: %s\n", warning.c_str());
    OrderedFrames frames(film, env, threads);
    for (int n = 0; n < vi.num_frames; ++n) {
      writer.Write(*frames.Next());
      // Each film frame counts as 2 units, as in the WriteY4m call above: 2 after frame 0, 20
      // after frame 9.
      progress.Update(static_cast<int64_t>(n + 1) * 2);
    }
    // Reached only when every frame has been written; an exception in the loop skips it.
    writer.Commit();
  } catch (const frameserver::InputError& error) {
    // The inputs were read when they were opened; what the writer raises is
    // a failure to write.
    throw ProcessingError(error.what());
  }
  progress.Finish();
}

}  // namespace cli
