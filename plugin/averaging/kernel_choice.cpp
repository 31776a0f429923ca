/*
 * Picks the routine that averages a plane, from the coefficients, the frame count and the CPU, and
 * dispatches to it. The choice rests on kernelAccepts, the one place where each kernel's limits
 * are tested, so a kernel that would not give the portable result is passed over. Running does not
 * test again: the kernel given to runPlaneKernel must already have been accepted for that job.
 */
#include <algorithm>

#include "averaging/average_plane.h"
#include "video_filter_interface.h"

namespace morvane {

namespace {

bool fitsWords(const int32_t* coefficients, int count) {
  return std::all_of(coefficients, coefficients + count, [](int32_t q) {
    return q >= kVectorMinCoefficient && q <= kVectorMaxCoefficient;
  });
}

// No lower bound is needed: even -2^31 splits into h = -32768 and l = 0. At the top, 2147450879 is
// 32767 * 65536 + 32767, and one more would need h = 32768.
bool fitsWideWords(const int32_t* coefficients, int count) {
  return std::all_of(coefficients, coefficients + count, [](int32_t q) { return q <= kWideMaxCoefficient; });
}

}  // namespace

const char* planeKernelName(PlaneKernel kernel) {
  switch (kernel) {
    case PlaneKernel::Portable: return "portable";
    case PlaneKernel::Sse2: return "sse2";
    case PlaneKernel::Sse2Wide: return "sse2wide";
    case PlaneKernel::Avx2: return "avx2";
    case PlaneKernel::Avx2Wide: return "avx2wide";
  }
  return "unknown";
}

bool kernelAccepts(PlaneKernel kernel, const int32_t* coefficients, int count) {
  if (kernel == PlaneKernel::Portable) return true;
  // Refusing counts below 1 here matters, because all_of is true for an empty range.
  if (count < 1 || count > kKernelMaxFrames) return false;
  switch (kernel) {
    case PlaneKernel::Sse2:
    case PlaneKernel::Avx2: return fitsWords(coefficients, count);
    case PlaneKernel::Sse2Wide:
    case PlaneKernel::Avx2Wide: return fitsWideWords(coefficients, count);
    case PlaneKernel::Portable: break;
  }
  return true;
}

bool processorHasAvx2() {
#if defined(__x86_64__) || defined(__i386__)
  // Also false where the system does not save the AVX registers.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
#else
  return false;
#endif
}

PlaneKernel fastestPlaneKernel(const int32_t* coefficients, int count, long hostCpuFlags, bool processorAvx2) {
  if ((hostCpuFlags & CPUF_SSE2) == 0) return PlaneKernel::Portable;
  // A host may set a bit of its own at AVX2's place, so the processor has the
  // last word.
  const bool avx2 = (hostCpuFlags & CPUF_AVX2) != 0 && processorAvx2;
  // The 16-bit kernel is tried first, as it does half the multiplications. Coefficients of 8192
  // take it, one of 40000 moves the whole set to the wide kernel, and one of 2147483647 or a count
  // of 300 leaves the portable one.
  for (PlaneKernel kernel : {avx2 ? PlaneKernel::Avx2 : PlaneKernel::Sse2,
                             avx2 ? PlaneKernel::Avx2Wide : PlaneKernel::Sse2Wide}) {
    if (kernelAccepts(kernel, coefficients, count)) return kernel;
  }
  return PlaneKernel::Portable;
}

PlaneKernel fastestPlaneKernel(const int32_t* coefficients, int count, long hostCpuFlags) {
  // The processor is asked once, on the first call, and the answer is kept for the life of the
  // process.
  static const bool processorAvx2 = processorHasAvx2();
  return fastestPlaneKernel(coefficients, count, hostCpuFlags, processorAvx2);
}

void runPlaneKernel(PlaneKernel kernel, const PlaneJob& job) {
  switch (kernel) {
    case PlaneKernel::Portable: averagePlane_c(job); return;
    case PlaneKernel::Sse2: averagePlane_sse2(job); return;
    case PlaneKernel::Sse2Wide: averagePlane_sse2wide(job); return;
    case PlaneKernel::Avx2: averagePlane_avx2(job); return;
    case PlaneKernel::Avx2Wide: averagePlane_avx2wide(job); return;
  }
}

}  // namespace morvane
