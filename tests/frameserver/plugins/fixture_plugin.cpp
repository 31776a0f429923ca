// A small plug-in for the loader tests: three functions, one returning a
// clip, one an integer, and one that always fails through the host.
#include "video_filter_interface.h"

namespace {

class Passthrough : public GenericVideoFilter {
 public:
  explicit Passthrough(PClip child) : GenericVideoFilter(std::move(child)) {}
};

AVSValue CreatePassthrough(AVSValue args, void*, IScriptEnvironment*) { return new Passthrough(args[0].AsClip()); }

AVSValue CreateAnswer(AVSValue, void*, IScriptEnvironment*) { return 42; }

AVSValue CreateFailure(AVSValue, void*, IScriptEnvironment* env) {
  env->ThrowError("Failure: always fails.");
  return AVSValue();  // not reached
}

}  // namespace

MORVANE_PLUGIN_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("Passthrough", "c", CreatePassthrough, nullptr);
  env->AddFunction("Answer", "", CreateAnswer, nullptr);
  env->AddFunction("Failure", "c", CreateFailure, nullptr);
  return "Fixture plugin";
}
