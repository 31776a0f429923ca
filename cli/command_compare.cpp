/*
 * Measures how closely two video files match and prints the PSNR figures as JSON or as a text
 * table. CompareClips does the measuring and settles the frame offset between the clips; the code
 * here pairs up frame numbers and formats the result. Both forms carry the same figures, drop the
 * per-frame list when a summary is asked for, and mark chroma as absent when the comparison has
 * none.
 */
#include <cstdio>
#include <string>

#include "commands.h"
#include "comparison.h"
#include "errors.h"
#include "frameserver/environment.h"
#include "frameserver/y4m_reader.h"
#include "json_output.h"
#include "pipeline.h"

namespace cli {
namespace {

JsonObject ComparisonJson(const ClipComparison& result, const Options& options, int frames_a, int frames_b) {
  // Gives JSON null when there is no chroma, so that a reader can tell a missing figure from a
  // measured one.
  auto chroma = [&](const SquaredError& error) { return result.has_chroma ? PsnrJson(error.Psnr()) : nullptr; };
  JsonObject json;
  json["a"] = options.inputs.at(0);
  json["b"] = options.inputs.at(1);
  json["frames_a"] = frames_a;
  json["frames_b"] = frames_b;
  json["frames_compared"] = result.frames.size();
  json["offset"] = result.offset;
  json["luma_psnr_at_offset_0"] = PsnrJson(result.luma_psnr_at_zero);
  json["luma_psnr"] = {{"pooled", PsnrJson(result.pooled.luma.Psnr())}, {"worst_frame", PsnrJson(result.WorstLumaPsnr())}};
  // Without chroma the whole entry is null, not an object with a null inside; readers must test it
  // before looking up "pooled".
  json["chroma_psnr"] = result.has_chroma ? JsonObject{{"pooled", chroma(result.pooled.chroma)}} : JsonObject(nullptr);
  if (!options.summary) {
    JsonObject frames = JsonObject::array();
    for (size_t j = 0; j < result.frames.size(); ++j) {
      // frames holds just the compared frames, so index j is not a frame number. With first_frame
      // 3 and offset -2, entry 0 is frame 3 of A against frame 1 of B.
      const int frame = result.first_frame + static_cast<int>(j);
      frames.push_back({{"frame_a", frame},
                        {"frame_b", frame + result.offset},
                        {"luma_psnr", PsnrJson(result.frames[j].luma.Psnr())},
                        {"chroma_psnr", chroma(result.frames[j].chroma)}});
    }
    json["frames"] = std::move(frames);
  }
  return json;
}

}  // namespace

int CompareCommand(const Options& options) {
  const std::string& path_a = options.inputs.at(0);
  const std::string& path_b = options.inputs.at(1);
  // Standard input is a single stream and cannot supply two separate clips.
  if (path_a == "-" && path_b == "-") throw UsageError("only one of A and B can be standard input");
  const PClip a = OpenVideoFile(path_a, options);
  const PClip b = OpenVideoFile(path_b, options);
  RequireComparable(a->GetVideoInfo(), b->GetVideoInfo(), path_a, path_b);

  frameserver::Environment env;
  const ClipComparison result = CompareClips(a, b, &env);
  // Returns before any text is printed, so standard output holds nothing but the JSON.
  if (options.json) {
    PrintJson(ComparisonJson(result, options, a->GetVideoInfo().num_frames, b->GetVideoInfo().num_frames));
    return 0;
  }
  auto chroma = [&](const SquaredError& error) { return result.has_chroma ? FormatPsnr(error.Psnr()) : "-"; };

  if (!options.summary) {
    std::printf("%8s %8s %10s %10s\n", "frame A", "frame B", "Y PSNR", "UV PSNR");
    for (size_t j = 0; j < result.frames.size(); ++j) {
      const int frame = result.first_frame + static_cast<int>(j);
      std::printf("%8d %8d %10s %10s\n", frame, frame + result.offset,
                  FormatPsnr(result.frames[j].luma.Psnr()).c_str(), chroma(result.frames[j].chroma).c_str());
    }
    std::printf("\n");
  }
  std::printf("frames compared: %zu (A %d, B %d)\n", result.frames.size(), a->GetVideoInfo().num_frames,
              b->GetVideoInfo().num_frames);
  // %+d writes the sign itself: an offset of 2 reads "frame i+2 of B", and -2 reads "frame i-2 of
  // B".
  std::printf("best offset:     %+d (frame i of A against frame i%+d of B; Y PSNR at offset 0: %s dB)\n",
              result.offset, result.offset, FormatPsnr(result.luma_psnr_at_zero).c_str());
  std::printf("Y PSNR:          %s dB pooled, worst frame %s dB\n", FormatPsnr(result.pooled.luma.Psnr()).c_str(),
              FormatPsnr(result.WorstLumaPsnr()).c_str());
  std::printf("UV PSNR:         %s dB pooled\n", chroma(result.pooled.chroma).c_str());
  return 0;
}

}  // namespace cli
