// The model dump behind the script function Test: the twelve-break model's
// answer for the first fields of a clip, written to "test output.txt" in the
// current directory so a restorer can check what the reversal will invert.
#ifndef MORVANE_HOST_TEST_DUMP_H
#define MORVANE_HOST_TEST_DUMP_H

#include "video_filter_interface.h"

namespace morvane {

// One line per field, n, a tab and the text form of its span, then an empty
// line. The main variant dumps fields 0 .. 499; the alternate variant dumps
// 200 frames of the parity-0 fields (frame n is field 2n). The count does not
// depend on the clip's length. A file that cannot be created or written
// raises a host error; the file of a previous call is replaced.
void RunTestDump(PClip clip, IScriptEnvironment* env);

}  // namespace morvane

#endif
