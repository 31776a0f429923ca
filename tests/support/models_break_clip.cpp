/*
 * Turns film-frame change times into uniform fields: fieldShares finds which frames a field shows,
 * fieldLuma mixes their levels by those shares, and clip collects the results.
 */
#include "support/models_break_clip.h"

#include <cmath>

#include "support/memory_clip.h"

namespace test_support {

namespace {
uint8_t filmLuma(int filmFrame) { return filmFrame % 2 == 0 ? 40 : 200; }
}  // namespace

FilmChanges FilmChanges::Cadence(int blocks) {
  static const double kBlock[] = {2.0, 4.25, 6.25, 8.25, 10.5, 12.5, 14.5, 16.75, 18.75, 20.75, 23.0, 25.0};
  std::vector<double> changes;
  for (int c = 0; c < blocks; ++c) {
    for (double x : kBlock) changes.push_back(25.0 * c + x);
  }
  return FilmChanges(changes);
}

FilmChanges::FieldShares FilmChanges::fieldShares(int field) const {
  int frame = 0;
  for (double x : changes_) {
    if (x <= field) {
      ++frame;
    } else if (x < field + 1) {
      // With changes at 2.0 and 4.25, field 4 has passed one change, so it gives first 1 and
      // weights 0.25 and 0.75.
      return {frame, {x - field, 1.0 - (x - field)}};
    } else {
      // Changes increase, so no later one can fall in this field.
      break;
    }
  }
  return {frame, {1.0}};
}

uint8_t FilmChanges::fieldLuma(int field) const {
  const FieldShares shares = fieldShares(field);
  double luma = 0.0;
  // For that field: 0.25 * 200 + 0.75 * 40 = 80.
  for (size_t i = 0; i < shares.weights.size(); ++i) luma += shares.weights[i] * filmLuma(shares.first + static_cast<int>(i));
  return static_cast<uint8_t>(std::lround(luma));
}

PClip FilmChanges::clip(int fields) const {
  std::vector<uint8_t> levels;
  for (int j = 0; j < fields; ++j) levels.push_back(fieldLuma(j));
  return LumaLevelClip(8, 4, levels);
}

}  // namespace test_support
