#include "analysis/difference_cache.h"

#include <algorithm>
#include <utility>

namespace morvane {

DifferenceCache::DifferenceCache(PClip clip) : clip_(std::move(clip)) {}

double DifferenceCache::difference(int32_t i, int32_t j, IScriptEnvironment* env) {
  const uint64_t key = keyOf(std::min(i, j), std::max(i, j));
  const auto found = memo_.find(key);
  if (found != memo_.end()) return found->second;

  const PVideoFrame first = clip_->GetFrame(i, env);
  const PVideoFrame second = clip_->GetFrame(j, env);
  const bool useSse2 = (env->GetCPUFlags() & CPUF_SSE2) != 0;
  const double value = lumaDistance(*first, *second, useSse2);
  memo_.emplace(key, value);
  return value;
}

int32_t DifferenceCache::fieldCount() const { return clip_->GetVideoInfo().num_frames; }

double BlendGeometry::stepDifference(int32_t a, IScriptEnvironment* env) {
  return cache_.difference(a - 1, a, env);
}

double BlendGeometry::cosineAt(int32_t a, IScriptEnvironment* env) {
  const double b = cache_.difference(a - 1, a, env);
  const double c = cache_.difference(a, a + 1, env);
  const double d = cache_.difference(a - 1, a + 1, env);
  return (c * c + b * b - d * d) / (2 * c * b);
}

double BlendGeometry::blendPosition(int32_t a, IScriptEnvironment* env) {
  const double b = cache_.difference(a - 1, a, env);
  const double c = cache_.difference(a, a + 1, env);
  const double d = cache_.difference(a - 1, a + 1, env);
  return (b * ((d * d + b * b - c * c) / (2 * d * b))) / d;
}

}  // namespace morvane
