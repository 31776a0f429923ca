// Peak resident memory of long repairs, and how it grows with the length.
//
// Each repair runs in a process of its own, so its peak (wait4's ru_maxrss)
// is its own and nothing the benchmark keeps is counted:
// - the built-in synthetic film (realistic material, 720x576) repaired
//   through the tool's own pipeline, 11,250 / 45,000 / 180,000 / 360,000
//   fields (3m45s, 15 min, 1 h, 2 h at 50 fields/s), with both models; the
//   program runs itself as the child (--child MODEL FIELDS), since the tool
//   takes its input from a file;
// - `morvane repair` of an MPEG-2 elementary stream (720x576, interlaced,
//   5 Mbit/s) of 22,500 and 90,000 fields (7.5 min, 30 min), with both models,
//   at --cache-mb 64 and the default 256. The stream is rendered from the
//   same synthetic film and coded by the ffmpeg tool in a temporary folder,
//   once per run of the program, and removed at exit (or, to save the
//   minutes that takes, the 90,000-field stream is the file the environment
//   variable MORVANE_LONG_RUN_MPEG2 names, which the program leaves alone).
// Frames are written to /dev/null.
//
// Counters: peak_MiB; peak_beyond_cache_MiB (the peak less --cache-mb, which
// only compressed input uses); fields; MiB_per_hour, the growth from the
// shortest run of the same kind measured earlier in this program to this one;
// for the built-in film, source_MiB, what the child holds before the repair
// starts (the film's own tables, which grow with its length, and the program
// itself), so that the film's share of the growth is told from the repair's.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cadence_repair.h"
#include "film_output.h"
#include "frameserver/environment.h"
#include "frameserver/fields.h"
#include "frameserver/frames.h"
#include "frameserver/bob.h"
#include "frameserver/output_file.h"
#include "frameserver/synthetic_film.h"
#include "frameserver/y4m_writer.h"
#include "ordered_frames.h"
#include "pipeline.h"
#include "progress.h"

extern char** environ;

namespace {

constexpr double kFieldsPerHour = 50.0 * 3600.0;
const char kChildFlag[] = "--child";
// The line the child writes to standard error with its resident memory
// before the repair, in KiB.
const char kSourceLine[] = "source resident KiB: ";

// The film the demo renders: realistic material, breaks off the field grid.
// The clean material renders about 1.6 times as fast as the noisy one and
// makes the same demands on memory.
frameserver::SyntheticFilmOptions FilmOf(int fields) {
  frameserver::SyntheticFilmOptions options;
  options.fields = fields;
  options.material = frameserver::FilmMaterial::Realistic;
  options.phase = 1.0 - 0.37 * 12.0 / 25.0;
  return options;
}

enum class Model { Cadence, TwelveBreak };

const char* NameOf(Model model) { return model == Model::Cadence ? "cadence" : "twelve-break"; }

// --- The child: one repair of the built-in film --------------------------

// The synthetic film as `morvane repair` would open a file of it: its fields
// split and bobbed for the analysis (see cli::OpenFieldInput).
cli::FieldInput SyntheticInput(const frameserver::SyntheticFilm& film) {
  cli::FieldInput input;
  input.path = "built-in film";
  input.file = film.Interlaced();
  input.order = frameserver::FieldOrder::TopFirst;
  input.fields = frameserver::SeparateFields(input.file, input.order);
  input.analysis = frameserver::BobFields(input.fields, input.order);
  return input;
}

// This process's resident memory in KiB, or -1 where it cannot be read.
long ResidentKib() {
  long kib = -1;
  if (std::FILE* status = std::fopen("/proc/self/status", "r")) {
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr) {
      if (std::strncmp(line, "VmRSS:", 6) == 0) kib = std::atol(line + 6);
    }
    std::fclose(status);
  }
  return kib;
}

