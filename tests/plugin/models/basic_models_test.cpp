/*
 * Checks the field selector and the composition of two blend models, using scripted models so that
 * each expected span can be worked out by hand. A composition asks its inner model about frame n,
 * asks the outer model about the frames of the span it gets back, and adds up the outer weights
 * scaled by the inner ones. Where the builds differ, in rates, query order and the error that
 * reaches the caller, the expectations branch on kAlternateVariant.
 */
#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "frameserver/environment.h"
#include "host/variant.h"
#include "models/composition.h"
#include "models/field_selector.h"

namespace morvane {
namespace {

WeightSpan Span(int32_t first, std::vector<double> weights) {
  // The end comes from the number of weights, so it must be computed before the list is moved
  // away: Span(3, {0.25, 0.75}) covers frames 3 and 4 and ends at 5.
  WeightSpan span(first, first + static_cast<int32_t>(weights.size()));
  span.weights = std::move(weights);
  return span;
}

// Answers from a table and records every query, so the order in which a
// composition asks shows.
class ScriptedModel : public BlendModel {
 public:
  explicit ScriptedModel(std::map<int32_t, WeightSpan> answers, double modelRate = 1.0)
      : answers_(std::move(answers)) {
    rate = modelRate;
  }
  WeightSpan weight(int32_t n, IScriptEnvironment*) override {
    queries.push_back(n);
    // A frame without a scripted answer makes at() throw std::out_of_range, so a stray query fails
    // the test instead of yielding an empty span.
    return answers_.at(n);
  }
  std::vector<int32_t> queries;

