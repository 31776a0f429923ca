#include <cstdio>

#include "commands.h"
#include "errors.h"
#include "frameserver/y4m_reader.h"
#include "ordered_frames.h"
#include "pipeline.h"

namespace cli {

int RepairCommand(const Options& options) {
  if (options.output.empty()) throw UsageError("morvane repair needs -o OUT (or -o - for standard output)");
  const bool progress = ProgressWanted(options.progress);
  // Inputs first: a bad file is reported as such whatever the plug-in offers.
  const FieldInput input = OpenFieldInput(options.inputs.at(0), options);
  const FieldInput analysis = options.analysis.empty() ? input : OpenFieldInput(options.analysis, options);
  CheckAnalysisInput(input, analysis);
  const auto output = CreateOutput(options.output);  // a path that cannot be written fails before any work
  PluginSession session(options);
  session.RequireFunction("ExperimentalReversalAlpha");
  session.Run([&] {
    const int threads = options.threads > 0 ? options.threads : ProcessorCores();
    const Repair repair = RunRepair(session, input, analysis, progress, threads);
    const VideoInfo& vi = repair.film->GetVideoInfo();
    ProgressReporter reporter("repairing", static_cast<int64_t>(vi.num_frames) * 2, progress);
    WriteY4m(repair.film, *output, frameserver::Y4mWriter::Scan::Progressive, &session.Env(), reporter, 2,
             frameserver::Y4mDetailsOf(input.file), FrameThreads(threads, repair.thread_safe));
    if (progress) {
      std::fprintf(stderr, "morvane: wrote %d film frames at %u/%u frames/s to %s\n", vi.num_frames,
                   vi.fps_numerator, vi.fps_denominator, options.output == "-" ? "stdout" : options.output.c_str());
    }
  });
  return 0;
}

}  // namespace cli
