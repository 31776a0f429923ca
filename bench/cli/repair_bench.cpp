// The whole repair of a realistic 720x576 clip as a user runs it (`morvane repair`),
// paired with copying the same file (`cat IN > OUT`): wall time against the
// copy's, scaling over threads, the time of the analysis, and the tool's peak
// memory, also for a long input; the repair of the clip's MPEG-2 stream
// against FFmpeg decoding it; and what encoded outputs cost on top.
//
//   bench_cli --benchmark_counters_tabular=true
//   bench_cli --benchmark_filter='BM_Cat|BM_Y4mRepair|BM_CompressedRepair' --benchmark_counters_tabular=true
//
// Both sides of a ratio are timed the same way. Every program writes a file
// that does not exist yet: the output of the run before is removed, and the
// removal committed to the disk, before the clock starts. The removal must
// stay out of both clocks, because its cost depends on the file's state and
// the two sides leave theirs in different states: closing a file that was
// truncated (`cat IN > OUT` over an old OUT) makes ext4 start writing it
// out, and removing that file later frees its blocks (0.12-0.15 s here),
// where the tool's output, never truncated, is still only in memory and
// goes in 0.02 s. Timed over the old files, cat paid the first and the tool
// the second. BM_Y4mRepairOverOldFile times both over an old output of the
// clip's size that is on the disk, as a user's second run finds it.
//
// Each repair iteration also copies the file with cat, so x_cat compares
// the two under the same load on the machine; at more than one thread it
// also runs the one-thread repair, so x_1thread is paired the same way.
// BM_Y4mRepairToStdout writes to a discarded standard output: its x_1thread
// is the scaling of the repair's own work, without writing the new file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_reader.h"
#include "frameserver/y4m_writer.h"

extern char** environ;

namespace {

constexpr int kFields = 600;  // 12 s at 50 fields/s
constexpr double kClipSeconds = kFields / 50.0;

// The input, rendered once per run of the program and removed at exit, and
// longer inputs that repeat it.
class InputClip {
 public:
  InputClip() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-bench-XXXXXX").string();
    directory_ = ::mkdtemp(pattern.data());
    frameserver::SyntheticFilmOptions options;
    options.fields = kFields;
    options.material = frameserver::FilmMaterial::Realistic;
    options.phase = 0.37;
    options.noise_sigma = 1.5;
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

  // The clip's frames `times` times over under one header (made on first use).
  std::string Repeated(int times) const {
    if (times <= 1) return Path();
    const std::string path = Scratch("in-" + std::to_string(times) + "x.y4m");
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::filesystem::exists(path)) return path;
    std::ifstream in(Path(), std::ios::binary);
    std::string header;
    std::getline(in, header);
    const std::streampos body = in.tellg();
    std::ofstream out(path, std::ios::binary);
    out << header << '\n';
    std::vector<char> chunk(size_t{1} << 20);
    for (int i = 0; i < times; ++i) {
      in.clear();
      in.seekg(body);
      while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
        out.write(chunk.data(), in.gcount());
    }
    return path;
  }

 private:
  std::filesystem::path directory_;
  mutable std::mutex mutex_;
};

const InputClip& Input() {
  static const InputClip input;
  return input;
}

struct Run {
  int status = -1;
  double seconds = 0.0;  // wall
  double peak_mib = 0.0;
  std::string err;
};

// GNU time, which reports the peak memory of the process it starts alone.
// The kernel's account of a child started from here (wait4) would not do:
// posix_spawn's child shares this process's memory until it runs the tool,
// and that memory's high-water mark is carried into the child's.
const char kTime[] = "/usr/bin/time";

// Runs program with standard output to out_path (or discarded) and standard
// error to a scratch file; wall time and peak resident memory.
Run Spawn(const std::string& program, std::vector<std::string> arguments, const std::string& out_path = "/dev/null") {
  Run run;
  const std::string err_path = Input().Scratch("tool.err");
  const std::string peak_path = Input().Scratch("tool.peak");
  const bool timed = ::access(kTime, X_OK) == 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  arguments.insert(arguments.begin(), program);
  if (timed) arguments.insert(arguments.begin(), {kTime, "-f", "%M", "-o", peak_path});
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == child && WIFEXITED(status)) run.status = WEXITSTATUS(status);
    run.peak_mib = usage.ru_maxrss / 1024.0;
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  if (timed) {
    std::ifstream peak(peak_path);
    double kib = 0.0;
    if (peak >> kib) run.peak_mib = kib / 1024.0;
  }
  std::ifstream in(err_path);
  run.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

// What a program finds where it writes its output.
enum class OldOutput {
  None,       // no file: the one left by the run before is removed first
  OnTheDisk,  // a file of the clip's size, written out to the disk
};

// Commits the scratch folder's changes (a removal, a new name) to the disk.
void SyncFolder() {
  const int folder = ::open(Input().Scratch("").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder < 0) return;
  ::fsync(folder);
  ::close(folder);
}

