// The plug-in's front door: registers the script functions, in their fixed
// order, and describes itself.
#include "host/create_functions.h"
#include "video_filter_interface.h"

namespace {
const char kSelfDescription[] = "Quorlish plugin";
}

MORVANE_PLUGIN_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("WriteBreaks", "c", Create_WriteBreaks, nullptr);
  env->AddFunction("Quorlish", "c", Create_Quorlish, nullptr);
  env->AddFunction("Show12Breaks", "cc", Create_Show12Breaks, nullptr);
  env->AddFunction("ExperimentalReversalAlpha", "cc", Create_Reverse12Breaks, nullptr);
  env->AddFunction("Test", "c", Create_Test, nullptr);
  return kSelfDescription;
}
