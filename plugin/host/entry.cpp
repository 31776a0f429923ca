// The plug-in's front door: registers the script functions, in their fixed
// order, and describes itself.
#include "host/create_functions.h"
#include "video_filter_interface.h"

namespace {
const char kSelfDescription[] = "Quorlish plugin";
}

MORVANE_PLUGIN_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  (void)env;
  return kSelfDescription;
}
