// Field streams made from a list of film-frame changes, for the blend-model
// tests. Film frame k has uniform luma 40 or 200 by the parity of k, so a
// field that mixes two frames lies exactly between its neighbours and a cut
// is a step of 160, far above the repeat threshold.
#ifndef TESTS_SUPPORT_MODELS_BREAK_CLIP_H
#define TESTS_SUPPORT_MODELS_BREAK_CLIP_H

#include <cstdint>
#include <utility>
#include <vector>

#include "video_filter_interface.h"

namespace test_support {

// A change at x means the film frame changes at time x in field units. Whole
// numbers are clean cuts; fractions must be quarters, so blends are exact in
// 8 bits. Changes must be increasing and at least one field apart.
class FilmChanges {
 public:
  explicit FilmChanges(std::vector<double> changes) : changes_(std::move(changes)) {}

  // 12 changes in every block (25c, 25c + 25]: cuts at 2, 23 and 25, blends
  // in between with shares of a quarter, a half and three quarters; the
  // 25/12 cadence of film rounded to quarter fields.
  static FilmChanges Cadence(int blocks);

  // The field as the film made it: the first film frame it shows and the
  // shares of that frame and the next (one share for an unmixed field).
  struct FieldShares {
    int first;
    std::vector<double> weights;
  };
  FieldShares fieldShares(int field) const;
  uint8_t fieldLuma(int field) const;
  // A clip of fields 0 .. fields-1, 8x4 pixels each.
  PClip clip(int fields) const;

  const std::vector<double>& changes() const { return changes_; }

 private:
  std::vector<double> changes_;
};

}  // namespace test_support

#endif
