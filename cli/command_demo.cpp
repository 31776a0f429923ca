#include <cstdio>
#include <filesystem>
#include <string>

#include "baseline.h"
#include "commands.h"
#include "comparison.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_reader.h"
#include "pipeline.h"

namespace cli {
namespace {

const char kInputFile[] = "input.y4m";
const char kRepairFile[] = "repair.y4m";
const char kTruthFile[] = "truth.y4m";

void PrintRow(const char* name, const ClipComparison& comparison) {
  std::printf("  %-30s %8s dB %8s dB %8s dB %+7d\n", name, FormatPsnr(comparison.pooled.luma.Psnr()).c_str(),
              FormatPsnr(comparison.pooled.chroma.Psnr()).c_str(), FormatPsnr(comparison.WorstLumaPsnr()).c_str(),
              comparison.offset);
}

}  // namespace

int DemoCommand(const Options& options) {
  Stopwatch total;
  const bool progress = ProgressWanted(options.progress);
  PluginSession session(options);
  session.RequireFunction("ExperimentalReversalAlpha");

  const frameserver::SyntheticFilmOptions film_options;
  const frameserver::SyntheticFilm film(film_options);
  std::printf("demo: %dx%d synthetic film at 24 frames/s, blended into %d fields at 50 fields/s (%.2f s)\n",
              film_options.width, film_options.height, film_options.fields, film_options.fields / 50.0);

  session.Run([&] {
    const PClip interlaced = film.Interlaced();
    {
      ProgressReporter reporter("rendering the fields", static_cast<int64_t>(interlaced->GetVideoInfo().num_frames) * 2,
                                progress);
      WriteY4m(interlaced, kInputFile, frameserver::ScanOf(interlaced->GetVideoInfo()), &session.Env(), reporter, 2);
    }
    {
      const PClip truth = film.Film();
      ProgressReporter reporter("rendering the film", truth->GetVideoInfo().num_frames, progress, "frames");
      WriteY4m(truth, kTruthFile, frameserver::Y4mWriter::Scan::Progressive, &session.Env(), reporter, 1);
    }

    // The repair reads the rendered file back, exactly as `morvane repair input.y4m` would.
    Options repair_options = options;
    repair_options.fields = false;
    repair_options.field_order.reset();
    const FieldInput input = OpenFieldInput(kInputFile, repair_options);
    Stopwatch repair_clock;
    const Repair repair = RunRepair(session, input, input, progress);
    {
      ProgressReporter reporter("repairing", static_cast<int64_t>(repair.film->GetVideoInfo().num_frames) * 2,
                                progress);
      WriteY4m(repair.film, kRepairFile, frameserver::Y4mWriter::Scan::Progressive, &session.Env(), reporter, 2);
    }
    const double repair_seconds = repair_clock.Seconds();

    const PClip truth = frameserver::OpenY4m(kTruthFile);
    const PClip repaired = frameserver::OpenY4m(kRepairFile);
    const VideoInfo& truth_vi = truth->GetVideoInfo();
    const PClip converted = NearestFieldConversion(input.fields, truth_vi.num_frames, truth_vi.fps_numerator,
                                                   truth_vi.fps_denominator, film_options.phase);
    const ClipComparison repair_score = CompareClips(repaired, truth, &session.Env());
    const ClipComparison baseline_score = CompareClips(converted, truth, &session.Env());

    const std::filesystem::path here = std::filesystem::current_path();
    std::printf("wrote %s: %s (%d interlaced frames), %s (%d film frames), %s (%d film frames)\n",
                here.string().c_str(), kInputFile, interlaced->GetVideoInfo().num_frames, kRepairFile,
                repaired->GetVideoInfo().num_frames, kTruthFile, truth_vi.num_frames);
    std::printf("\n  %-30s %11s %11s %11s %7s\n", "PSNR against the film frames", "Y pooled", "UV pooled", "Y worst",
                "offset");
    PrintRow("least-squares repair", repair_score);
    PrintRow("nearest field, line-doubled", baseline_score);
    std::printf("\nrepair: %s (analysis %s); demo: %s\n", FormatDuration(repair_seconds).c_str(),
                FormatDuration(repair.analysis_seconds).c_str(), FormatDuration(total.Seconds()).c_str());
  });
  return 0;
}

}  // namespace cli
