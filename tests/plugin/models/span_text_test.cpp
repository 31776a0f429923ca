/*
 * Checks the stream output of a WeightSpan: its half-open bounds, which the alternate variant
 * leaves out, then one [frame]=weight entry per frame, with a tab after each piece.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>
#include <string>

#include "host/variant.h"
#include "models/span_text.h"

namespace morvane {
namespace {

WeightSpan Span(int32_t first, int32_t end, std::vector<double> weights) {
  WeightSpan span(first, end);
  span.weights = std::move(weights);
  return span;
}

TEST(SpanTextTest, WritesBoundsAndEveryEntryWithDefaultDoubles) {
  struct Case {
    WeightSpan span;
    const char* main;
    const char* alternate;
  };
  // Default stream precision keeps six significant digits, so 0.123456789 is written as 0.123457;
  // an empty span leaves just its bounds, or nothing in the alternate variant.
  const Case cases[] = {
      {Span(0, 1, {1.0}), "[0,1)\t[0]=1\t", "[0]=1\t"},
      {Span(12, 14, {0.25, 0.75}), "[12,14)\t[12]=0.25\t[13]=0.75\t", "[12]=0.25\t[13]=0.75\t"},
      {Span(-2, 1, {0.123456789, -0.5, 0.0}), "[-2,1)\t[-2]=0.123457\t[-1]=-0.5\t[0]=0\t",
       "[-2]=0.123457\t[-1]=-0.5\t[0]=0\t"},
      {Span(5, 5, {}), "[5,5)\t", ""},
      {Span(7, 8, {1e-7}), "[7,8)\t[7]=1e-07\t", "[7]=1e-07\t"},
  };
  for (const Case& c : cases) {
    std::ostringstream out;
    out << c.span << "|";  // the stream comes back for chaining
    EXPECT_EQ(out.str(), std::string(kAlternateVariant ? c.alternate : c.main) + "|");
  }
}

TEST(SpanTextTest, ShortWeightListStopsAtTheFirstMissingEntry) {
  std::ostringstream out;
  EXPECT_THROW(out << Span(3, 6, {0.5, 0.25}), std::out_of_range);
  // Frame 5 has no weight; the entries for 3 and 4 are already in the stream when the exception
  // leaves the operator.
  EXPECT_EQ(out.str(), kAlternateVariant ? "[3]=0.5\t[4]=0.25\t" : "[3,6)\t[3]=0.5\t[4]=0.25\t");
}

}  // namespace
}  // namespace morvane
