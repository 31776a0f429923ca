#include "analysis/show12breaks.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "analysis/break_chooser.h"
#include "host/create_functions.h"

namespace morvane {

namespace {

// The frame a break lies in, or false for a break that lies in none: one that
// is not a number or whose field number would not fit an int cannot be
// converted, and is not drawn.
bool fieldOfBreak(double x, int32_t* field) {
  const double whole = std::trunc(x);
  if (!std::isfinite(whole)) return false;
  if (whole < static_cast<double>(std::numeric_limits<int32_t>::min()) ||
      whole > static_cast<double>(std::numeric_limits<int32_t>::max())) {
    return false;
  }
  *field = static_cast<int32_t>(whole);
  return true;
}

}  // namespace

Show12Breaks::Show12Breaks(PClip analysed, PClip shown, IScriptEnvironment* /*env*/)
    : GenericVideoFilter(std::move(shown)), differences(std::move(analysed)), geometry(differences) {
  vi.num_frames = (differences.fieldCount() / kBlockFields) * kBlockFields;
}

PVideoFrame Show12Breaks::GetFrame(int n, IScriptEnvironment* env) {
  if (!vi.IsYV12()) env->ThrowError("Show12Breaks requires YV12.");

  PVideoFrame frame = child->GetFrame(n, env);
  env->MakeWritable(&frame);
  const int32_t rowSize = frame->GetRowSize();
  const int32_t height = frame->GetHeight();
  const ptrdiff_t pitch = frame->GetPitch();
  uint8_t* luma = frame->GetWritePtr();

  const int32_t first = (n / kBlockFields) * kBlockFields;
  const BreakChooser chooser(geometry, kRepeatThreshold, kBreakCount);
  for (const double x : chooser.choose(first, first + kBlockFields, env)) {
    int32_t field = 0;
    if (!fieldOfBreak(x, &field) || field != n) continue;
    const double column = std::trunc((x - field) * rowSize);
    // A break within frame n has a fraction in [0, 1); the range test only
    // keeps rounding from ever reaching past the row.
    if (!(column >= 0.0 && column < rowSize)) continue;
    const ptrdiff_t c = static_cast<ptrdiff_t>(column);
    for (int32_t row = 0; row < height; ++row) luma[row * pitch + c] = 255;
  }
  return frame;
}

}  // namespace morvane

AVSValue Create_Show12Breaks(AVSValue args, void* /*user_data*/, IScriptEnvironment* env) {
  return new morvane::Show12Breaks(args[0].AsClip(), args[1].AsClip(), env);
}
