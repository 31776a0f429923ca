#include "averaging/average_plane.h"

#if defined(__SSE2__)
#include "averaging/x86/average_plane_x86.h"
#endif

namespace morvane {

#if defined(__SSE2__)

// Coefficients beyond a kernel's range go by the portable kernel, so a
// kernel called outside its limits still writes the right bytes.
void averagePlane_sse2(const PlaneJob& job) {
  if (nothingToDo(job)) return;
  if (!kernelAccepts(PlaneKernel::Sse2, job.coefficients, job.count)) return averagePlane_c(job);
  averagePlane128<NarrowTables128>(job);
}

void averagePlane_sse2wide(const PlaneJob& job) {
  if (nothingToDo(job)) return;
  if (!kernelAccepts(PlaneKernel::Sse2Wide, job.coefficients, job.count)) return averagePlane_c(job);
  averagePlane128<WideTables128>(job);
}

#else

void averagePlane_sse2(const PlaneJob& job) { averagePlane_c(job); }
void averagePlane_sse2wide(const PlaneJob& job) { averagePlane_c(job); }

#endif

}  // namespace morvane
