// Peak resident memory of `morvane repair` against the length of a y4m
// input: a 12 s 720x576 clip (600 fields) repeated 1, 4 and 16 times. A
// reader that keeps what it read resident grows with the length; ours reads
// each frame into its own buffer and stays flat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_writer.h"

extern char** environ;

namespace {

constexpr int kClipFields = 600;

// The clip, rendered once per run of the program, and its repeats; all
// removed at exit.
class Inputs {
 public:
  Inputs() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data());
    frameserver::SyntheticFilmOptions options;
    options.fields = kClipFields;
    const frameserver::SyntheticFilm film(options);
    const PClip clip = film.Interlaced();
    frameserver::Environment env;
    frameserver::Y4mWriter writer(Clip(1), clip->GetVideoInfo(), frameserver::Y4mWriter::Scan::TopFirst);
    for (int n = 0; n < clip->GetVideoInfo().num_frames; ++n) writer.Write(*clip->GetFrame(n, &env));
    writer.Commit();
  }
  ~Inputs() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }

  std::string Clip(int repeats) const { return (directory_ / ("x" + std::to_string(repeats) + ".y4m")).string(); }
  std::string Scratch(const std::string& name) const { return (directory_ / name).string(); }

  // The clip's frames `repeats` times over, under one header. Copied a
  // piece at a time: the child's peak counts ours until it execs.
  void MakeRepeat(int repeats) const {
    if (std::filesystem::exists(Clip(repeats))) return;
    std::ofstream out(Clip(repeats), std::ios::binary);
    std::vector<char> piece(1 << 20);
    for (int i = 0; i < repeats; ++i) {
      std::ifstream once(Clip(1), std::ios::binary);
      std::string header;
      std::getline(once, header);
      if (i == 0) out << header << '\n';
      while (once.read(piece.data(), static_cast<std::streamsize>(piece.size())) || once.gcount() > 0)
        out.write(piece.data(), once.gcount());
    }
  }

 private:
  std::filesystem::path directory_;
};

const Inputs& TheInputs() {
  static const Inputs inputs;
  return inputs;
}

// Runs the tool; returns its peak resident memory in MiB, or a negative
// number when it failed.
double PeakMiB(std::vector<std::string> arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, TheInputs().Scratch("tool.err").c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0644);
  arguments.insert(arguments.begin(), MORVANE_TOOL_PATH);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  double peak = -1.0;
  pid_t child = 0;
  if (posix_spawn(&child, MORVANE_TOOL_PATH, &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0)
      peak = usage.ru_maxrss / 1024.0;
  }
  posix_spawn_file_actions_destroy(&actions);
  return peak;
}

void BM_RepairPeakMemory(benchmark::State& state) {
  const int repeats = static_cast<int>(state.range(0));
  TheInputs().MakeRepeat(repeats);  // before the clock starts
  double peak = 0.0;
  for (auto _ : state) {
    peak = PeakMiB({"repair", TheInputs().Clip(repeats), "-o", TheInputs().Scratch("out.y4m")});
    if (peak < 0) {
      state.SkipWithError("morvane repair failed");
      return;
    }
  }
  std::filesystem::remove(TheInputs().Scratch("out.y4m"));
  state.counters["input_frames"] = static_cast<double>(repeats) * kClipFields / 2;
  state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_RepairPeakMemory)->Arg(1)->Arg(4)->Arg(16)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace
