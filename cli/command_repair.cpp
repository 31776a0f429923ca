/*
 * Repairs an input into film frames with either the cadence or the twelve-break plug-in and writes
 * them to the chosen output. Inputs, the part to repair and the output are all checked before the
 * plug-in is loaded. The repaired film is then made and written inside the session's Run, because
 * its frames are still being produced by the plug-in while they are written.
 */
#include <cstdio>
#include <optional>
#include <utility>

#include "cadence_repair.h"
#include "commands.h"
#include "errors.h"
#include "film_output.h"
#include "frameserver/y4m_reader.h"
#include "ordered_frames.h"
#include "part_run.h"
#include "pipeline.h"

namespace cli {

int RepairCommand(const Options& options) {
  if (options.output.empty()) throw UsageError("morvane repair needs -o OUT (or -o - for standard output)");
  const bool progress = ProgressWanted(options.progress);
  // Inputs first: a bad file is reported as such whatever the plug-in offers.
  const FieldInput input = OpenFieldInput(InputPathForRun(options.inputs.at(0), options), options);
  const FieldInput analysis =
      options.analysis.empty() ? input : OpenFieldInput(InputPathForRun(options.analysis, options), options);
  CheckAnalysisInput(input, analysis);
  const bool cadence = options.model == RepairModel::Cadence;
  const std::optional<Part> part = PlanPartOf(options, input);
  CheckFilmOutput(options, input.file->GetVideoInfo());
  auto output = CreateOutput(options.output);  // a path that cannot be written fails before any work
  PluginSession session(cadence ? CadenceSessionOptions(options) : options);
  session.RequireFunction(cadence ? "CadenceReversal" : "ExperimentalReversalAlpha");
  session.Run([&] {
    const int threads = options.threads > 0 ? options.threads : ProcessorCores();
    // Called on the spot so that repaired can be const whichever way it was made. A whole run
    // returns an empty cut, which is not used: StreamsToCopy below gets a cut just when there is a
    // part.
    const PartFilm repaired = [&] {
      if (part) return RepairPart(session, input, analysis, *part, options, progress, threads);
      const Repair whole = cadence ? RunCadenceRepair(session, input, analysis, options.period, progress, threads)
                                   : RunRepair(session, input, analysis, progress, threads);
      return PartFilm{whole.film, {}, whole.thread_safe};
    }();
    const PClip& film = repaired.film;
    const VideoInfo& vi = film->GetVideoInfo();
    ProgressReporter reporter("repairing", static_cast<int64_t>(vi.num_frames) * 2, progress);
    const auto streams = StreamsToCopy(input, part ? std::optional<PartCut>(repaired.cut) : std::nullopt);
    // output is moved away here, so this lambda can run just once. FrameThreads takes the repair's
    // thread_safe flag into account along with the thread count.
    WriteFilm(film, options, std::move(output), streams, frameserver::Y4mDetailsOf(input.file), &session.Env(),
              reporter, FrameThreads(threads, repaired.thread_safe));
    // Goes to standard error because the film itself may be going to standard output.
    if (progress) {
      std::fprintf(stderr, "morvane: wrote %d film frames at %u/%u frames/s to %s\n", vi.num_frames,
                   vi.fps_numerator, vi.fps_denominator, options.output == "-" ? "stdout" : options.output.c_str());
    }
  });
  return 0;
}

}  // namespace cli
