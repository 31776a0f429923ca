// Speed of the synthetic film and the figures that say how hard it is.
#include <benchmark/benchmark.h>

#include "frameserver/synthetic_film.h"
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
BENCHMARK(BM_RenderFields)->ArgNames({"realistic", "noise_x10"})->ArgsProduct({{0, 1}, {0, 15}})->Unit(benchmark::kMillisecond);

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
BENCHMARK(BM_Calibration)->ArgNames({"realistic", "23.976"})->ArgsProduct({{0, 1}, {0, 1}})->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
