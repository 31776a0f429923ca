#include "cadence/cadence_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "cadence/cadence_report.h"

namespace {

using morvane::CadenceModel;
using morvane::CadenceSegment;
using morvane::WeightSpan;

double Sum(const WeightSpan& s) {
  double total = 0.0;
  for (double w : s.weights) total += w;
  return total;
}

TEST(CadenceModel, FieldsShowTheFilmFramesTheyOverlapByTheOverlap) {
  // Breaks at 0.5, 2.5, 4.5, 6.5 in 8 fields: five film frames.
  const CadenceModel model({{0, 8, 2.0, 0.5, 1.0}});
  EXPECT_EQ(model.filmFrameCount(), 5);
  struct Row {
    int field, first, end;
    std::vector<double> weights;
  };
  const Row rows[] = {
      {0, 0, 2, {0.5, 0.5}}, {1, 1, 2, {1.0}}, {2, 1, 3, {0.5, 0.5}}, {7, 4, 5, {1.0}},
      {-3, 0, 2, {0.5, 0.5}},  // before the clip: its first field
      {99, 4, 5, {1.0}},       // after it: its last
  };
  for (const Row& r : rows) {
    const WeightSpan s = model.weightOfField(r.field);
    EXPECT_EQ(s.first, r.first) << "field " << r.field;
    EXPECT_EQ(s.end, r.end) << "field " << r.field;
    ASSERT_EQ(s.weights.size(), r.weights.size()) << "field " << r.field;
    for (size_t i = 0; i < s.weights.size(); ++i) EXPECT_DOUBLE_EQ(s.weights[i], r.weights[i]) << "field " << r.field;
  }
}

TEST(CadenceModel, SpansMoveForwardSumToOneAndCoverEveryFilmFrame) {
  const CadenceModel model({{0, 301, morvane::kPeriod24, 0.37, 1.0}, {301, 600, morvane::kPeriod24, 0.5, 1.0}});
  int lastFirst = 0, lastEnd = 0;
  std::vector<bool> seen(static_cast<size_t>(model.filmFrameCount()), false);
  for (int n = 0; n < 600; ++n) {
    const WeightSpan s = model.weightOfField(n);
    ASSERT_GE(s.end - s.first, 1);
    EXPECT_GE(s.first, lastFirst);
    EXPECT_GE(s.end, lastEnd);
    EXPECT_NEAR(Sum(s), 1.0, 1e-12);
    for (int f = s.first; f < s.end; ++f) seen[static_cast<size_t>(f)] = true;
    lastFirst = s.first;
    lastEnd = s.end;
  }
  EXPECT_EQ(lastEnd, model.filmFrameCount());
  for (size_t f = 0; f < seen.size(); ++f) EXPECT_TRUE(seen[f]) << "film frame " << f;
  // The cut at 301 is a break of its own.
  EXPECT_EQ(model.filmFrameCount(), static_cast<int>(model.breaks().size()) + 1);
  EXPECT_EQ(model.weightOfField(301).weights.size(), 1u);
}

TEST(CadenceReport, CarriesSegmentsAndBreaksAsReadableDoubles) {
  const CadenceModel model({{0, 5, 2.0, 0.25, 0.75}, {5, 9, 2.0, 1.5, 1.0}});
  EXPECT_EQ(morvane::cadenceJson(model),
            "{\"segments\": [{\"first_field\": 0, \"end_field\": 5, \"period\": 2, \"phase\": 0.25, "
            "\"confidence\": 0.75}, {\"first_field\": 5, \"end_field\": 9, \"period\": 2, \"phase\": 1.5, "
            "\"confidence\": 1}], \"breaks\": [0.25, 2.25, 4.25, 5, 5.5, 7.5]}\n");
  const CadenceModel odd({{0, 600, morvane::kPeriod24, 0.1, 1.0}});
  const std::string text = morvane::cadenceJson(odd);
  EXPECT_NE(text.find("\"period\": 2.0833333333333335"), std::string::npos) << text.substr(0, 120);
}

}  // namespace
