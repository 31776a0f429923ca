// A stand-in for the plug-in that lets a test catch the tool part-way
// through writing. ExperimentalReversalAlpha passes its first clip through;
// when MORVANE_TEST_STALL_DIR names a folder, the request for frame
// MORVANE_TEST_STALL_FRAME (default 0) first creates "stalled" there and
// waits until "resume" appears. Like the real plug-in, it replaces whatever
// its input raises with an error of its own.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "video_filter_interface.h"

namespace {

class Stall : public GenericVideoFilter {
 public:
  explicit Stall(PClip child) : GenericVideoFilter(std::move(child)) {
    const char* folder = std::getenv("MORVANE_TEST_STALL_DIR");
    const char* frame = std::getenv("MORVANE_TEST_STALL_FRAME");
    if (folder != nullptr) folder_ = folder;
    if (frame != nullptr) stall_frame_ = std::atoi(frame);
  }

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override {
    if (n == stall_frame_ && !folder_.empty()) Wait();
    try {
      return child->GetFrame(n, env);
    } catch (...) {
      env->ThrowError("Stall: error in GetFrame.");
    }
    return nullptr;  // not reached
  }

 private:
  void Wait() {
    std::ofstream(folder_ / "stalled").put('s');
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(folder_ / "resume") && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }

  std::filesystem::path folder_;
  int stall_frame_ = 0;
};

AVSValue CreateStall(AVSValue args, void*, IScriptEnvironment*) { return new Stall(args[0].AsClip()); }

}  // namespace

MORVANE_PLUGIN_EXPORT const char* AvisynthPluginInit2(IScriptEnvironment* env) {
  env->AddFunction("ExperimentalReversalAlpha", "cc", CreateStall, nullptr);
  return "Stalling test plugin";
}
