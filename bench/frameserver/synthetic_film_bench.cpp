// Speed of the synthetic film and the figures that say how hard it is.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "support/coded_material.h"
#include "support/material_measures.h"

namespace {

using frameserver::FilmMaterial;
using frameserver::SyntheticFilm;
using frameserver::SyntheticFilmOptions;

SyntheticFilmOptions Pal(FilmMaterial material, int fields, double phase = 0, int rate_num = 24, int rate_den = 1) {
  SyntheticFilmOptions o;
  o.material = material;
  o.fields = fields;
  o.phase = phase;
  o.film_rate_num = rate_num;
  o.film_rate_den = rate_den;
  return o;
}

// Every field of a new 600-field 720x576 clip, in order, as the test suites
// and the quality benchmarks ask for them (worlds drawn, film frames rendered
// once each, fields mixed).
void BM_RenderFields(benchmark::State& state) {
  const FilmMaterial material = state.range(0) ? FilmMaterial::Realistic : FilmMaterial::Classic;
  const double noise = state.range(1) / 10.0;
  constexpr int kFields = 600;
  for (auto _ : state) {
    SyntheticFilmOptions options = Pal(material, kFields, 0.37);
    options.noise_sigma = noise;
    const SyntheticFilm film(options);
    const PClip fields = film.Fields();
    for (int j = 0; j < kFields; ++j) benchmark::DoNotOptimize(fields->GetFrame(j, nullptr));
  }
  state.counters["fields/s"] = benchmark::Counter(double(kFields) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RenderFields)
    ->ArgNames({"realistic", "noise_x10"})
    ->ArgsProduct({{0, 1}, {0, 15}})
    ->Unit(benchmark::kMillisecond);

// Nearest field against the film frame (line-doubled and bobbed, pooled and
// worst luma PSNR) and the bobbed difference of two fields of one film frame.
void BM_Calibration(benchmark::State& state) {
  const FilmMaterial material = state.range(0) ? FilmMaterial::Realistic : FilmMaterial::Classic;
  const bool ntsc_film = state.range(1) != 0;
  test_support::NearestFieldScore doubled{}, bobbed{};
  double same_frame = 0;
  for (auto _ : state) {
    const SyntheticFilm film(Pal(material, 600, 0.37, ntsc_film ? 24000 : 24, ntsc_film ? 1001 : 1));
    doubled = test_support::NearestFieldPsnr(film, film.Fields());
    bobbed = test_support::NearestFieldPsnr(film, film.Fields(), true);
    same_frame = test_support::SameFrameBobRms(film);
  }
  state.counters["doubled_dB"] = doubled.pooled_psnr;
  state.counters["doubled_worst_dB"] = doubled.worst_psnr;
  state.counters["bobbed_dB"] = bobbed.pooled_psnr;
  state.counters["bobbed_worst_dB"] = bobbed.worst_psnr;
  state.counters["same_frame_rms"] = same_frame;
}
BENCHMARK(BM_Calibration)
    ->ArgNames({"realistic", "23.976"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// The nearest field after coding (600 fields 720x576, phase 0.37, 24
// frames/s film): what coding adds to the material's difficulty.
void BM_CodedCalibration(benchmark::State& state) {
  const auto codec = state.range(0) ? test_support::Codec::H264 : test_support::Codec::Mpeg2;
  if (!test_support::CanEncode(codec)) {
    state.SkipWithError("ffmpeg cannot encode");
    return;
  }
  std::string pattern = (std::filesystem::temp_directory_path() / "morvane-coded-bench-XXXXXX").string();
  std::vector<char> folder(pattern.begin(), pattern.end());
  folder.push_back('\0');
  const char* name = ::mkdtemp(folder.data());
  if (name == nullptr) {
    state.SkipWithError("no scratch folder");
    return;
  }
  const SyntheticFilm film(Pal(FilmMaterial::Realistic, 600, 0.37));
  test_support::NearestFieldScore doubled{};
  double coding_error = 0, samples = 0;
  for (auto _ : state) {
    const PClip coded = test_support::CodedFields(film, codec, name), clean = film.Fields();
    doubled = test_support::NearestFieldPsnr(film, coded);
    for (int j = 0; j < 600; ++j) {
      const PVideoFrame a = coded->GetFrame(j, nullptr), b = clean->GetFrame(j, nullptr);
      for (int y = 0; y < a->GetHeight(PLANAR_Y); ++y) {
        const unsigned char* p = a->GetReadPtr(PLANAR_Y) + y * a->GetPitch(PLANAR_Y);
        const unsigned char* q = b->GetReadPtr(PLANAR_Y) + y * b->GetPitch(PLANAR_Y);
        for (int x = 0; x < a->GetRowSize(PLANAR_Y); ++x) coding_error += (p[x] - q[x]) * double(p[x] - q[x]);
        samples += a->GetRowSize(PLANAR_Y);
      }
    }
  }
  std::filesystem::remove_all(name);
  state.counters["coded_vs_clean_dB"] = 10 * std::log10(255.0 * 255.0 * samples / coding_error);
  state.counters["doubled_dB"] = doubled.pooled_psnr;
  state.counters["doubled_worst_dB"] = doubled.worst_psnr;
}
BENCHMARK(BM_CodedCalibration)->ArgNames({"h264"})->DenseRange(0, 1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
