// Break positions of a block of fields. A break at x means the film frame
// changes at time x in field units: a whole number k is a clean cut before
// field k, k + f a change inside field k after the share f of its time.
#ifndef MORVANE_ANALYSIS_BREAK_CHOOSER_H
#define MORVANE_ANALYSIS_BREAK_CHOOSER_H

#include <cstdint>
#include <vector>

#include "analysis/difference_cache.h"
#include "video_filter_interface.h"

namespace morvane {

using BreakList = std::vector<double>;

// RMS luma step (8-bit code values) at or below which a field repeats the one
// before it.
constexpr double kRepeatThreshold = 2.9;
// Breaks in every 25-field block: 12 film frames per 25 fields.
constexpr int32_t kBreakCount = 12;
constexpr int32_t kBlockFields = 25;

// Classifies fields as blends of their neighbours, repeats of the field
// before, or neither, under one cosine threshold. Comparisons with a value
// that is not a number are false, and the polarity of each test matters.
class BreakClassifier {
 public:
  BreakClassifier(BlendGeometry& geometry, double cosineThreshold, double repeatThreshold)
      : geometry_(geometry), cosineThreshold_(cosineThreshold), repeatThreshold_(repeatThreshold) {}

  bool isBlend(int32_t a, IScriptEnvironment* env);
  bool isRepeat(int32_t a, IScriptEnvironment* env);
  // Zero or one break contributed by field a.
  BreakList breaksAt(int32_t a, IScriptEnvironment* env);
  // Breaks of fields first .. end-1, in field order; the last may lie at end.
  BreakList breaksIn(int32_t first, int32_t end, IScriptEnvironment* env);

 private:
  BlendGeometry& geometry_;
  double cosineThreshold_;
  double repeatThreshold_;
};

// Picks the cosine threshold, among 0 and the block's own cosines, that gives
// at least breakCount breaks with the fewest breaks, and returns the first
// breakCount breaks under it.
class BreakChooser {
 public:
  BreakChooser(BlendGeometry& geometry, double repeatThreshold, int32_t breakCount)
      : geometry_(geometry), repeatThreshold_(repeatThreshold), breakCount_(breakCount) {}

  BreakList choose(int32_t first, int32_t end, IScriptEnvironment* env) const;

  // The candidate thresholds in the order they are tried: 0, the cosines of
  // first .. end-1, and of end when end is inside the clip, sorted ascending
  // with those that are not a number last.
  std::vector<double> candidates(int32_t first, int32_t end, IScriptEnvironment* env) const;

 private:
  BlendGeometry& geometry_;
  double repeatThreshold_;
  int32_t breakCount_;
};

}  // namespace morvane

#endif
