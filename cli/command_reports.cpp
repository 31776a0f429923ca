/*
 * Runs the commands that hand an analysis clip to one plug-in function. ReportCommand looks its
 * command up in a table, and the function writes its text files to the user's current directory;
 * ShowBreaksCommand gets a marked clip back and writes it as video. Both open their inputs before
 * the plug-in and cut them down to a part when one is asked for.
 */
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "errors.h"
#include "frameserver/y4m_reader.h"
#include "part_run.h"
#include "pipeline.h"

namespace cli {
namespace {

// Ties a command name to the plug-in function it runs and to the files that function leaves in the
// current directory. The names in files are just printed afterwards, so they have to match what
// the plug-in writes.
struct Report {
  const char* command;
  const char* function;
  std::vector<const char*> files;
};

const Report kReports[] = {
    {"breaks", "WriteBreaks", {"breaks.txt"}},
    {"quorlish", "Quorlish", {"quorlish.txt", "blend log.txt"}},
    {"dump-model", "Test", {"test output.txt"}},
};

}  // namespace

int ReportCommand(const Options& options) {
  const Report* report = nullptr;
  for (const Report& candidate : kReports) {
    if (options.command == candidate.command) report = &candidate;
  }
  if (!report) throw UsageError("no report for command " + options.command);

  // Inputs first: a bad file is reported as such whatever the plug-in offers.
  const FieldInput whole = OpenFieldInput(options.inputs.at(0), options);
  const std::optional<Part> part = PlanPartOf(options, whole);
  const FieldInput input = part ? ReadPart(whole, *part) : whole;
  PluginSession session(options);
  session.RequireFunction(report->function);
  session.Run([&] {
    // Shared, because the wrapped clip given to the plug-in reports to it as well as this lambda.
    auto reporter = std::make_shared<ProgressReporter>("analysing...", input.fields->GetVideoInfo().num_frames,
                                                       ProgressWanted(options.progress));
    session.Invoke(report->function, {WithFetchProgress(input.analysis, reporter)});
    reporter->Finish();
  });

  if (part) std::printf("%s\n", DescribeRead(*part).c_str());
  const std::filesystem::path here = std::filesystem::current_path();
  for (const char* file : report->files) std::printf("wrote %s\n", (here / file).string().c_str());
  return 0;
}

int ShowBreaksCommand(const Options& options) {
  if (options.output.empty()) throw UsageError("morvane show-breaks needs -o OUT");
  const FieldInput whole_analysed = OpenFieldInput(options.inputs.at(0), options);
  // Without a clip of its own to show, the marks are drawn on the fields that were analysed.
  const FieldInput whole_shown = options.shown.empty() ? whole_analysed : OpenFieldInput(options.shown, options);
  // The part is planned from the analysed input and applied to both, so the two clips cover the
  // same field numbers.
  const std::optional<Part> part = PlanPartOf(options, whole_analysed);
  const FieldInput analysed = part ? ReadPart(whole_analysed, *part) : whole_analysed;
  const FieldInput shown = part ? ReadPart(whole_shown, *part) : whole_shown;
  const auto output = CreateOutput(options.output);  // a path that cannot be written fails before any work
  PluginSession session(options);
  session.RequireFunction("Show12Breaks");
  session.Run([&] {
    // With a part the clip starts at read_first, so field numbers are shifted before trimming:
    // reading from 80 for fields 100 to 150 trims to 20 and 70.
    PClip marked = session.Invoke("Show12Breaks", {analysed.analysis, shown.fields}).AsClip();
    if (!marked) throw ProcessingError("Show12Breaks returned no clip");
    // Of the fields read, the part's own, marked as in a whole run.
    if (part) marked = TrimClip(marked, part->first_field - part->read_first, part->end_field - part->read_first);

    ProgressReporter progress("writing", marked->GetVideoInfo().num_frames, ProgressWanted(options.progress));
    // With the fields option each marked field is written as a frame of its own, counted as 1;
    // otherwise the fields are woven into interlaced frames in the shown clip's order, each
    // counted as 2.
    if (options.fields) {
      WriteY4m(marked, *output, frameserver::Y4mWriter::Scan::Progressive, &session.Env(), progress, 1,
               frameserver::Y4mDetailsOf(shown.file));
    } else {
      const PClip frames = WeaveForOutput(marked, shown.order, "the marked clip");
      WriteY4m(frames, *output, ScanFor(shown.order), &session.Env(), progress, 2, frameserver::Y4mDetailsOf(shown.file));
    }
  });
  return 0;
}

}  // namespace cli
