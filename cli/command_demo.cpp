/*
 * Renders a synthetic film, blends it into interlaced fields, repairs those fields with both
 * plug-ins and scores the results against the true film. Four Y4M files are written to the current
 * directory, and later steps read them back instead of reusing the clips in memory, so the figures
 * include the trip through the file format. The order matters: the fields and the truth are
 * rendered first, the repairs need the input file, and the comparison needs the other three. Work
 * with clips from a plug-in is done inside that session's Run.
 */
#include <cstdio>
#include <filesystem>
#include <string>

#include "baseline.h"
#include "cadence_repair.h"
#include "commands.h"
#include "comparison.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_reader.h"
#include "pipeline.h"

namespace cli {
namespace {

const char kInputFile[] = "input.y4m";
const char kRepairFile[] = "repair.y4m";
const char kTwelveBreakFile[] = "repair-twelve-break.y4m";
// At 50 fields/s this is 12 seconds, or about 288 film frames at 24 frames/s.
constexpr int kDemoFields = 600;
// The film starts 0.37 field before the first field's end: breaks fall
// anywhere in a field, never on the field grid.
constexpr double kFirstBreak = 0.37;
const char kTruthFile[] = "truth.y4m";

// The last column sets the clip's own frame count against the film's, so a repair that yields too
// many or too few frames shows up beside its PSNR.
void PrintRow(const char* name, const ClipComparison& comparison, int frames, int film_frames) {
  std::printf("  %-30s %8s dB %8s dB %8s dB %+7d %5d/%d\n", name, FormatPsnr(comparison.pooled.luma.Psnr()).c_str(),
              FormatPsnr(comparison.pooled.chroma.Psnr()).c_str(), FormatPsnr(comparison.WorstLumaPsnr()).c_str(),
              comparison.offset, frames, film_frames);
}

// Writes a repair's film frames to path.
void WriteRepair(PluginSession& session, const Repair& repair, const char* path, bool progress) {
  // The total is twice the frame count to match the 2 given to WriteY4m below; the two numbers
  // have to change together. The true film in DemoCommand uses a plain frame count with 1.
  ProgressReporter reporter("repairing", static_cast<int64_t>(repair.film->GetVideoInfo().num_frames) * 2, progress);
  WriteY4m(repair.film, path, frameserver::Y4mWriter::Scan::Progressive, &session.Env(), reporter, 2);
}

int interlaced_frames(const FieldInput& input) { return input.file->GetVideoInfo().num_frames; }

}  // namespace

int DemoCommand(const Options& options) {
  Stopwatch total;
  const bool progress = ProgressWanted(options.progress);
  // Both sessions are opened and both functions checked before anything is rendered, so a plug-in
  // that lacks its function stops the demo before it has written a file.
  PluginSession cadence(CadenceSessionOptions(options));
  cadence.RequireFunction("CadenceReversal");
  PluginSession twelve_break(options);
  twelve_break.RequireFunction("ExperimentalReversalAlpha");

  frameserver::SyntheticFilmOptions film_options;
  film_options.fields = kDemoFields;
  film_options.material = frameserver::FilmMaterial::Realistic;
  // One field lasts 24/50 = 12/25 of a film frame. The first break comes 0.37 field in, which is
  // 0.37 * 0.48 = 0.1776 of a film frame, so the film starts at phase 1 - 0.1776 = 0.8224.
  film_options.phase = 1.0 - kFirstBreak * 12.0 / 25.0;
  const frameserver::SyntheticFilm film(film_options);
  std::printf("demo: %dx%d realistic synthetic film at 24 frames/s, first break %.2f field in, blended into %d fields at "
              "50 fields/s (%.2f s)\n",
              film_options.width, film_options.height, kFirstBreak, film_options.fields, film_options.fields / 50.0);

  cadence.Run([&] {
    const PClip interlaced = film.Interlaced();
    {
      ProgressReporter reporter("rendering the fields", static_cast<int64_t>(interlaced->GetVideoInfo().num_frames) * 2,
                                progress);
      WriteY4m(interlaced, kInputFile, frameserver::ScanOf(interlaced->GetVideoInfo()), &cadence.Env(), reporter, 2);
    }
    {
      const PClip truth = film.Film();
      ProgressReporter reporter("rendering the film", truth->GetVideoInfo().num_frames, progress, "frames");
      WriteY4m(truth, kTruthFile, frameserver::Y4mWriter::Scan::Progressive, &cadence.Env(), reporter, 1);
    }
  });

  // The repairs read the rendered file back, exactly as `morvane repair input.y4m` would.
  Options repair_options = options;
  // The command line's fields and field order settings are dropped, so they cannot change how the
  // rendered file is opened.
  repair_options.fields = false;
  repair_options.field_order.reset();
  const FieldInput input = OpenFieldInput(kInputFile, repair_options);
  double cadence_seconds = 0.0, cadence_analysis = 0.0;
  cadence.Run([&] {
    Stopwatch clock;
    // The input serves as its own analysis input, and threads is left at its default of 1.
    const Repair repair = RunCadenceRepair(cadence, input, input, options.period, progress);
    WriteRepair(cadence, repair, kRepairFile, progress);
    // The time covers making the repair and writing its frames. Both figures are copied out
    // because repair ends with this lambda.
    cadence_seconds = clock.Seconds();
    cadence_analysis = repair.analysis_seconds;
  });
  double twelve_seconds = 0.0;
  twelve_break.Run([&] {
    Stopwatch clock;
    WriteRepair(twelve_break, RunRepair(twelve_break, input, input, progress), kTwelveBreakFile, progress);
    twelve_seconds = clock.Seconds();
  });

  cadence.Run([&] {
    IScriptEnvironment* env = &cadence.Env();
    const PClip truth = frameserver::OpenY4m(kTruthFile);
    const VideoInfo& truth_vi = truth->GetVideoInfo();
    const int film_frames = truth_vi.num_frames;
    const PClip repaired = frameserver::OpenY4m(kRepairFile);
    const PClip twelve = frameserver::OpenY4m(kTwelveBreakFile);
    // The baseline is given the film's real phase, rate and frame count, so it has no cadence to
    // find; its row shows what picking and line-doubling fields achieves with the timing known.
    const PClip converted = NearestFieldConversion(input.fields, film_frames, truth_vi.fps_numerator,
                                                   truth_vi.fps_denominator, film_options.phase);

    const std::filesystem::path here = std::filesystem::current_path();
    std::printf("wrote %s: %s (%d interlaced frames), %s (%d film frames), %s (%d), %s (%d film frames)\n",
                here.string().c_str(), kInputFile, interlaced_frames(input), kRepairFile,
                repaired->GetVideoInfo().num_frames, kTwelveBreakFile, twelve->GetVideoInfo().num_frames, kTruthFile,
                film_frames);
    std::printf("\n  %-30s %11s %11s %11s %7s %9s\n", "PSNR against the film frames", "Y pooled", "UV pooled",
                "Y worst", "offset", "frames");
    PrintRow("cadence repair (default)", CompareClips(repaired, truth, env), repaired->GetVideoInfo().num_frames,
             film_frames);
    PrintRow("twelve-break repair", CompareClips(twelve, truth, env), twelve->GetVideoInfo().num_frames, film_frames);
    PrintRow("nearest field, line-doubled", CompareClips(converted, truth, env), film_frames, film_frames);
    std::printf("\ncadence repair: %s (analysis %s); twelve-break repair: %s; demo: %s\n",
                FormatDuration(cadence_seconds).c_str(), FormatDuration(cadence_analysis).c_str(),
                FormatDuration(twelve_seconds).c_str(), FormatDuration(total.Seconds()).c_str());
  });
  return 0;
}

}  // namespace cli
