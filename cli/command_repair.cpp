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
  const FieldInput input = OpenFieldInput(options.inputs.at(0), options);
  const FieldInput analysis = options.analysis.empty() ? input : OpenFieldInput(options.analysis, options);
  CheckAnalysisInput(input, analysis);
  const bool cadence = options.model == RepairModel::Cadence;
  const std::optional<Part> part = PlanPartOf(options, input);
  if (part && cadence) throw UsageError("--start and --duration need --model twelve-break for now");
  CheckFilmOutput(options, input.file->GetVideoInfo());
  auto output = CreateOutput(options.output);  // a path that cannot be written fails before any work
  PluginSession session(cadence ? CadenceSessionOptions(options) : options);
  session.RequireFunction(cadence ? "CadenceReversal" : "ExperimentalReversalAlpha");
  session.Run([&] {
    const int threads = options.threads > 0 ? options.threads : ProcessorCores();
    const Repair repair = cadence ? RunCadenceRepair(session, input, analysis, options.period, progress, threads)
                          : part  ? RunRepair(session, ReadPart(input, *part), ReadPart(analysis, *part), progress, threads)
                                  : RunRepair(session, input, analysis, progress, threads);
    const PClip film = part ? FilmOfPart(repair.film, *part, input, options) : repair.film;
    const VideoInfo& vi = film->GetVideoInfo();
    ProgressReporter reporter("repairing", static_cast<int64_t>(vi.num_frames) * 2, progress);
    WriteFilm(film, options, std::move(output), StreamsToCopy(input, part, vi), frameserver::Y4mDetailsOf(input.file),
              &session.Env(), reporter, FrameThreads(threads, repair.thread_safe));
    if (progress) {
      std::fprintf(stderr, "morvane: wrote %d film frames at %u/%u frames/s to %s\n", vi.num_frames,
                   vi.fps_numerator, vi.fps_denominator, options.output == "-" ? "stdout" : options.output.c_str());
    }
  });
  return 0;
}

}  // namespace cli
