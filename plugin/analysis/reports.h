// Whole-clip reports written into the current directory while a script loads.
#ifndef MORVANE_ANALYSIS_REPORTS_H
#define MORVANE_ANALYSIS_REPORTS_H

#include "video_filter_interface.h"

namespace morvane {

// "breaks.txt": for every whole 25-field block, its first field, the number of
// breaks chosen and one tab-led line per break.
void WriteBreaks(PClip clip, IScriptEnvironment* env);

// "blend log.txt": per field, its differences to the one and the two fields
// before. "quorlish.txt": one tab-terminated cell per field, 25 to a line,
// marking near-repeats ("<" before, ">" after) and clear blend positions.
void Quorlish(PClip clip, IScriptEnvironment* env);

}  // namespace morvane

#endif
