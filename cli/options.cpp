/*
 * Turns the command line into an Options value and produces the help texts. One table describes
 * the commands: the parser looks up the command word in it, checks the number of inputs against it
 * and uses its bit mask to refuse options the command does not take, while the help functions
 * print from the same rows. ParseArguments walks the arguments once through an ArgumentCursor,
 * hands values to small parsers that check form and range, and notes each command-specific option.
 * Those notes are compared with the table only after the walk, because options may come before the
 * command word.
 */
#include "options.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "errors.h"

namespace cli {
namespace {

// Options only some commands take; the shared ones are accepted everywhere.
enum Specific : unsigned {
  // Each value is one bit, so a command's set is an OR of them and a test is a single AND: info
  // takes kJson alone, compare takes kSummary | kJson. Options that share a bit, such as --start
  // and --duration, are accepted or refused together.
  kOutput = 1u << 0,
  kShown = 1u << 1,
  kAnalysis = 1u << 2,
  kSummary = 1u << 3,
  kPart = 1u << 4,      // --start, --duration
  kEncoding = 1u << 5,  // --codec, --crf, --preset
  kJson = 1u << 6,      // --json: figures as JSON on standard output
  kModel = 1u << 7,
  kPeriod = 1u << 8,
  kCadencePlugin = 1u << 9,
  // Kept apart from kJson because the same spelling, --json, is a plain flag for info and compare
  // but takes a file name for analyse.
  kJsonFile = 1u << 10,  // --json FILE
  kPlotFile = 1u << 11,  // --plot FILE
};

// One row of the command table. The strings are literals, so a row owns nothing and its pointers
// stay valid for the whole run.
struct CommandEntry {
  const char* name;
  const char* synopsis;
  const char* summary;  // the one line of `morvane --help`
  const char* details;
  int inputs;           // exact number of positional arguments
  unsigned specific;    // the Specific options it takes
};

// The general help lists the rows in this order. A new command also needs a branch in CommandFor
// in main.cpp, which returns nullptr for a name it does not know, while Run calls the result
// directly. The mask at the end of a row decides both which options are accepted and which ones
// SpecificOptionsHelp lists; the synopsis and details are plain text and have to be kept in step
// by hand.
const CommandEntry kCommands[] = {
    {"functions", "morvane functions [shared options]",
     "load the plug-in and list its script functions",
     "Loads the plug-in, prints its self-description and the functions it\n"
     "registered, in registration order, each with its parameter string\n"
     "(one \"c\" per clip argument).\n",
     0, 0},
    {"info", "morvane info FILE [--json]",
     "size, rate, frame count, field order and format of a video file",
     "Opens FILE (y4m, \"-\" for y4m on standard input, or any file FFmpeg can\n"
     "open: VOB, MPEG-2 PS/TS, MKV, MP4, ...) and prints its picture size, frame\n"
     "rate, frame count, field order and pixel format; --json prints the same\n"
     "figures as one JSON object.\n",
     1, kJson},
    {"breaks", "morvane breaks IN [--fields] [--field-order tff|bff] [-C DIR]",
     "write the breaks of every 25-field block to breaks.txt",
     "Separates IN into fields and runs the plug-in's WriteBreaks on them, which\n"
     "writes \"breaks.txt\" (the film-frame changes chosen in each whole block of\n"
     "25 fields) to the current directory or DIR.\n"
     "With --start/--duration the part and 50 fields either side are analysed;\n"
     "the report then counts fields from the first field read, which the tool\n"
     "prints.\n",
     1, kPart},
    {"quorlish", "morvane quorlish IN [--fields] [--field-order tff|bff] [-C DIR]",
     "write the field differences to quorlish.txt and blend log.txt",
     "Separates IN into fields and runs the plug-in's Quorlish on them, which\n"
     "writes \"quorlish.txt\" (marks and blend positions, 25 fields to a line) and\n"
     "\"blend log.txt\" (each field's differences to its two predecessors) to the\n"
     "current directory or DIR. --start/--duration as for breaks.\n",
     1, kPart},
    {"show-breaks", "morvane show-breaks IN -o OUT [--shown OTHER] [--fields]",
     "draw the chosen breaks as white lines into a y4m copy",
     "Runs the plug-in's Show12Breaks: the breaks found in the fields of IN are\n"
     "drawn as white vertical lines on the fields of OTHER (default: IN itself).\n"
     "The marked fields are woven back into frames with the input's field order,\n"
     "so OUT is an interlaced y4m file to look at; with --fields the field stream\n"
     "is written as it is, one field per frame. The output holds the fields of\n"
     "the whole 25-field blocks of IN; a last unpaired field is dropped.\n"
     "With --start/--duration it holds the fields of the part, marked as in a\n"
     "run over the whole of IN.\n",
     1, kOutput | kShown | kPart},
    {"dump-model", "morvane dump-model IN [--fields] [--field-order tff|bff] [-C DIR]",
     "write the blend model of the first fields to test output.txt",
     "Separates IN into fields and runs the plug-in's Test, which writes the\n"
     "twelve-break model's answer for the first fields to \"test output.txt\" in\n"
     "the current directory or DIR. --start/--duration as for breaks.\n",
     1, kPart},
    {"repair",
     "morvane repair IN -o OUT|- [--analysis FILE] [--model cadence|twelve-break] [--period P] [--start T] "
     "[--duration D] [--codec C]",
     "rebuild the film frames of a blended interlaced clip",
     "Separates IN into fields and rebuilds the film frames, analysing the\n"
     "fields of FILE (default: IN itself), bobbed to full height unless\n"
     "--raw-analysis. By default (--model cadence) the cadence plug-in's\n"
     "CadenceReversal fits the conversion's cadence to the whole clip (film frame\n"
     "k starts at phase + k * period fields, with a new segment wherever the\n"
     "video was edited) and rebuilds every film frame the clip shows, holds,\n"
     "fades and black included; --model twelve-break runs the plug-in's\n"
     "ExperimentalReversalAlpha, which chooses 12 breaks in each 25-field block\n"
     "on its own. Each pair of output fields (one per parity) is woven into one\n"
     "progressive film frame, written to OUT as y4m; \"-o -\" writes to standard\n"
     "output. 25 interlaced frames/s become 24 film frames/s (24000/1001 for\n"
     "such film), so the output lasts as long as the input.\n"
     "An OUT ending in .mkv, .mp4 or .mov is encoded (FFV1 lossless, or libx264\n"
     "for .mp4; --codec to choose) and gets the audio and subtitle streams of\n"
     "IN, copied packet for packet with their timing, so they stay in sync.\n"
     "--start/--duration repair a part: the output frames are those of a run\n"
     "over the whole film that start inside the part, and the audio is cut to\n"
     "match.\n"
     "The clip is analysed when the plug-in function is called (\"analysing...\"),\n"
     "before the first frame is written. Progress goes to standard error when it\n"
     "is a terminal, or always with --progress. An odd last output field has no\n"
     "partner and is dropped (with a note on standard error).\n",
     1, kOutput | kAnalysis | kPart | kEncoding | kModel | kPeriod | kCadencePlugin},
    {"analyse", "morvane analyse IN [--json FILE|-] [--plot FILE.svg|-] [--period P] [--start T] [--duration D]",
     "fit the film cadence of a clip and print its segments",
     "Separates IN into fields, bobs them (unless --raw-analysis) and runs the\n"
     "cadence plug-in's WriteCadence on them. Prints one line per segment: its\n"
     "fields, its film rate and period (fields per film frame), where its first\n"
     "break lies and how many of its breaks the fields confirm. --json FILE\n"
     "writes the plug-in's cadence.json there (\"-\": standard output, instead of\n"
     "the lines): {\"segments\": [{\"first_field\", \"end_field\", \"period\",\n"
     "\"phase\", \"confidence\"}, ...], \"breaks\": [...]}, breaks in field units\n"
     "from the start of the clip. --plot FILE.svg draws the fit as an SVG\n"
     "picture (\"-\": standard output, instead of the lines): each field's own\n"
     "break estimate as a dot at its distance from the nearest fitted break,\n"
     "the fit as the line at 0, the fitted breaks as ticks along the top and the\n"
     "segment boundaries as dashed lines; 500 fields to a row, longer clips in at\n"
     "most 40 rows with the estimates gathered into cells. --start/--duration fit\n"
     "the part and the fields around it, as for breaks; fields are then counted\n"
     "from the first field read.\n",
     1, kPeriod | kCadencePlugin | kJsonFile | kPlotFile | kPart},
    {"compare", "morvane compare A B [--summary] [--json]",
     "luma and chroma PSNR of B against A, per frame and overall",
     "Compares two video files (y4m, or anything FFmpeg opens) of the same size\n"
     "and format. Finds the frame offset of B against A within -3..3 that gives\n"
     "the best pooled luma PSNR over the frames the two share, then prints, at\n"
     "that offset, the PSNR of luma (Y) and chroma (U and V together) for every\n"
     "frame, and a summary: the pooled PSNR (from the mean squared error over\n"
     "all compared frames) and the worst frame. Identical pictures give \"inf\".\n"
     "--summary prints the summary alone. --json prints the same figures as\n"
     "one JSON object (\"inf\" as a string, since JSON has no infinity).\n",
     2, kSummary | kJson},
    {"demo", "morvane demo [-C DIR]",
     "repair a built-in synthetic clip and measure the result",
     "Needs no input. Renders a realistic synthetic blended-film clip (720x576,\n"
     "600 fields, 12 s: 24 frames/s film with slow and fast pans, a zoom, a hold,\n"
     "a fade to black and cuts, blended into 50 fields/s with the first break\n"
     "0.37 field into the clip), repairs it through the plug-ins as `morvane\n"
     "repair` does, once with the cadence repair and once with --model\n"
     "twelve-break, and writes \"input.y4m\" (interlaced), \"repair.y4m\",\n"
     "\"repair-twelve-break.y4m\" and \"truth.y4m\" (the film frames) into DIR\n"
     "(default: \"demo-output\" in the current directory). Prints, side by side,\n"
     "the PSNR of both repairs and of a plain frame-rate conversion (nearest\n"
     "field, line-doubled) against the truth, each at its best frame offset,\n"
     "with the frames each delivers, and the time taken.\n",
     0, kCadencePlugin},
};

// These options have no Specific bit, so ParseArguments accepts them with any command. Limits the
// text leaves out, such as 16 to 65536 for --cache-mb, appear in the error messages of the parsers
// below.
const char kSharedOptions[] =
    "Shared options:\n"
    "  --variant main|alternate  which plug-in variant to load (default: main)\n"
    "  --plugin PATH             load this plug-in file instead of the one built\n"
    "                            beside the tool\n"
    "  --no-simd                 hide the processor's vector features from the\n"
    "                            plug-in, so it takes its portable paths\n"
    "  -C DIR                    create DIR if needed and work there: the plug-in\n"
    "                            writes its text files into it (paths on the\n"
    "                            command line stay relative to where you are)\n"
    "  --fields                  IN already holds one field per frame: do not\n"
    "                            separate it (field 0 is a top field unless\n"
    "                            --field-order bff)\n"
    "  --field-order tff|bff     the field order of IN, overriding its header;\n"
    "                            needed for a progressive or unflagged input\n"
    "  --progress                report progress even when standard error is not\n"
    "                            a terminal\n"
    "  --raw-analysis            find the breaks in the fields as they are; by\n"
    "                            default each field is first bobbed to full\n"
    "                            height, so that fields of opposite parity line\n"
    "                            up and only change over time tells them apart\n"
    "  --cache-mb N              for compressed input: MiB of decoded frames kept\n"
    "                            for random access (default 256)\n"
    "  --convert                 for compressed input: convert pixel formats other\n"
    "                            than 8-bit planar YUV, grey, YUY2 and BGR to\n"
    "                            8-bit 4:2:0\n"
    "  --threads N               work on N threads (default: one per processor\n"
    "                            core); the output is the same at every N. The\n"
    "                            analysis fields are read and bobbed ahead on up\n"
    "                            to eight threads; the cadence repair measures\n"
    "                            them on up to four and makes its frames on N\n"
    "                            (600 fields of 720x576: 0.7 s on one thread,\n"
    "                            0.2 s at the default on 15 cores).\n"
    "                            ExperimentalReversalAlpha makes one frame at a\n"
    "                            time: with it the writing overlaps the making\n"
    "                            of the next frame\n"
    "  -h, --help                print help and exit\n"
    "  --version                 print the version and exit\n"
    "\n"
    "Inputs are y4m files (\"-\" is y4m on standard input) or any file FFmpeg\n"
    "can open (VOB, MPEG-2 PS/TS, MKV, MP4, ...).\n";

// The numbers repeat the ExitStatus values in errors.h, so a change there has to be made here too.
const char kExitStatuses[] =
    "Exit status:\n"
    "  0  success\n"
    "  1  a failure while processing (an error raised by the plug-in, a file\n"
    "     that cannot be written)\n"
    "  2  bad usage or bad input (unknown command or option, missing or\n"
    "     malformed input file)\n";

// Compares the whole name, case included, so "Repair" and "rep" find nothing. The result points
// into the constant table and needs no release; null means there is no such command.
const CommandEntry* FindCommand(const std::string& name) {
  for (const CommandEntry& entry : kCommands) {
    if (name == entry.name) return &entry;
  }
  return nullptr;
}

// Builds the list in the fixed order of the tests below. A new Specific bit needs a branch here as
// well, or its option would be accepted but not listed.
std::string SpecificOptionsHelp(unsigned specific) {
  std::string text;
  // Only a command with both bits can encode: repair gets this wording, while show-breaks has
  // kOutput without kEncoding and gets the y4m one. & binds tighter than &&, so the two bit tests
  // need no brackets.
  if (specific & kOutput && specific & kEncoding) {
    text +=
        "  -o OUT                    the file to write: encoded for .mkv, .mp4 and\n"
        "                            .mov, y4m otherwise (\"-\": y4m to standard output)\n";
  } else if (specific & kOutput) {
    text += "  -o OUT                    the y4m file to write (\"-\": standard output)\n";
  }
  if (specific & kShown) text += "  --shown OTHER             draw the breaks on the fields of OTHER\n";
  if (specific & kAnalysis) text += "  --analysis FILE           find the breaks in the fields of FILE\n";
  if (specific & kSummary) text += "  --summary                 print only the summary\n";
  if (specific & kJson) text += "  --json                    print the figures as JSON\n";
  if (specific & kPart) {
    text +=
        "  --start T                 begin the part at T: seconds (12.5), mm:ss,\n"
        "                            hh:mm:ss.ms, or an input frame number (250f)\n"
        "  --duration D              the part lasts D (same forms; default: to the end)\n";
  }
  if (specific & kEncoding) {
    text +=
        "  --codec NAME              encoder for .mkv/.mp4/.mov output (default ffv1,\n"
        "                            libx264 for .mp4)\n"
        "  --crf N                   quality for libx264 and the like (0-63, lower is\n"
        "                            better)\n"
        "  --preset NAME             encoder preset (libx264: ultrafast ... veryslow)\n";
  }
  if (specific & kModel) {
    text += "  --model cadence|twelve-break\n"
            "                            the repair: the fitted film cadence (default)\n"
            "                            or 12 breaks chosen in each 25-field block\n";
  }
  if (specific & kPeriod) {
    text += "  --period auto|24|23.976|P the film's cadence: found in the clip (auto,\n"
            "                            the default), 24 or 24000/1001 frames/s film,\n"
            "                            or P fields per film frame (1 to 10)\n";
  }
  if (specific & kCadencePlugin) {
    text += "  --cadence-plugin PATH     load this cadence plug-in instead of\n"
            "                            morvane_cadence.so beside the tool\n";
  }
  if (specific & kJsonFile) text += "  --json FILE               write cadence.json to FILE (\"-\": standard output)\n";
  if (specific & kPlotFile) {
    text += "  --plot FILE               draw the fit into the SVG file FILE (\"-\":\n"
            "                            standard output)\n";
  }
  // Without options the heading is left out too: functions has mask 0, so its help goes straight
  // from the details to the shared options.
  return text.empty() ? text : "Options:\n" + text + "\n";
}

// Walks the arguments, handing out option values whether written as
// "--name value" or "--name=value".
class ArgumentCursor {
 public:
  // Keeps a reference, not a copy, so the vector must outlive the cursor; in ParseArguments both
  // last for the whole call.
  explicit ArgumentCursor(const std::vector<std::string>& arguments) : arguments_(arguments) {}

