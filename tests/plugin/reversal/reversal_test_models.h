// Blend models for the reversal tests: fixed tables of spans.
#ifndef TESTS_PLUGIN_REVERSAL_REVERSAL_TEST_MODELS_H
#define TESTS_PLUGIN_REVERSAL_REVERSAL_TEST_MODELS_H

#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "models/blend_model.h"

namespace reversal_test {

struct Share {
  int32_t frame;
  double weight;
};

// Target frame n is spans[n]; spans are written as the frames they mix,
// which must be consecutive. A query outside the table throws, or, with
// failFrom set, any query at or beyond failFrom does.
class TableModel : public morvane::BlendModel {
 public:
  explicit TableModel(const std::vector<std::vector<Share>>& table, double modelRate = 1.0) {
    rate = modelRate;
    for (const auto& shares : table) {
      morvane::WeightSpan span(shares.front().frame, shares.back().frame + 1);
      for (const Share& share : shares) span.weightOf(share.frame) = share.weight;
      spans_.push_back(std::move(span));
    }
  }

  morvane::WeightSpan weight(int32_t n, IScriptEnvironment*) override {
    ++queries;
    if (n >= failFrom || n < 0 || n >= static_cast<int32_t>(spans_.size())) {
      throw std::out_of_range("TableModel: no span for this frame");
    }
    return spans_[static_cast<size_t>(n)];
  }

  int32_t failFrom = INT32_MAX;
  int queries = 0;

 private:
  std::vector<morvane::WeightSpan> spans_;
};

}  // namespace reversal_test

#endif
