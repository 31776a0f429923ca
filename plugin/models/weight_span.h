// What one target frame is made of: source frames [first, end), each with a
// weight. The frame is the sum over i of weights[i - first] * source frame i.
// Weights are plain reals: not normalised, possibly zero or negative.
#ifndef MORVANE_MODELS_WEIGHT_SPAN_H
#define MORVANE_MODELS_WEIGHT_SPAN_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

struct WeightSpan {
  int32_t first = 0;
  int32_t end = 0;
  std::vector<double> weights;

  WeightSpan() = default;
  // end - first weights, all 0.0.
  WeightSpan(int32_t first, int32_t end)
      : first(first), end(end), weights(end > first ? static_cast<size_t>(end - first) : 0, 0.0) {}

  // Bounds-checked: throws std::out_of_range for a frame outside the list.
  double& weightOf(int32_t frame) { return weights.at(static_cast<size_t>(static_cast<int64_t>(frame) - first)); }
  double weightOf(int32_t frame) const {
    return weights.at(static_cast<size_t>(static_cast<int64_t>(frame) - first));
  }
};

}  // namespace morvane

#endif
