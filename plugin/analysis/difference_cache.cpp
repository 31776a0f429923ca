/*
 * Measures the luma distance between two fields, remembers it, and derives the step, cosine and
 * blend position of a field from such distances. The three measures all go through
 * DifferenceCache::difference, which looks in a flat array for near pairs or a hash map for
 * others, and fetches frames only on a miss.
 */
#include "analysis/difference_cache.h"

#include <algorithm>
#include <utility>

namespace morvane {

DifferenceCache::DifferenceCache(PClip clip) : clip_(std::move(clip)), fields_(clip_->GetVideoInfo().num_frames) {}

// The pair (7, 9) is two apart and lives in nearby_[1][7].
double* DifferenceCache::nearbySlot(int32_t smaller, int32_t larger) {
  // Widened first, since the difference of two extreme int32 values would overflow.
  const int64_t apart = static_cast<int64_t>(larger) - smaller;
  if (smaller < 0 || larger >= fields_ || apart < 1 || apart > 2) return nullptr;
  std::vector<double>& row = nearby_[apart - 1];
  const size_t index = static_cast<size_t>(smaller);
  if (index >= row.size()) {
    // Grown by doubling, up to the clip's length, so a walk through the
    // clip reallocates a few dozen times, not once per field.
    const size_t grown = std::min(static_cast<size_t>(fields_), std::max(index + 1, row.size() * 2));
    row.resize(grown, kNotMeasured);
  }
  return &row[index];
}

double DifferenceCache::difference(int32_t i, int32_t j, IScriptEnvironment* env) {
  const int32_t smaller = std::min(i, j), larger = std::max(i, j);
  double* const slot = nearbySlot(smaller, larger);
  if (slot != nullptr) {
    // A stored NaN also counts as a hit, because it compares unequal to the marker.
    if (*slot != kNotMeasured) return *slot;
  } else {
    const auto found = others_.find(keyOf(smaller, larger));
    if (found != others_.end()) return found->second;
  }

  // The memo is written only after both fetches and the measurement, so an exception on the way
  // stores no value.
  const PVideoFrame first = clip_->GetFrame(i, env);
  const PVideoFrame second = clip_->GetFrame(j, env);
  const double value = lumaDistance(*first, *second, fastestDistanceKernel(env->GetCPUFlags()));
  if (slot != nullptr) {
    *slot = value;
  } else {
    others_.emplace(keyOf(smaller, larger), value);
  }
  ++size_;
  return value;
}

int32_t DifferenceCache::fieldCount() const { return clip_->GetVideoInfo().num_frames; }

double BlendGeometry::stepDifference(int32_t a, IScriptEnvironment* env) {
  return cache_.difference(a - 1, a, env);
}

// With b = 3, c = 4 and d = 7 this gives (16 + 9 - 49) / 24 = -1, a flat triangle.
double BlendGeometry::cosineAt(int32_t a, IScriptEnvironment* env) {
  const double b = cache_.difference(a - 1, a, env);
  const double c = cache_.difference(a, a + 1, env);
  const double d = cache_.difference(a - 1, a + 1, env);
  return (c * c + b * b - d * d) / (2 * c * b);
}

// With b = 3, c = 4 and d = 7 the inner quotient is 42 / 42 = 1, and the position is 3 / 7, about
// 0.43.
double BlendGeometry::blendPosition(int32_t a, IScriptEnvironment* env) {
  const double b = cache_.difference(a - 1, a, env);
  const double c = cache_.difference(a, a + 1, env);
  const double d = cache_.difference(a - 1, a + 1, env);
  return (b * ((d * d + b * b - c * c) / (2 * d * b))) / d;
}

}  // namespace morvane
