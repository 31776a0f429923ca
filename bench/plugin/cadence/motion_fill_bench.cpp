// The motion fill's rebuilds of one realistic 720x576 clip as the repair
// bench's (600 fields, film phase 0.37, noise sigma 1.5), on the argument's
// threads: its first and last film frames, which one parity sees for under
// half a field. The weave and the cadence are made once; each iteration
// makes a new fill and asks for both parities of every frame it rebuilds,
// one after the other, as the repair does once per clip (on one thread, the
// motion fill's whole cost; on more, what stays of a rebuild on its
// caller's thread shows as the time lost against the first row).
#include <benchmark/benchmark.h>

#include <memory>

#include "cadence/cadence_model.h"
#include "cadence/conditioned_weave.h"
#include "cadence/motion_fill.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "support/memory_clip.h"

namespace {

struct RepairClip {
  PClip fields;
  std::unique_ptr<morvane::CadenceModel> model;
  PClip weave;
  const morvane::ConditionedWeave* recipes = nullptr;
};

RepairClip& Clip() {
  static RepairClip clip = [] {
    frameserver::SyntheticFilmOptions options;
    options.fields = 600;
    options.material = frameserver::FilmMaterial::Realistic;
    options.phase = 0.37;
    options.noise_sigma = 1.5;
    const frameserver::SyntheticFilm film(options);
    RepairClip out;
    out.fields = test_support::InMemory(film.Fields());
    frameserver::Environment env;
    const PClip analysis = frameserver::BobFields(out.fields, frameserver::FieldOrder::TopFirst);
    out.model = std::make_unique<morvane::CadenceModel>(analysis, 0.0, &env);
    auto* weave = new morvane::ConditionedWeave(out.fields, *out.model, &env);
    out.weave = weave;
    out.recipes = weave;
    return out;
  }();
  return clip;
}

void BM_MotionFillRebuilds(benchmark::State& state) {
  RepairClip& clip = Clip();
  frameserver::Environment env;
  auto* weave = dynamic_cast<morvane::ConditionedWeave*>(clip.weave.get());
  const int threads = static_cast<int>(state.range(0));
  size_t rebuilt = 0;
  for (auto _ : state) {
    const PClip filled = new morvane::MotionFill(clip.weave, clip.fields, weave->ties(), *clip.model, threads,
                                                 weave->knownSliverRecipes(), clip.recipes);
    const auto* fill = dynamic_cast<const morvane::MotionFill*>(filled.get());
    rebuilt = fill->plans().size();
    for (const morvane::MotionFillPlan& plan : fill->plans()) {
      for (int q = 0; q < 2; ++q) benchmark::DoNotOptimize(filled->GetFrame(2 * plan.frame + q, &env));
    }
  }
  state.counters["rebuilt"] = static_cast<double>(rebuilt);
  state.counters["threads"] = threads;
}
BENCHMARK(BM_MotionFillRebuilds)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
