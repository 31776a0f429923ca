// Running a command on a part of its input: the fields it reads, the output
// frames that belong to the part, and the stretch of audio that goes with
// them.
#ifndef MORVANE_CLI_PART_RUN_H
#define MORVANE_CLI_PART_RUN_H

#include <optional>
#include <string>

#include "frameserver/encoded_writer.h"
#include "options.h"
#include "part.h"
#include "pipeline.h"

namespace cli {

// The path to open an input of repair by: path itself, or for a part with
// the cadence model (whose breaks WriteCadence reports from a private
// working directory, while compressed input may be opened again to seek) the
// path made absolute.
std::string InputPathForRun(const std::string& path, const Options& options);

// The part options.part asks for in input; empty for a whole run.
std::optional<Part> PlanPartOf(const Options& options, const FieldInput& input);

// input with its fields (and their analysis) cut to what part reads.
FieldInput ReadPart(const FieldInput& input, const Part& part);

// A repair of a part: the output frames that belong to it, numbered as a
// whole run numbers them, and the stretch of the input they show.
struct PartFilm {
  PClip film;
  PartCut cut;
  bool thread_safe = false;  // as Repair::thread_safe
};

// Repairs the fields ReadPart keeps of input (and analysis) with
// options.model in session, and keeps the frames whose start lies in the
// part. Throws UsageError when none does.
PartFilm RepairPart(PluginSession& session, const FieldInput& input, const FieldInput& analysis, const Part& part,
                    const Options& options, bool progress, int threads);

// The audio and subtitle streams of the input that go with the output: the
// whole run's, or the stretch cut shows; empty when the input is y4m, which
// has none.
std::optional<frameserver::StreamCopy> StreamsToCopy(const FieldInput& input, const std::optional<PartCut>& cut);

// For reports on a part: where the fields read lie in the input.
std::string DescribeRead(const Part& part);

}  // namespace cli

#endif
