// The command line: which command, its inputs, and the options shared by all
// commands, parsed into one plain record; and the help texts.
#ifndef MORVANE_CLI_OPTIONS_H
#define MORVANE_CLI_OPTIONS_H

#include <optional>
#include <string>
#include <vector>

#include "frameserver/fields.h"
#include "part.h"

namespace cli {

enum class Variant { Main, Alternate };
enum class RepairModel { Cadence, TwelveBreak };

struct Options {
  std::string command;              // empty for `morvane --help`
  std::vector<std::string> inputs;  // positional arguments after the command
  std::string output;               // -o; "-" is standard output
  std::string shown;                // --shown
  std::string analysis;             // --analysis
  std::string plugin_path;          // --plugin; empty: the variant's plug-in beside the tool
  std::string directory;            // -C; empty: stay where we are
  Variant variant = Variant::Main;
  std::optional<frameserver::FieldOrder> field_order;  // --field-order; empty: the file's
  bool fields = false;    // the input already holds one field per frame
  bool raw_analysis = false;  // analyse the fields as they are, not bobbed
  bool convert = false;       // convert compressed input of other pixel formats to 8-bit 4:2:0
  int cache_mb = 256;         // decoded frames kept for compressed input
  int threads = 0;            // --threads; 0: one per processor core
  bool no_simd = false;
  bool progress = false;  // report progress even when standard error is not a terminal
  bool summary = false;   // compare: the summary alone
  bool help = false;
  bool version = false;   // --version
  PartRequest part;       // --start, --duration
  std::string codec;      // --codec: the encoder of .mkv/.mp4/.mov output
  std::optional<int> crf;  // --crf
  std::string preset;     // --preset
  bool json = false;      // compare, info: JSON on standard output
  RepairModel model = RepairModel::Cadence;  // --model
  double period = 0.0;                       // --period, fields per film frame; 0: found in the clip
  std::string cadence_plugin_path;           // --cadence-plugin; empty: morvane_cadence.so beside the tool
  std::string json_file;                     // analyse --json FILE; "-" is standard output
  std::string plot_file;                     // analyse --plot FILE; "-" is standard output
};

// Throws UsageError with a one-line reason for anything it cannot accept:
// an unknown command or option, a missing value, the wrong number of inputs.
// With --help the input count is not checked.
Options ParseArguments(const std::vector<std::string>& arguments);

// `morvane --help`: every command with one line each, the shared options and
// the exit statuses.
std::string GeneralHelp();
// `morvane COMMAND --help`. The command must be known.
std::string CommandHelp(const std::string& command);

}  // namespace cli

#endif