// The repair as the tool's RepairCommand runs it, on the built-in film.
int RunChild(const std::string& model_name, int fields) {
  const Model model = model_name == "cadence" ? Model::Cadence : Model::TwelveBreak;
  cli::Options options;
  options.output = "/dev/null";
  options.model = model == Model::Cadence ? cli::RepairModel::Cadence : cli::RepairModel::TwelveBreak;
  try {
    const frameserver::SyntheticFilm film(FilmOf(fields));
    const cli::FieldInput input = SyntheticInput(film);
    std::fprintf(stderr, "%s%ld\n", kSourceLine, ResidentKib());
    auto output = cli::CreateOutput(options.output);
    cli::PluginSession session(model == Model::Cadence ? cli::CadenceSessionOptions(options) : options);
    session.Run([&] {
      const int threads = cli::ProcessorCores();
      const cli::Repair repair = model == Model::Cadence
                                     ? cli::RunCadenceRepair(session, input, input, options.period, false, threads)
                                     : cli::RunRepair(session, input, input, false, threads);
      cli::ProgressReporter reporter("repairing", static_cast<int64_t>(repair.film->GetVideoInfo().num_frames) * 2,
                                     false);
      cli::WriteFilm(repair.film, options, std::move(output), std::nullopt, nullptr, &session.Env(), reporter,
                     cli::FrameThreads(threads, repair.thread_safe));
    });
  } catch (const std::exception& error) {
    std::fprintf(stderr, "bench_long_run_memory: %s repair of %d fields failed: %s\n", model_name.c_str(), fields,
                 error.what());
    return 1;
  }
  return 0;
}

// --- The parent ---------------------------------------------------------

struct Run {
  bool ok = false;
  int signal = 0;  // the signal that ended the process, or 0
  double seconds = 0.0;
  double peak_mib = 0.0;
};

// Runs program with arguments, standard error to err_path, and waits for it.
Run Spawn(const std::string& program, std::vector<std::string> arguments, const std::string& err_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  arguments.insert(arguments.begin(), program);
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  Run run;
  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  if (posix_spawnp(&child, program.c_str(), &actions, nullptr, argv.data(), environ) == 0) {
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) == child) {
      run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
      if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
      run.peak_mib = usage.ru_maxrss / 1024.0;
    }
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  posix_spawn_file_actions_destroy(&actions);
  return run;
}

std::string SelfPath() { return std::filesystem::read_symlink("/proc/self/exe").string(); }

std::string TextOf(const std::string& path) {
  std::string text;
  if (std::FILE* file = std::fopen(path.c_str(), "r")) {
    char piece[4096];
    size_t got = 0;
    while ((got = std::fread(piece, 1, sizeof piece, file)) > 0) text.append(piece, got);
    std::fclose(file);
  }
  return text;
}

