/*
 * Keeps the functions that plug-ins register and serves their requests for frames, processor flags
 * and errors. AddFunction appends to one list, which FindFunction searches and RemoveFunctions
 * filters; frame requests go to the frame allocation helpers.
 */
#include "frameserver/environment.h"

#include <utility>

#include "frameserver/frames.h"

namespace frameserver {

long DetectCPUFlags() {
  // Stays 0 on processors other than x86, where neither flag applies.
  long flags = 0;
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("sse2")) flags |= CPUF_SSE2;
  if (__builtin_cpu_supports("avx2")) flags |= CPUF_AVX2;
#endif
  return flags;
}

Environment::Environment() : cpu_flags_(DetectCPUFlags()) {}

void Environment::AddFunction(const char* name, const char* params, ApplyFunc apply, void* user_data) {
  // Null names and parameter strings become empty ones. A name already present is added again, not
  // replaced.
  functions_.push_back({name ? name : "", params ? params : "", apply, user_data});
}

void Environment::ThrowError(const char* message) { throw AvisynthError(message ? message : ""); }

PVideoFrame Environment::NewVideoFrame(const VideoInfo& vi, int align) { return AllocateFrame(vi, align); }

bool Environment::MakeWritable(PVideoFrame* frame) {
  // A frame counts as shared when another handle holds it or another frame uses its buffer; a null
  // or empty handle is left alone.
  if (frame == nullptr || !*frame || (*frame)->IsWritable()) return false;
  *frame = CopyFrame(**frame);
  return true;
}

// The earliest registration of a name wins. The pointer refers into the list, so use it before
// functions are added or removed.
const RegisteredFunction* Environment::FindFunction(const std::string& name) const {
  for (const RegisteredFunction& f : functions_) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

void Environment::RemoveFunctions(const std::vector<RegisteredFunction>& functions) {
  std::vector<RegisteredFunction> kept;
  for (const RegisteredFunction& f : functions_) {
    bool dropped = false;
    for (const RegisteredFunction& gone : functions) {
      // Parameters are not compared, and a function of the same name with another callback or user
      // data stays.
      if (f.name == gone.name && f.apply == gone.apply && f.user_data == gone.user_data) dropped = true;
    }
    if (!dropped) kept.push_back(f);
  }
  functions_ = std::move(kept);
}

}  // namespace frameserver
