// The cadence plug-in's front door: the film-cadence repair and its report.
// It is loaded beside the main or alternate plug-in, whose five functions it
// leaves alone.
#include "cadence/cadence_functions.h"
#include "video_filter_interface.h"

namespace {
const char kSelfDescription[] = "Morvane cadence plugin";
}

MORVANE_PLUGIN_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("CadenceReversal", "cc[period]f[threads]i", Create_CadenceReversal, nullptr);
  env->AddFunction("WriteCadence", "c[period]f[estimates]b[threads]i", Create_WriteCadence, nullptr);
  return kSelfDescription;
}