// A temporary folder for the run's files, removed at exit.
class Scratch {
 public:
  Scratch() {
    std::string pattern = (std::filesystem::temp_directory_path() / "morvane-long-run-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) directory_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  std::string Path(const std::string& name) const { return (directory_ / name).string(); }

 private:
  std::filesystem::path directory_;
};

const Scratch& TheScratch() {
  static const Scratch scratch;
  return scratch;
}

// Why a run failed: its messages, and the signal that ended it if one did.
std::string FailureOf(const Run& run, const std::string& err_path) {
  std::string why = TextOf(err_path);
  if (run.signal != 0) why += std::string(why.empty() ? "" : "; ") + "ended by signal " + std::to_string(run.signal);
  return why;
}

// Runs ffmpeg (no shell) with its messages to log; returns whether it succeeded.
bool Ffmpeg(std::vector<std::string> arguments, const std::string& log) {
  const std::vector<std::string> lead = {"-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
  arguments.insert(arguments.begin(), lead.begin(), lead.end());
  return Spawn("ffmpeg", std::move(arguments), log).ok;
}

// The MPEG-2 elementary streams, made on first use: the film rendered on
// several threads, written as y4m into a FIFO the encoder reads, so that no
// uncompressed copy touches the disk.
class Mpeg2Streams {
 public:
  static constexpr int kLongFields = 90000;
  // Names a stream of kLongFields fields, coded as below, to use instead.
  static constexpr const char* kStreamVariable = "MORVANE_LONG_RUN_MPEG2";

  // The stream of `fields` fields (kLongFields, or a shorter stream cut from
  // its start), or an empty string with error set.
  std::string Stream(int fields) {
    if (!error_.empty()) return "";
    if (long_path_.empty() && !MakeLong()) return "";
    if (fields == kLongFields) return long_path_;
    const std::string path = TheScratch().Path("film-" + std::to_string(fields) + ".m2v");
    if (std::filesystem::exists(path)) return path;
    if (!Ffmpeg({"-i", long_path_, "-c", "copy", "-frames:v", std::to_string(fields / 2), "-f", "mpeg2video", path},
                TheScratch().Path("cut.log"))) {
      error_ = "ffmpeg failed to cut the stream: " + TextOf(TheScratch().Path("cut.log"));
      return "";
    }
    return path;
  }
  const std::string& Error() const { return error_; }

 private:
  bool MakeLong() {
    // A stream made by an earlier run (the rendering takes minutes), when
    // the environment names one.
    if (const char* given = std::getenv(kStreamVariable)) {
      if (!std::filesystem::exists(given)) {
        error_ = std::string(kStreamVariable) + " names no file";
        return false;
      }
      long_path_ = given;
      return true;
    }
    const std::string fifo = TheScratch().Path("film.y4m");
    const std::string path = TheScratch().Path("film-" + std::to_string(kLongFields) + ".m2v");
    if (::mkfifo(fifo.c_str(), 0600) != 0) {
      error_ = "cannot make a FIFO";
      return false;
    }
    const std::vector<std::string> encode = {
        "ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error",       "-y",    "-f",       "yuv4mpegpipe",
        "-i",     fifo,       "-c:v",         "mpeg2video", "-b:v",       "5000k", "-maxrate", "8000k",
        "-bufsize", "1835k",  "-g",           "12",         "-bf",        "2",     "-flags",   "+ilme+ildct",
        "-top",   "1",        "-f",           "mpeg2video", path};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string log = TheScratch().Path("encode.log");
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<std::string> words = encode;
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    pid_t encoder = 0;
    const bool started = posix_spawnp(&encoder, "ffmpeg", &actions, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
    if (!started) {
      error_ = "cannot run ffmpeg";
      return false;
    }
    bool written = false;
    try {
      const frameserver::SyntheticFilm film(FilmOf(kLongFields));
      const PClip woven = film.Interlaced();
      frameserver::Environment env;
      frameserver::OutputFile output(fifo);  // waits for the encoder to open it
      frameserver::Y4mWriter writer(output, woven->GetVideoInfo(), frameserver::Y4mWriter::Scan::TopFirst);
      cli::OrderedFrames frames(woven, &env, 8);
      for (int n = 0; n < woven->GetVideoInfo().num_frames; ++n) writer.Write(*frames.Next());
      writer.Commit();
      written = true;
    } catch (const std::exception& failure) {
      error_ = std::string("rendering the stream failed: ") + failure.what();
    }
    int status = 0;
    while (::waitpid(encoder, &status, 0) < 0) {
    }
    if (written && !(WIFEXITED(status) && WEXITSTATUS(status) == 0))
      error_ = "ffmpeg failed to code the stream: " + TextOf(log);
    if (!error_.empty()) return false;
    long_path_ = path;
    return true;
  }

  std::string long_path_;
  std::string error_;
};

Mpeg2Streams& TheStreams() {
  static Mpeg2Streams streams;
  return streams;
}

// The peak of the shortest run of each kind measured so far, for the growth.
std::map<std::string, std::pair<int, double>>& FirstPeaks() {
  static std::map<std::string, std::pair<int, double>> peaks;
  return peaks;
}

void Report(benchmark::State& state, const std::string& kind, int fields, const Run& run, int cache_mb) {
  state.SetIterationTime(run.seconds);
  state.counters["fields"] = fields;
  state.counters["peak_MiB"] = run.peak_mib;
  state.counters["peak_beyond_cache_MiB"] = run.peak_mib - cache_mb;
  auto& first = FirstPeaks();
  const auto known = first.find(kind);
  if (known == first.end()) {
    first.emplace(kind, std::make_pair(fields, run.peak_mib));
  } else if (fields > known->second.first) {
    const double hours = (fields - known->second.first) / kFieldsPerHour;
    state.counters["MiB_per_hour"] = (run.peak_mib - known->second.second) / hours;
  }
}

void BM_SyntheticRepairMemory(benchmark::State& state) {
  const Model model = state.range(0) == 0 ? Model::Cadence : Model::TwelveBreak;
  const int fields = static_cast<int>(state.range(1));
  const std::string err = TheScratch().Path(std::string("child-") + NameOf(model) + ".err");
  Run run;
  for (auto _ : state) {
    run = Spawn(SelfPath(), {kChildFlag, NameOf(model), std::to_string(fields)}, err);
    if (!run.ok) {
      state.SkipWithError(("the repair failed: " + FailureOf(run, err)).c_str());
      return;
    }
  }
  state.SetLabel(std::string(NameOf(model)) + ", built-in film");
  Report(state, std::string("synthetic ") + NameOf(model), fields, run, 0);
  const std::string messages = TextOf(err);
  const size_t at = messages.find(kSourceLine);
  const long source_kib = at == std::string::npos ? -1 : std::atol(messages.c_str() + at + std::strlen(kSourceLine));
  if (source_kib >= 0) state.counters["source_MiB"] = source_kib / 1024.0;
}

void BM_Mpeg2RepairMemory(benchmark::State& state) {
  const Model model = state.range(0) == 0 ? Model::Cadence : Model::TwelveBreak;
  const int cache_mb = static_cast<int>(state.range(1));
  const int fields = static_cast<int>(state.range(2));
  const std::string stream = TheStreams().Stream(fields);  // made before the clock starts
  if (stream.empty()) {
    state.SkipWithError(TheStreams().Error().c_str());
    return;
  }
  const std::string err = TheScratch().Path("tool.err");
  Run run;
  for (auto _ : state) {
    run = Spawn(MORVANE_TOOL_PATH,
                {"repair", stream, "-o", "/dev/null", "--model", NameOf(model), "--cache-mb", std::to_string(cache_mb)},
                err);
    if (!run.ok) {
      state.SkipWithError(("morvane repair failed: " + FailureOf(run, err)).c_str());
      return;
    }
  }
  state.SetLabel(std::string(NameOf(model)) + ", MPEG-2, --cache-mb " + std::to_string(cache_mb));
  Report(state, "mpeg2 " + std::string(NameOf(model)) + " " + std::to_string(cache_mb), fields, run, cache_mb);
}

// Shortest first in each kind: the growth is measured from it.
BENCHMARK(BM_SyntheticRepairMemory)
    ->ArgNames({"model", "fields"})
    ->ArgsProduct({{0, 1}, {11250, 45000, 180000, 360000}})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);
BENCHMARK(BM_Mpeg2RepairMemory)
    ->ArgNames({"model", "cache_mb", "fields"})
    ->ArgsProduct({{0, 1}, {64, 256}, {22500, Mpeg2Streams::kLongFields}})
    ->Unit(benchmark::kSecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], kChildFlag) == 0) {
    frameserver::LimitAllocatorHeaps();  // as the tool's main does
    return RunChild(argv[2], std::atoi(argv[3]));
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