// Puts path in the state `old` says, before a clock starts.
void PrepareOutput(const std::string& path, OldOutput old) {
  std::error_code ignored;
  if (old == OldOutput::None) {
    std::filesystem::remove(path, ignored);
  } else {
    if (!std::filesystem::exists(path)) std::filesystem::copy_file(Input().Path(), path, ignored);
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
      ::fdatasync(fd);
      ::close(fd);
    }
  }
  SyncFolder();
}

Run Cat(const std::string& in, OldOutput old = OldOutput::None) {
  const std::string out = Input().Scratch("cat.y4m");
  PrepareOutput(out, old);
  return Spawn("cat", {in}, out);
}

// Writes OUT.y4m in the scratch folder, as a user would; to_stdout writes
// to standard output, which is discarded, so that what the file system
// costs for the new file is left out.
Run Repair(const std::string& in, std::vector<std::string> extra, bool to_stdout = false,
           OldOutput old = OldOutput::None) {
  const std::string out = Input().Scratch("out.y4m");
  if (!to_stdout) PrepareOutput(out, old);
  std::vector<std::string> arguments = {"repair", in, "-o", to_stdout ? "-" : out, "--progress"};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return Spawn(MORVANE_TOOL_PATH, arguments);
}

std::vector<std::string> ThreadOption(int threads) {
  return threads > 0 ? std::vector<std::string>{"--threads", std::to_string(threads)} : std::vector<std::string>{};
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

void BM_Cat(benchmark::State& state) {
  const std::string in = Input().Path();
  for (auto _ : state) {
    const Run run = Cat(in);
    if (run.status != 0) {
      state.SkipWithError(("cat failed: " + run.err).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
  }
  state.SetLabel("cat IN > OUT");
}

// state.range(0): --threads (0: the tool's default, one per core).
void Y4mRepair(benchmark::State& state, bool to_stdout, OldOutput old = OldOutput::None) {
  const int threads = static_cast<int>(state.range(0));
  const std::string in = Input().Path();
  double cat = 0.0, repair = 0.0, one_thread = 0.0, analysis = 0.0, peak = 0.0;
  for (auto _ : state) {
    const Run copy = Cat(in, old);
    // The one-thread run goes first in every other iteration, so that
    // neither side always follows the copy.
    const bool one_first = state.iterations() % 2 == 1;
    Run one;
    if (threads != 1 && one_first) one = Repair(in, ThreadOption(1), to_stdout, old);
    const Run run = Repair(in, ThreadOption(threads), to_stdout, old);
    if (threads != 1 && !one_first) one = Repair(in, ThreadOption(1), to_stdout, old);
    if (threads == 1) one = run;
    if (copy.status != 0 || run.status != 0 || one.status != 0) {
      state.SkipWithError(("cat or morvane repair failed: " + copy.err + run.err + one.err).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    cat += copy.seconds;
    repair += run.seconds;
    one_thread += one.seconds;
    analysis += AnalysisSeconds(run.err);
    peak = std::max(peak, run.peak_mib);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.SetLabel((threads > 0 ? std::to_string(threads) + " threads" : std::string("default threads")) +
                 (to_stdout ? ", to stdout" : "") + (old == OldOutput::OnTheDisk ? ", over an old file" : ""));
  state.counters["cat_s"] = cat / iterations;
  state.counters["x_cat"] = repair / cat;
  state.counters["x_1thread"] = one_thread / repair;
  state.counters["analysis_s"] = analysis / iterations;
  state.counters["peak_MiB"] = peak;
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(kFields), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_Y4mRepair(benchmark::State& state) { Y4mRepair(state, false); }
// How the repair itself scales over threads, without the new file.
void BM_Y4mRepairToStdout(benchmark::State& state) { Y4mRepair(state, true); }
// Both over an old output that is on the disk, which each must remove.
void BM_Y4mRepairOverOldFile(benchmark::State& state) { Y4mRepair(state, false, OldOutput::OnTheDisk); }

// The clip as a 5 Mbit/s interlaced MPEG-2 stream, and that stream decoded
// back to y4m, made with ffmpeg on first use (before any clock starts);
// empty when ffmpeg cannot make them.
struct CodedClip {
  std::string stream, decoded;
};

const CodedClip& Coded() {
  static const CodedClip coded = [] {
    CodedClip c{Input().Scratch("coded.m2v"), Input().Scratch("decoded.y4m")};
    const Run encode = Spawn("ffmpeg", {"-v", "error", "-y", "-i", Input().Path(), "-c:v", "mpeg2video", "-b:v", "5M",
                                        "-flags", "+ilme+ildct", "-top", "1", c.stream});
    const Run decode = Spawn("ffmpeg", {"-v", "error", "-y", "-i", c.stream, "-f", "yuv4mpegpipe", c.decoded});
    if (encode.status != 0 || decode.status != 0) return CodedClip{};
    return c;
  }();
  return coded;
}

// The compressed repair against its budget, the y4m repair of the same
// pictures plus 1.2 times FFmpeg's own decoding of the stream to nothing.
// state.range(0): threads for both the tool and ffmpeg (0: each one's
// default). Each iteration runs the three, one after another.
void BM_CompressedRepair(benchmark::State& state) {
  const int threads = static_cast<int>(state.range(0));
  const CodedClip& coded = Coded();
  if (coded.stream.empty()) {
    state.SkipWithError("ffmpeg could not make the MPEG-2 stream");
    return;
  }
  std::vector<std::string> tool_threads, ffmpeg_threads;
  if (threads > 0) {
    tool_threads = {"--threads", std::to_string(threads)};
    ffmpeg_threads = {"-threads", std::to_string(threads)};
  }
  double decode = 0.0, y4m = 0.0, compressed = 0.0, peak = 0.0;
  for (auto _ : state) {
    std::vector<std::string> decoding = {"-v", "error"};
    decoding.insert(decoding.end(), ffmpeg_threads.begin(), ffmpeg_threads.end());
    decoding.insert(decoding.end(), {"-i", coded.stream, "-f", "null", "-"});
    const Run ffmpeg = Spawn("ffmpeg", decoding);
    const Run plain = Repair(coded.decoded, tool_threads);
    const Run run = Repair(coded.stream, tool_threads);
    if (ffmpeg.status != 0 || plain.status != 0 || run.status != 0) {
      state.SkipWithError(("ffmpeg or morvane repair failed: " + ffmpeg.err + plain.err + run.err).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    decode += ffmpeg.seconds;
    y4m += plain.seconds;
    compressed += run.seconds;
    peak = std::max(peak, run.peak_mib);
  }
  const double iterations = static_cast<double>(state.iterations());
  const double budget = (y4m + 1.2 * decode) / iterations;
  state.SetLabel(threads > 0 ? std::to_string(threads) + " thread(s), MPEG-2" : "default threads, MPEG-2");
  state.counters["ffmpeg_decode_s"] = decode / iterations;
  state.counters["y4m_repair_s"] = y4m / iterations;
  state.counters["budget_s"] = budget;
  state.counters["x_budget"] = compressed / iterations / budget;  // at most 1 meets the target
  state.counters["x_decode"] = compressed / decode;
  state.counters["peak_MiB"] = peak;
}

// The vector paths against the portable ones, at the default threads.
void BM_RepairTool(benchmark::State& state) {
  const bool portable = state.range(0) != 0;
  const std::string in = Input().Path();
  double analysis = 0.0, peak = 0.0;
  for (auto _ : state) {
    const Run run = Repair(in, portable ? std::vector<std::string>{"--no-simd"} : std::vector<std::string>{});
    if (run.status != 0) {
      state.SkipWithError(("morvane repair failed: " + run.err).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    analysis += AnalysisSeconds(run.err);
    peak = std::max(peak, run.peak_mib);
  }
  state.SetLabel(portable ? "portable" : "vector");
  state.counters["fields/s"] = benchmark::Counter(static_cast<double>(kFields), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["analysis_s"] = benchmark::Counter(analysis, benchmark::Counter::kAvgIterations);
  state.counters["peak_MiB"] = peak;
}

// Peak memory against the input's length: the clip repeated state.range(0)
// times, at the default threads. MiB_per_hour is the growth over the
// one-clip run, per hour of 50 fields/s input.
double& OneClipPeak() {
  static double peak = 0.0;
  return peak;
}

void BM_LongRepairPeakMemory(benchmark::State& state) {
  const int times = static_cast<int>(state.range(0));
  const std::string in = Input().Repeated(times);  // written before the clock starts
  double peak = 0.0;
  for (auto _ : state) {
    const Run run = Repair(in, {});
    if (run.status != 0) {
      state.SkipWithError(("morvane repair failed: " + run.err).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_mib);
  }
  if (times == 1) OneClipPeak() = peak;
  state.SetLabel(std::to_string(times * kFields) + " fields");
  state.counters["peak_MiB"] = peak;
  if (times > 1 && OneClipPeak() > 0)
    state.counters["MiB_per_hour"] = (peak - OneClipPeak()) / ((times - 1) * kClipSeconds) * 3600.0;
  std::error_code ignored;
  std::filesystem::remove(Input().Scratch("out.y4m"), ignored);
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
    const Run run = Spawn(MORVANE_TOOL_PATH, arguments);
    if (run.status != 0) {
      state.SkipWithError(("morvane repair failed: " + run.err).c_str());
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.peak_mib);
  }
  state.SetLabel(output.label);
  state.counters["peak_MiB"] = peak;
}

BENCHMARK(BM_ReadInput)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Cat)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
// The thread counts the y4m repair is timed at, and the tool's default.
void OverThreads(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Arg(0);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}
BENCHMARK(BM_Y4mRepair)->Apply(OverThreads);
BENCHMARK(BM_Y4mRepairToStdout)->Apply(OverThreads);
// One thread against the default, where the rows between add little.
void OneThreadAndDefault(benchmark::internal::Benchmark* b) {
  b->ArgName("threads")->Arg(1)->Arg(0);
  b->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(5);
}
BENCHMARK(BM_Y4mRepairOverOldFile)->Apply(OneThreadAndDefault);
BENCHMARK(BM_CompressedRepair)->Apply(OneThreadAndDefault);
BENCHMARK(BM_RepairTool)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_RepairOutput)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_LongRepairPeakMemory)->ArgName("clips")->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(1);

}  // namespace
