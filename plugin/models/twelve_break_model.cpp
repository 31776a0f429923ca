#include "models/twelve_break_model.h"

#include <utility>

#include "host/variant.h"

namespace morvane {

namespace {
constexpr int32_t kFilmFramesPerBlock = 12;
// Fields per film frame; the alternate variant counts every model at rate 1.
constexpr double kTwelveBreakRate = kAlternateVariant ? 1.0 : 25.0 / 12.0;

WeightSpan singleFrame(int32_t filmFrame) {
  WeightSpan span(filmFrame, filmFrame + 1);
  span.weights[0] = 1.0;
  return span;
}
}  // namespace

TwelveBreakModel::TwelveBreakModel(PClip analysisClip, bool memoiseBlocks)
    : differences_(std::move(analysisClip)),
      geometry_(differences_),
      blockCount_(differences_.fieldCount() / kBlockFields),
      memoiseBlocks_(memoiseBlocks) {
  rate = kTwelveBreakRate;
}

TwelveBreakModel::~TwelveBreakModel() = default;

const BreakList& TwelveBreakModel::breaksOfBlock(int32_t block, IScriptEnvironment* env) {
  if (memoiseBlocks_) {
    const auto known = chosenBreaks_.find(block);
    if (known != chosenBreaks_.end()) return known->second;
  }
  const int32_t first = kBlockFields * block;
  // A failed fetch propagates before anything is kept, so the next call for
  // the block chooses afresh, as an unmemoised model would.
  BreakList breaks = BreakChooser(geometry_, kRepeatThreshold, kBreakCount).choose(first, first + kBlockFields, env);
  if (!memoiseBlocks_) {
    freshBreaks_ = std::move(breaks);
    return freshBreaks_;
  }
  return chosenBreaks_.emplace(block, std::move(breaks)).first->second;
}

WeightSpan TwelveBreakModel::weight(int32_t n, IScriptEnvironment* env) {
  const int32_t block = n / kBlockFields;
  if (block >= blockCount_) {
    return singleFrame((n - kBlockFields * blockCount_) / 2 + kFilmFramesPerBlock * blockCount_);
  }
  return walkBreaks(breaksOfBlock(block, env), n, kFilmFramesPerBlock * block);
}

WeightSpan TwelveBreakModel::walkBreaks(const BreakList& breaks, int32_t n, int32_t firstFilmFrame) {
  int32_t filmFrame = firstFilmFrame;
  const double fieldStart = static_cast<double>(n);
  for (const double x : breaks) {
    if (fieldStart >= x) {
      ++filmFrame;
      continue;
    }
    // The break lies after the start of field n; it is inside the field when
    // it comes before the next field's start. Compared as doubles, since a
    // break that is not a number has no integer value: it fails this test
    // too and ends the walk.
    if (x < fieldStart + 1.0) {
      const double before = x - fieldStart;
      WeightSpan span(filmFrame, filmFrame + 2);
      span.weights[0] = before;
      span.weights[1] = 1.0 - before;
      return span;
    }
    break;
  }
  return singleFrame(filmFrame);
}

}  // namespace morvane
