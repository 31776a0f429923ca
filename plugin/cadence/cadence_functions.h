// The create functions of the cadence plug-in's script functions.
//
//   CadenceReversal(clip to repair, analysis clip [, period] [, threads])
//                                                 "cc[period]f[threads]i"
//   WriteCadence(analysis clip [, period] [, estimates] [, threads])
//                                                 "c[period]f[estimates]b[threads]i"
//
// period is in fields per film frame; left out or 0, the cadence chooses
// between 24 and 24000/1001 frames/s film. WriteCadence writes cadence.json,
// and with estimates true also "cadence estimates.json" (cadence_report.h).
// threads (left out: 1) is how many threads measure the analysis clip; the
// result is the same at every count.
#ifndef MORVANE_CADENCE_CADENCE_FUNCTIONS_H
#define MORVANE_CADENCE_CADENCE_FUNCTIONS_H

#include "video_filter_interface.h"

AVSValue Create_CadenceReversal(AVSValue args, void* user_data, IScriptEnvironment* env);
AVSValue Create_WriteCadence(AVSValue args, void* user_data, IScriptEnvironment* env);

#endif
