// The tool's threaded output path on a clip that is safe for concurrent
// requests: the 600-field y4m clip read, split into fields and bobbed, each
// frame made on one of N threads and handed on in order. This is the path the
// repair takes with a thread-safe filter; x_1thread is its scaling.
#include <benchmark/benchmark.h>
#include <unistd.h>


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_reader.h"
#include "frameserver/y4m_writer.h"
#include "ordered_frames.h"

namespace {

class BobInput {
 public:
  BobInput() : path_((std::filesystem::temp_directory_path() / ("morvane-ordered-" + std::to_string(::getpid()) + ".y4m")).string()) {
    frameserver::SyntheticFilmOptions options;
    options.fields = 600;
    const frameserver::SyntheticFilm film(options);
    const PClip clip = film.Interlaced();
    frameserver::Environment env;
    frameserver::Y4mWriter writer(path_, clip->GetVideoInfo(), frameserver::Y4mWriter::Scan::TopFirst);
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) writer.Write(*clip->GetFrame(n, &env));
    writer.Commit();
  }
  ~BobInput() { std::remove(path_.c_str()); }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

const BobInput& Input() {
  static const BobInput input;
  return input;
}

double& OneThreadSeconds() {
  static double seconds = 0.0;
  return seconds;
}

void BM_OrderedBob(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const std::string& path = Input().Path();
  frameserver::Environment env;
  double total = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const PClip bobbed = frameserver::BobFields(frameserver::SeparateFields(frameserver::OpenY4m(path), frameserver::FieldOrder::TopFirst),
                                                frameserver::FieldOrder::TopFirst);
    cli::OrderedFrames frames(bobbed, &env, threads);
    unsigned sum = 0;
    for (int n = 0; n < bobbed->GetVideoInfo().num_frames; ++n) sum += frames.Next()->GetReadPtr()[n];
    benchmark::DoNotOptimize(sum);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    total += seconds;
  }
  const double mean = total / static_cast<double>(state.iterations());
  if (threads == 1) OneThreadSeconds() = mean;
  if (OneThreadSeconds() > 0) state.counters["x_1thread"] = OneThreadSeconds() / mean;
  state.counters["fields/s"] = benchmark::Counter(600, benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK(BM_OrderedBob)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);

}  // namespace
