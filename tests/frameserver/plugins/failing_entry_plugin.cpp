// A plug-in whose entry refuses to start after registering one function.
#include "video_filter_interface.h"

namespace {
AVSValue CreateNothing(AVSValue, void*, IScriptEnvironment*) { return 0; }
}  // namespace

MORVANE_PLUGIN_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("Nothing", "", CreateNothing, nullptr);
  env->ThrowError("needs a newer host");
  return nullptr;  // not reached
}