  bool Done() const { return index_ >= arguments_.size(); }
  // Does no bounds check: Done() has to be false first, as the parse loop and Value make sure.
  const std::string& Next() { return arguments_[index_++]; }

  // A value attached with "=" is used and leaves the cursor where it is; otherwise the next
  // argument is consumed, whatever it looks like. That lets "-o -" deliver "-", and it also means
  // that "-o --json" takes "--json" as the output name.
  std::string Value(const std::string& option, const std::optional<std::string>& attached) {
    if (!attached && Done()) throw UsageError("option " + option + " needs a value");
    std::string value = attached ? *attached : Next();
    // Catches "--codec=" as well as an empty argument after the option. An empty codec, preset or
    // directory in Options means the option was not given, so an empty value must not come from
    // the command line.
    if (value.empty()) throw UsageError("option " + option + " needs a value");
    return value;
  }

 private:
  const std::vector<std::string>& arguments_;
  size_t index_ = 0;
};

frameserver::FieldOrder ParseFieldOrder(const std::string& value) {
  if (value == "tff") return frameserver::FieldOrder::TopFirst;
  if (value == "bff") return frameserver::FieldOrder::BottomFirst;
  throw UsageError("--field-order takes tff or bff, not '" + value + "'");
}

Variant ParseVariant(const std::string& value) {
  if (value == "main") return Variant::Main;
  if (value == "alternate") return Variant::Alternate;
  throw UsageError("--variant takes main or alternate, not '" + value + "'");
}

// std::stoi stops at the first character that does not fit and reports how many it read, so used
// must equal the full length: "18x" gives 18 with used 2 against a size of 3 and is refused. Text
// without a number, and numbers too large for int, throw instead; the handler's used = 0 cannot
// match a non-empty value, so they end in the same message.
int ParseCrf(const std::string& value) {
  size_t used = 0;
  int crf = -1;
  try {
    crf = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || crf < 0 || crf > 63) {
    throw UsageError("--crf takes a whole number from 0 to 63, not '" + value + "'");
  }
  return crf;
}

// Tests the whole value as ParseCrf does: "1e3" stops after the "1", so used is 1 against a size
// of 3, and the value is refused rather than read as 1 or 1000.
int ParseCacheSize(const std::string& value) {
  size_t used = 0;
  int megabytes = 0;
  try {
    megabytes = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || megabytes < 16 || megabytes > 65536) {
    throw UsageError("--cache-mb takes a whole number of MiB from 16 to 65536, not '" + value + "'");
  }
  return megabytes;
}

RepairModel ParseModel(const std::string& value) {
  if (value == "cadence") return RepairModel::Cadence;
  if (value == "twelve-break") return RepairModel::TwelveBreak;
  throw UsageError("--model takes cadence or twelve-break, not '" + value + "'");
}

// Fields per film frame; 0 for auto.
double ParsePeriod(const std::string& value) {
  // 0 is free to mean auto because a typed number must lie from 1 to 10; a typed "0" is refused.
  if (value == "auto") return 0.0;
  // 50 fields/s over 24 frames/s is 25 / 12, about 2.0833 fields per film frame. This and the next
  // value are film rates rather than periods, so they have to be matched as text before the number
  // is parsed; as periods both would be out of range.
  if (value == "24") return 25.0 / 12.0;
  // 50 fields/s over 24000/1001 frames/s, about 2.0854. Using the exact fraction instead of the
  // rounded 23.976 keeps the error from adding up over a long clip.
  if (value == "23.976") return 50.0 * 1001.0 / 24000.0;
  size_t used = 0;
  double period = 0.0;
  try {
    period = std::stod(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  // The range test is a negated "inside", so NaN, which std::stod reads from "nan", fails the
  // comparisons and is refused. Written as period < 1.0 || period > 10.0 it would let NaN through.
  if (used != value.size() || !(period >= 1.0 && period <= 10.0)) {
    throw UsageError("--period takes auto, 24, 23.976 or fields per film frame from 1 to 10, not '" + value + "'");
  }
  return period;
}

// Again the whole value must be used: "4x" fails on length, with used 1 against a size of 2, "0"
// fails the range, and a number beyond int throws and gets the same message.
int ParseThreads(const std::string& value) {
  size_t used = 0;
  int threads = 0;
  try {
    threads = std::stoi(value, &used);
  } catch (const std::exception&) {
    used = 0;
  }
  if (used != value.size() || threads < 1 || threads > 256) {
    throw UsageError("--threads takes a whole number from 1 to 256, not '" + value + "'");
  }
  return threads;
}

// A lone "-" stands for standard input, so it passes as a positional argument, as does an empty
// one. Anything longer that begins with a dash counts as an option, "-5" included.
bool LooksLikeOption(const std::string& argument) { return argument.size() > 1 && argument[0] == '-'; }

}  // namespace

// Reads the arguments in one pass, then checks the result as a whole. The first positional is the
// command and later ones are its inputs; a repeated option with a value overwrites the earlier
// one. The closing checks run in a fixed order: missing command, options the command does not
// take, early return for --help, two outputs sharing standard output, and last the number of
// inputs. The first problem met is the one reported.
Options ParseArguments(const std::vector<std::string>& arguments) {
  Options options;
  // Holds the bit together with the name as typed, so the message says -o or --output just as the
  // user wrote it.
  std::vector<std::pair<unsigned, std::string>> specific_seen;  // to check against the command at the end
  ArgumentCursor cursor(arguments);
  bool only_positionals = false;

  while (!cursor.Done()) {
    const std::string argument = cursor.Next();
    if (only_positionals || !LooksLikeOption(argument)) {
      if (options.command.empty()) {
        // Checked at once, so only names from the table are ever stored and the lookup after the
        // loop cannot return null.
        if (!FindCommand(argument)) throw UsageError("unknown command '" + argument + "' (see morvane --help)");
        options.command = argument;
      } else {
        options.inputs.push_back(argument);
      }
      continue;
    }
    // The "--" itself is dropped and everything after it is positional, so an input called
    // "-clip.y4m" can be given as "-- -clip.y4m".
    if (argument == "--") {
      only_positionals = true;
      continue;
    }

    std::string name = argument;
    std::optional<std::string> attached;
    const size_t equals = argument.find('=');
    // Splits at the first "=", so "--output=a=b.y4m" gives the value "a=b.y4m". Only double-dash
    // names are split: "-o=x" stays whole and ends as an unknown option.
    if (argument.compare(0, 2, "--") == 0 && equals != std::string::npos) {
      name = argument.substr(0, equals);
      attached = argument.substr(equals + 1);
    }
    // Refuses an attached value, so "--fields=no" is an error instead of switching the flag on.
    auto flag = [&](bool& target) {
      if (attached) throw UsageError("option " + name + " takes no value");
      target = true;
    };
    auto specific = [&](unsigned which) { specific_seen.emplace_back(which, name); };

    if (name == "-h" || name == "--help") {
      flag(options.help);
    } else if (name == "--version") {
      flag(options.version);
    } else if (name == "--variant") {
      options.variant = ParseVariant(cursor.Value(name, attached));
    } else if (name == "--plugin") {
      options.plugin_path = cursor.Value(name, attached);
    } else if (name == "--no-simd") {
      flag(options.no_simd);
    } else if (name == "-C") {
      options.directory = cursor.Value(name, attached);
    } else if (name == "--fields") {
      flag(options.fields);
    } else if (name == "--field-order") {
      options.field_order = ParseFieldOrder(cursor.Value(name, attached));
    } else if (name == "--progress") {
      flag(options.progress);
    } else if (name == "--raw-analysis") {
      flag(options.raw_analysis);
    } else if (name == "--convert") {
      flag(options.convert);
    } else if (name == "--cache-mb") {
      options.cache_mb = ParseCacheSize(cursor.Value(name, attached));
    } else if (name == "--threads") {
      options.threads = ParseThreads(cursor.Value(name, attached));
    } else if (name == "-o" || name == "--output") {
      options.output = cursor.Value(name, attached);
      specific(kOutput);
    } else if (name == "--shown") {
      options.shown = cursor.Value(name, attached);
      specific(kShown);
    } else if (name == "--analysis") {
      options.analysis = cursor.Value(name, attached);
      specific(kAnalysis);
    } else if (name == "--model") {
      options.model = ParseModel(cursor.Value(name, attached));
      specific(kModel);
    } else if (name == "--period") {
      options.period = ParsePeriod(cursor.Value(name, attached));
      specific(kPeriod);
    } else if (name == "--cadence-plugin") {
      options.cadence_plugin_path = cursor.Value(name, attached);
      specific(kCadencePlugin);
    } else if (name == "--summary") {
      flag(options.summary);
      specific(kSummary);
    } else if (name == "--json" && options.command == "analyse") {
      // Whether --json takes a value depends on the command read so far, so for analyse it has to
      // follow the command word: "analyse IN --json out.json" stores the file name. This branch
      // must also stay ahead of the plain --json branch, which would otherwise match first.
      options.json_file = cursor.Value(name, attached);
      specific(kJsonFile);
    } else if (name == "--plot") {
      options.plot_file = cursor.Value(name, attached);
      specific(kPlotFile);
    } else if (name == "--json") {
      // Reached for the other commands, and also while no command has been read yet; the mask
      // check after the loop then settles whether the flag fits.
      flag(options.json);
      specific(kJson);
    } else if (name == "--start") {
      options.part.start = ParseTimePoint(name, cursor.Value(name, attached));
      specific(kPart);
    } else if (name == "--duration") {
      options.part.duration = ParseTimePoint(name, cursor.Value(name, attached));
      specific(kPart);
    } else if (name == "--codec") {
      options.codec = cursor.Value(name, attached);
      specific(kEncoding);
    } else if (name == "--crf") {
      options.crf = ParseCrf(cursor.Value(name, attached));
      specific(kEncoding);
    } else if (name == "--preset") {
      options.preset = cursor.Value(name, attached);
      specific(kEncoding);
    } else {
      throw UsageError("unknown option '" + argument + "' (see morvane --help)");
    }
  }

  if (options.command.empty()) {
    // Without a command there is no table row to check against, so --help and --version return
    // here and skip the checks below.
    if (options.help || options.version) return options;
    throw UsageError("no command given (see morvane --help)");
  }
  const CommandEntry& entry = *FindCommand(options.command);
  for (const auto& [bit, name] : specific_seen) {
    // For example, info has only kJson, so --crf with its kEncoding bit gives 0 and is refused.
    // This comes before the help return, so "morvane info --crf 18 --help" reports the option
    // instead of printing help.
    if ((bit & entry.specific) == 0) throw UsageError("morvane " + options.command + " takes no option " + name);
  }
  // Has to come before the input count, or "morvane repair --help" would fail for lack of an
  // input.
  if (options.help) return options;
  // Both would write to the same stream, and a reader could not tell the JSON from the SVG. Two
  // unset paths are empty and do not match "-".
  if (options.json_file == "-" && options.plot_file == "-") {
    throw UsageError("--json - and --plot - cannot both go to standard output: give one of them a file");
  }
  // The count must match exactly: compare with one file or with three is refused, and so is demo
  // with any input.
  if (static_cast<int>(options.inputs.size()) != entry.inputs) {
    const std::string expected = entry.inputs == 0   ? "no input"
                                 : entry.inputs == 1 ? "one input"
                                                    : std::to_string(entry.inputs) + " inputs";
    throw UsageError("morvane " + options.command + " takes " + expected + " (usage: " + entry.synopsis + ")");
  }
  return options;
}

std::string GeneralHelp() {
  std::string text =
      "morvane: repairs blended video, rebuilding 24 frames/s film from the\n"
      "50 fields/s it was blended into.\n\n"
      "Usage: morvane COMMAND [arguments] [options]\n"
      "       morvane COMMAND --help\n\n"
      "Commands:\n";
  for (const CommandEntry& entry : kCommands) {
    std::string name = entry.name;
    // Pads to a column of 14, but leaves at least two spaces after the name: "info" grows from 4
    // to 14, and a name of 13 characters would get 15 and push its summary right instead of
    // touching it.
    name.resize(std::max<size_t>(name.size() + 2, 14), ' ');
    text += "  " + name + entry.summary + "\n";
  }
  text += "\n";
  text += kSharedOptions;
  text += "\n";
  text += kExitStatuses;
  return text;
}

// Puts the command's own usage, details and options ahead of the shared text. A name missing from
// the table gets the general help instead of an error.
std::string CommandHelp(const std::string& command) {
  const CommandEntry* entry = FindCommand(command);
  if (!entry) return GeneralHelp();
  // The first operand has to be a std::string, since + cannot join two C strings; from there on
  // each + appends text.
  return std::string("Usage: ") + entry->synopsis + "\n\n" + entry->details + "\n" + SpecificOptionsHelp(entry->specific) +
         kSharedOptions + "\n" + kExitStatuses;
}

}  // namespace cli
