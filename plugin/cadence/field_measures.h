// What the cadence analysis measures of the analysis clip: for every field,
// the RMS luma distance to the field before (opposite parity) and to the one
// before that (same parity). Each field is fetched once, in order, so a
// compressed source decodes straight through.
#ifndef MORVANE_CADENCE_FIELD_MEASURES_H
#define MORVANE_CADENCE_FIELD_MEASURES_H

#include <cstdint>
#include <vector>

#include "video_filter_interface.h"

namespace morvane {

struct FieldMeasures {
  // step[a] = D(a - 1, a) and skip[a] = D(a - 2, a); not a number where the
  // earlier field lies before the clip.
  std::vector<double> step;
  std::vector<double> skip;

  int32_t fieldCount() const { return static_cast<int32_t>(step.size()); }
};

// The fetches are made on the calling thread, in order; with threads > 1 the
// distances are worked out on threads - 1 threads besides it, to the same
// doubles.
FieldMeasures measureFields(const PClip& clip, IScriptEnvironment* env, int threads = 1);

// Field a as a blend between fields a - 1 and a + 1 says where its break is:
// with b = D(a-1, a), c = D(a, a+1), d = D(a-1, a+1) and a = (1 - t)(a-1) +
// t(a+1), b^2 - c^2 = (2t - 1) * d^2 where the pictures hold no detail the
// bob loses, so the break lies at a + 1 - t. The distances carry biases the
// blend does not explain, re-estimated against a fitted cadence:
struct EstimateBiases {
  // Part of every distance that is not motion: noise and coding error of
  // two fields.
  double sameParityFloor = 0.0;
  // Part of b^2 - c^2 that is not motion, by the parity of field a: how
  // unlike the two parities look after bobbing, and interlaced coding's
  // different treatment of them.
  double parityGain[2] = {0.0, 0.0};
  // Whether the floor bobbing leaves between the parities of one film
  // frame, which a blend carries along with the motion, is solved for too
  // (field_measures.cpp), and scene cuts placed by the same-parity
  // distances. Only a fit against breaks knows the noise floor that tells
  // the two floors apart, and whether this geometry explains the clip
  // better than b^2 - c^2 alone.
  bool floorCarried = false;
};

struct BreakEstimate;

// One estimate per field (confidence 0 where the field says nothing: the
// clip's ends, no motion, or a position far outside the field).
std::vector<BreakEstimate> estimateBreaks(const FieldMeasures& measures, const EstimateBiases& biases);

// The biases that best explain the measures given where the breaks are, one
// set for the clip, in whichever geometry (floor carried or not) explains
// the distances of the fields that hold a break better: robust least
// squares over those fields, the floor carried taking the noise floor from
// the stillest same-parity distances. (Sets per stretch of 150 fields
// followed fades and black too closely and made phase jumps where there
// were none.)
EstimateBiases fitBiases(const FieldMeasures& measures, const std::vector<double>& breaks);

}  // namespace morvane

#endif
