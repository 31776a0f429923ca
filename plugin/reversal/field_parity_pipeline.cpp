#include "reversal/field_parity_pipeline.h"

#include <algorithm>
#include <fstream>
#include <utility>

#include "host/create_functions.h"
#include "host/variant.h"
#include "models/twelve_break_model.h"
#include "reversal/morvane_filter.h"

namespace morvane {

FieldPicker::FieldPicker(PClip child, int32_t parity, IScriptEnvironment*)
    : GenericVideoFilter(std::move(child)), parity(parity) {
  // Every frame of this parity, the child's last one included: dropping it
  // (a count of (frames - parity) / 2) would leave the last film frame of an
  // odd-length field stream seen by this parity only through a sliver of
  // one blended field, and rebuilt from almost nothing.
  vi.num_frames = (vi.num_frames - parity + 1) / 2;
}

FieldPicker::~FieldPicker() = default;

PVideoFrame FieldPicker::GetFrame(int n, IScriptEnvironment* env) {
  // Wide arithmetic so a far-out n wraps instead of overflowing.
  return child->GetFrame(static_cast<int>(static_cast<uint32_t>(2 * int64_t{n} + parity)), env);
}

ParityReversal::ParityReversal(PClip child, BlendModel* model, int32_t parity, IScriptEnvironment* env)
    : GenericVideoFilter(std::move(child)),
      model(model),
      parity(parity),
      selector(parity),
      composition(model, &selector) {
  PClip picker = new FieldPicker(this->child, parity, env);
  reversal = new Morvane(std::move(picker), &composition, env);
  vi = reversal->GetVideoInfo();
}

ParityReversal::~ParityReversal() = default;

PVideoFrame ParityReversal::GetFrame(int n, IScriptEnvironment* env) { return reversal->GetFrame(n, env); }

WovenMorvane::WovenMorvane(PClip child, BlendModel* model, IScriptEnvironment* env)
    : GenericVideoFilter(std::move(child)) {
  build(model, env);
}

WovenMorvane::WovenMorvane(PClip child, std::unique_ptr<TwelveBreakModel> model, IScriptEnvironment* env)
    : GenericVideoFilter(std::move(child)), ownedModel(std::move(model)) {
  build(ownedModel.get(), env);
}

// Member order releases oddBranch, then evenBranch, then the owned model.
WovenMorvane::~WovenMorvane() = default;

void WovenMorvane::build(BlendModel* model, IScriptEnvironment* env) {
  evenBranch = new ParityReversal(child, model, 0, env);
  oddBranch = new ParityReversal(child, model, 1, env);
  vi = evenBranch->GetVideoInfo();
  if constexpr (kAlternateVariant) {
    vi.num_frames = child->GetVideoInfo().num_frames;
  } else {
    const int32_t even = evenBranch->GetVideoInfo().num_frames;
    const int32_t odd = oddBranch->GetVideoInfo().num_frames;
    vi.num_frames = 2 * std::min(even, odd) + (even > odd ? 1 : 0);
  }
}

PVideoFrame WovenMorvane::branchFrame(int n, IScriptEnvironment* env) {
  const PClip& branch = n % 2 == 0 ? evenBranch : oddBranch;
  return branch->GetFrame(n / 2, env);
}

PVideoFrame WovenMorvane::GetFrame(int n, IScriptEnvironment* env) {
  if constexpr (!kAlternateVariant) return branchFrame(n, env);
  PVideoFrame frame;
  try {
    frame = branchFrame(n, env);
  } catch (...) {
    env->ThrowError("Morvane: error in WovenMorvane::GetFrame.");
  }
  return frame;
}

namespace {

// The alternate variant's record of the even-parity model, written before
// the filter is built. A record that cannot be written must not pass for a
// finished one.
void writeDiagnostic(TwelveBreakModel* model, const PClip& clip, IScriptEnvironment* env) {
  static const char kCannotWrite[] = "ExperimentalReversalAlpha: cannot write test output.txt.";
  FieldSelector selector(0);
  const PClip picker = new FieldPicker(clip, 0, env);
  Composition composition(model, &selector);
  std::ofstream out("test output.txt", std::ios::out | std::ios::trunc);
  if (!out.is_open()) env->ThrowError(kCannotWrite);
  out << "int index =" << composition.weight(picker->GetVideoInfo().num_frames - 1, env).end << "\n";
  for (int32_t i = 0; i < 600; ++i) out << i << "\t" << composition.weight(i, env).first << "\n";
  out << "\n";
  out.close();
  if (out.fail()) env->ThrowError(kCannotWrite);
}

}  // namespace

}  // namespace morvane

AVSValue Create_Reverse12Breaks(AVSValue args, void*, IScriptEnvironment* env) {
  using morvane::TwelveBreakModel;
  using morvane::WovenMorvane;
  auto model = std::make_unique<TwelveBreakModel>(args[1].AsClip());
  if constexpr (!morvane::kAlternateVariant) {
    return new WovenMorvane(args[0].AsClip(), std::move(model), env);
  }
  morvane::writeDiagnostic(model.get(), args[0].AsClip(), env);
  PClip filter;
  try {
    filter = new WovenMorvane(args[0].AsClip(), std::move(model), env);
  } catch (...) {
    env->ThrowError("Morvane: error in Create_Reverse12Breaks.");
  }
  return filter;
}
