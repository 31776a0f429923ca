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

// The part options.part asks for in input; empty for a whole run.
std::optional<Part> PlanPartOf(const Options& options, const FieldInput& input);

// input with its fields (and their analysis) cut to what part reads.
FieldInput ReadPart(const FieldInput& input, const Part& part);

// film: the output made from the fields ReadPart kept, one output frame per
// frame. Keeps the frames that belong to the part, numbered as a whole run
// numbers them from the start of what was read.
PClip FilmOfPart(const PClip& film, const Part& part, const FieldInput& input, const Options& options);

// The audio and subtitle streams of the input that go with film (the whole
// run's, or part's); empty when the input is y4m, which has none.
std::optional<frameserver::StreamCopy> StreamsToCopy(const FieldInput& input, const std::optional<Part>& part,
                                                    const VideoInfo& film);

// For reports on a part: where the fields read lie in the input.
std::string DescribeRead(const Part& part);

}  // namespace cli

#endif