 private:
  std::map<int32_t, WeightSpan> answers_;
};

class ThrowingModel : public BlendModel {
 public:
  WeightSpan weight(int32_t, IScriptEnvironment*) override { throw AvisynthError("Model failed."); }
};

TEST(FieldSelectorTest, PicksFieldTwoNPlusParity) {
  struct Case {
    int32_t parity, n, field;
  };
  // Negative n follows the same formula: parity 1 with n = -1 gives 2 * -1 + 1 = -1.
  const Case cases[] = {{0, 0, 0}, {0, 5, 10}, {1, 5, 11}, {1, -1, -1}, {0, -3, -6}};
  frameserver::Environment env;
  for (const Case& c : cases) {
    FieldSelector selector(c.parity);
    const WeightSpan span = selector.weight(c.n, &env);
    EXPECT_EQ(span.first, c.field) << "parity " << c.parity << " n " << c.n;
    EXPECT_EQ(span.end, c.field + 1);
    EXPECT_EQ(span.weights, std::vector<double>{1.0});
  }
}

TEST(ModelRateTest, SelectorAndCompositionRates) {
  FieldSelector selector(1);
  // No answers are scripted because only the rates are read; 25/12 halved by the selector gives
  // the 1.0416666666666667 below.
  ScriptedModel film({}, 25.0 / 12.0);
  Composition composition(&film, &selector);
  if constexpr (kAlternateVariant) {
    EXPECT_EQ(selector.rate, 1.0);
  } else {
    EXPECT_EQ(selector.rate, 0.5);
    EXPECT_EQ(composition.rate, 1.0416666666666667);
  }
  EXPECT_EQ(composition.rate, film.rate * selector.rate);
}

TEST(CompositionTest, OverSelectorGivesOuterSpanBitForBit) {
  // Weights that a multiply-add by anything but 0.0 + 1.0 * w would change.
  ScriptedModel outer({{6, Span(2, {0.1, 0.7000000000000001, 0.2})}, {7, Span(3, {1.0 / 3.0, 2.0 / 3.0})}});
  frameserver::Environment env;
  for (int32_t parity : {0, 1}) {
    FieldSelector selector(parity);
    Composition composition(&outer, &selector);
    // For n = 3 the selector names field 6 or 7, so the outer model's own answer for that field is
    // the reference.
    const WeightSpan expected = outer.weight(6 + parity, &env);
    const WeightSpan got = composition.weight(3, &env);
    EXPECT_EQ(got.first, expected.first);
    EXPECT_EQ(got.end, expected.end);
    EXPECT_EQ(got.weights, expected.weights);
  }
}

// Frame 8 is reached through both intermediate frames: 0.25 * 0.5 + 0.75 * 1.0 = 0.875, while
// frame 7 gets only 0.25 * 0.5 = 0.125.
TEST(CompositionTest, OverlappingIntermediateSpansAddUp) {
  ScriptedModel inner({{0, Span(3, {0.25, 0.75})}});
  ScriptedModel outer({{3, Span(7, {0.5, 0.5})}, {4, Span(8, {1.0})}});
  Composition composition(&outer, &inner);
  frameserver::Environment env;
  const WeightSpan got = composition.weight(0, &env);
  EXPECT_EQ(got.first, 7);
  EXPECT_EQ(got.end, 9);
  EXPECT_EQ(got.weights, (std::vector<double>{0.125, 0.875}));
}

TEST(CompositionTest, UnreachedSourceFramesKeepZeroAndQueriesFollowTheVariantOrder) {
  ScriptedModel inner({{2, Span(3, {0.5, 0.25, 0.25})}});
  ScriptedModel outer({{3, Span(7, {1.0})}, {4, Span(10, {1.0})}, {5, Span(11, {0.5, 0.5})}});
  Composition composition(&outer, &inner);
  frameserver::Environment env;
  const WeightSpan got = composition.weight(2, &env);
  EXPECT_EQ(got.first, 7);
  EXPECT_EQ(got.end, 13);
  // Frames 8 and 9 lie between the outer spans 7..8 and 10..11, so they stay in the result with
  // weight 0; frames 11 and 12 each get 0.25 * 0.5.
  EXPECT_EQ(got.weights, (std::vector<double>{0.5, 0.0, 0.0, 0.25, 0.125, 0.125}));

  EXPECT_EQ(inner.queries, std::vector<int32_t>{2});
  // The outer model is first asked about the two ends of the inner span, in an order that depends
  // on the variant, and then about each frame from 3 to 5, so the ends are queried twice.
  const std::vector<int32_t> bounds = kAlternateVariant ? std::vector<int32_t>{5, 3} : std::vector<int32_t>{3, 5};
  std::vector<int32_t> expected = bounds;
  expected.insert(expected.end(), {3, 4, 5});
  EXPECT_EQ(outer.queries, expected);
}

// Takes the end separately, so a span can claim more frames than it has weights.
WeightSpan ShortSpan(int32_t first, int32_t end, std::vector<double> weights) {
  WeightSpan span(first, end);
  span.weights = std::move(weights);
  return span;
}

// Spans that do not move forward, or that hold fewer weights than frames,
// would index outside a list; the bounds checks must catch every such case.
TEST(CompositionTest, OutOfRangeIndicesAreRefused) {
  struct Case {
    const char* what;
    WeightSpan inner;
    std::map<int32_t, WeightSpan> outer;
  };
  // In the second case the first and last spans set the range 7 to 10, so the middle span's frame
  // 6 would land at index -1. Script an answer for every inner frame in new cases: a missing one
  // throws std::out_of_range too and would hide what is being tested.
  const Case cases[] = {
      {"last span ends before an earlier one", Span(3, {0.25, 0.75}), {{3, Span(7, {0.5, 0.5})}, {4, Span(5, {1.0})}}},
      {"middle span starts before the first",
       Span(3, {0.25, 0.5, 0.25}),
       {{3, Span(7, {1.0})}, {4, Span(6, {1.0})}, {5, Span(9, {1.0})}}},
      {"outer span short of weights", Span(3, {0.25, 0.75}), {{3, Span(7, {1.0})}, {4, ShortSpan(8, 10, {1.0})}}},
      {"inner span short of weights", ShortSpan(3, 5, {0.25}), {{3, Span(7, {1.0})}, {4, Span(8, {1.0})}}},
  };
  frameserver::Environment env;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedModel inner({{0, c.inner}});
    ScriptedModel outer(c.outer);
    Composition composition(&outer, &inner);
    if constexpr (kAlternateVariant) {
      try {
        composition.weight(0, &env);
        ADD_FAILURE() << "no error";
      } catch (const AvisynthError& e) {
        EXPECT_STREQ(e.msg, "Morvane: error in Composition::weight.");
      }
    } else {
      EXPECT_THROW(composition.weight(0, &env), std::out_of_range);
    }
  }
}

TEST(CompositionTest, ModelErrorsPropagateOrAreReplacedByVariant) {
  ThrowingModel failing;
  // Its single answer points frame 0 at frame 0, so as the inner model it leads the composition on
  // to the failing outer one.
  ScriptedModel fine({{0, Span(0, {1.0})}});
  frameserver::Environment env;
  Composition failingInner(&fine, &failing);
  Composition failingOuter(&failing, &fine);
  for (Composition* composition : {&failingInner, &failingOuter}) {
    try {
      composition->weight(0, &env);
      ADD_FAILURE() << "no error";
    } catch (const AvisynthError& e) {
      EXPECT_STREQ(e.msg, kAlternateVariant ? "Morvane: error in Composition::weight." : "Model failed.");
    }
  }
}

}  // namespace
}  // namespace morvane
