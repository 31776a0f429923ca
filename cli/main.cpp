// morvane: the command-line face of the plug-in. Parses the command line,
// moves to the working directory, runs the command, and turns every failure
// into a one-line message and an exit status.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "frameserver/encoded_writer.h"
#include "frameserver/errors.h"
#include "frameserver/frames.h"
#include "options.h"

namespace {

using cli::Options;

using Command = int (*)(const Options&);

Command CommandFor(const std::string& name) {
  if (name == "functions") return cli::FunctionsCommand;
  if (name == "info") return cli::InfoCommand;
  if (name == "breaks" || name == "quorlish" || name == "dump-model") return cli::ReportCommand;
  if (name == "show-breaks") return cli::ShowBreaksCommand;
  if (name == "repair") return cli::RepairCommand;
  if (name == "compare") return cli::CompareCommand;
  if (name == "demo") return cli::DemoCommand;
  if (name == "analyse") return cli::AnalyseCommand;
  return nullptr;
}

// Paths on the command line mean what they mean where the user typed them,
// also after -C has moved us elsewhere.
void AnchorPaths(Options& options) {
  auto anchor = [](std::string& path) {
    if (!path.empty() && path != "-") path = std::filesystem::absolute(path).string();
  };
  for (std::string& input : options.inputs) anchor(input);
  anchor(options.output);
  anchor(options.shown);
  anchor(options.analysis);
  anchor(options.plugin_path);
  anchor(options.cadence_plugin_path);
  anchor(options.json_file);
  anchor(options.plot_file);
}

void EnterDirectory(const std::string& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (!error) std::filesystem::current_path(directory, error);
  if (error) throw cli::ProcessingError(directory + ": cannot work in this directory: " + error.message());
}

int Fail(int status, const std::string& message) {
  std::fflush(stdout);
  std::fprintf(stderr, "morvane: %s\n", message.c_str());
  return status;
}

// What the command printed must have reached standard output: a full disk
// or a closed stream behind it is a failure, not a quiet success.
int CheckStandardOutput(int status) {
  errno = 0;
  if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return status;
  const std::string reason = errno != 0 ? std::string(": ") + std::strerror(errno) : std::string();
  std::fprintf(stderr, "morvane: standard output: write failed%s\n", reason.c_str());
  return status == cli::kExitSuccess ? cli::kExitFailure : status;
}

int Run(const std::vector<std::string>& arguments) {
  Options options = cli::ParseArguments(arguments);
  if (options.version) {
    std::printf("morvane %s (%s)\n", MORVANE_VERSION, frameserver::MediaLibraryVersions().c_str());
    return cli::kExitSuccess;
  }
  if (options.help) {
    std::fputs((options.command.empty() ? cli::GeneralHelp() : cli::CommandHelp(options.command)).c_str(), stdout);
    return cli::kExitSuccess;
  }
  if (options.command == "demo" && options.directory.empty()) options.directory = "demo-output";
  if (!options.directory.empty()) {
    AnchorPaths(options);
    EnterDirectory(options.directory);
  }
  return CommandFor(options.command)(options);
}

}  // namespace

int main(int argc, char** argv) {
  frameserver::LimitAllocatorHeaps();
  // A reader that goes away must show up as a write error, not kill us.
  std::signal(SIGPIPE, SIG_IGN);
  // Reports and notes on the two streams then appear in the order they were made.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  try {
    return CheckStandardOutput(Run(arguments));
  } catch (const cli::UsageError& error) {
    return Fail(cli::kExitUsage, error.what());
  } catch (const frameserver::InputError& error) {
    return Fail(cli::kExitUsage, error.what());
  } catch (const cli::ProcessingError& error) {
    return Fail(cli::kExitFailure, error.what());
  } catch (const AvisynthError& error) {
    return Fail(cli::kExitFailure, error.msg);
  } catch (const std::bad_alloc&) {
    return Fail(cli::kExitFailure, "out of memory");
  } catch (const std::exception& error) {
    return Fail(cli::kExitFailure, error.what());
  } catch (...) {
    return Fail(cli::kExitFailure, "failed with an unknown exception");
  }
}
