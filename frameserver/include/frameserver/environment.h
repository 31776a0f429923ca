// The script environment this frame server hands to plug-ins.
#ifndef FRAMESERVER_ENVIRONMENT_H
#define FRAMESERVER_ENVIRONMENT_H

#include <string>
#include <vector>

#include "video_filter_interface.h"

namespace frameserver {

struct RegisteredFunction {
  std::string name;
  std::string params;
  IScriptEnvironment::ApplyFunc apply = nullptr;
  void* user_data = nullptr;
};

// What the processor offers (CPUF_SSE2, CPUF_AVX2), read once.
long DetectCPUFlags();

// Frames may be made, copied and freed from several threads at once
// (NewVideoFrame, MakeWritable, ThrowError, GetCPUFlags); functions are
// registered and SIMD hidden before any clip is served.
class Environment : public IScriptEnvironment {
 public:
  Environment();

  long GetCPUFlags() override { return hide_simd_ ? 0 : cpu_flags_; }
  void AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) override;
  [[noreturn]] void ThrowError(const char* message) override;
  PVideoFrame NewVideoFrame(const VideoInfo& vi, int align = 32) override;
  bool MakeWritable(PVideoFrame* frame) override;

  // With SIMD hidden the environment reports no vector features, so plug-ins
  // take their portable paths.
  void SetHideSimd(bool hide) { hide_simd_ = hide; }
  bool HidesSimd() const { return hide_simd_; }

  // Registered functions in registration order.
  const std::vector<RegisteredFunction>& Functions() const { return functions_; }
  const RegisteredFunction* FindFunction(const std::string& name) const;
  void ClearFunctions() { functions_.clear(); }
  // Drops the entries of a plug-in being unloaded (same name and apply
  // function), so the table never points into a closed library.
  void RemoveFunctions(const std::vector<RegisteredFunction>& functions);

 private:
  long cpu_flags_;
  bool hide_simd_ = false;
  std::vector<RegisteredFunction> functions_;
};

}  // namespace frameserver

#endif
