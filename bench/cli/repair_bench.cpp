// The whole repair of a 720x576 clip as a user runs it (`morvane repair`),
// against reading the same file once: fields per second, the time of the
// analysis at load, and the tool's peak memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_reader.h"
#include "frameserver/y4m_writer.h"

extern char** environ;

namespace {

constexpr int kFields = 500;

// The input, rendered once per run of the program and removed at exit.
class InputClip {
 public:
  InputClip() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data());
    frameserver::SyntheticFilmOptions options;
    options.fields = kFields;
    const frameserver::SyntheticFilm film(options);
    const PClip clip = film.Interlaced();
    frameserver::Environment env;
    frameserver::Y4mWriter writer(Path(), clip->GetVideoInfo(), frameserver::Y4mWriter::Scan::TopFirst);
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) writer.Write(*clip->GetFrame(n, &env));
    writer.Commit();
  }
  ~InputClip() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
  std::string Path() const { return (directory_ / "in.y4m").string(); }
  std::string Scratch(const std::string& name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
};

const InputClip& Input() {
  static const InputClip input;
  return input;
}

struct ToolRun {
  int status = -1;
  double peak_mib = 0.0;
  std::string err;
};

// Runs the tool; its peak resident memory comes from the kernel's account of the child.
ToolRun RunTool(std::vector<std::string> arguments) {
  ToolRun run;
  const std::string err_path = Input().Scratch("tool.err");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  arguments.insert(arguments.begin(), MORVANE_TOOL_PATH);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t child = 0;
  if (posix_spawn(&child, MORVANE_TOOL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.peak_mib = usage.ru_maxrss / 1024.0;
  }
  posix_spawn_file_actions_destroy(&actions);
  std::ifstream in(err_path);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// From the progress line "analysing...  500/500 fields  ...  in 1.23 s".
double AnalysisSeconds(const std::string& err) {
  const size_t line = err.rfind("analysing...");
  if (line == std::string::npos) return 0.0;
  const size_t in = err.find(" in ", line);
  double seconds = 0.0;
  if (in != std::string::npos) std::sscanf(err.c_str() + in + 4, "%lf", &seconds);
  return seconds;
}

void BM_ReadInput(benchmark::State& state) {
  frameserver::Environment env;
  const std::string path = Input().Path();  // rendered before the clock starts
  for (auto _ : state) {
    const PClip clip = frameserver::OpenY4m(path);
    unsigned sum = 0;
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) {
      const PVideoFrame frame = clip->GetFrame(n, &env);
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        const unsigned char* row = frame->GetReadPtr(plane);
        for (int y = 0; y < frame->GetHeight(plane); ++y, row += frame->GetPitch(plane)) sum += row[0] + row[frame->GetRowSize(plane) - 1];
      }
    }
    benchmark::DoNotOptimize(sum);
  }
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(kFields), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_RepairTool(benchmark::State& state) {
  const bool portable = state.range(0) != 0;
  Input();
  double analysis = 0.0, peak = 0.0;
  for (auto _ : state) {
    std::vector<std::string> arguments = {"repair", Input().Path(), "-o", Input().Scratch("out.y4m"), "--progress"};
    if (portable) arguments.push_back("--no-simd");
    const ToolRun run = RunTool(arguments);
    if (run.status != 0) {
      state.SkipWithError(("morvane repair failed: " + run.err).c_str());
      return;
    }
    analysis += AnalysisSeconds(run.err);
    peak = std::max(peak, run.peak_mib);
  }
  state.SetLabel(portable ? "portable" : "vector");
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(kFields), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["analysis_s"] = benchmark::Counter(analysis, benchmark::Counter::kAvgIterations);
  state.counters["peak_MiB"] = peak;
}

// The repair written as y4m, as FFV1 in Matroska and as x264 in MP4, and a
// 2 s part of it: what encoding costs on top of the repair.
void BM_RepairOutput(benchmark::State& state) {
  struct Output {
    const char* label;
    std::vector<std::string> options;
  };
  static const Output kOutputs[] = {
      {"y4m", {"-o", "out.y4m"}},
      {"ffv1 mkv", {"-o", "out.mkv"}},
      {"x264 mp4", {"-o", "out.mp4"}},
      {"2 s part, ffv1 mkv", {"-o", "out.mkv", "--start", "4", "--duration", "2"}},
  };
  const Output& output = kOutputs[state.range(0)];
  Input();
  double peak = 0.0;
  for (auto _ : state) {
    std::vector<std::string> arguments = {"repair", Input().Path()};
    for (const std::string& option : output.options)
      arguments.push_back(option.rfind("out.", 0) == 0 ? Input().Scratch(option) : option);
    const ToolRun run = RunTool(arguments);
    if (run.status != 0) {
      state.SkipWithError(("morvane repair failed: " + run.err).c_str());
      return;
    }
    peak = std::max(peak, run.peak_mib);
  }
  state.SetLabel(output.label);
  state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_ReadInput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RepairTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_RepairOutput)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
