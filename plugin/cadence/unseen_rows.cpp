#include "cadence/unseen_rows.h"

#include <algorithm>
#include <cstddef>
#include <numeric>

namespace morvane {
namespace {

// The motion's picture misses the weave's seen rows by the weave's own
// error and its own, and its unseen rows by the weave's interpolation and
// its own. Where the first comes within this share of the second, the
// motion's picture is no picture of this frame there, whatever the carry
// onto the nearer reference showed (a carry across a join, over the film
// frames an edit removed, the nearer reference's own carry never crosses):
// its share fades out.
constexpr double kUnlikeBand = 0.2;

// Each region's value halfway to the mean of all.
std::vector<double> leanedOnTheWhole(std::vector<double> values) {
  if (values.empty()) return values;
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
  for (double& v : values) v = 0.5 * (v + mean);
  return values;
}

}  // namespace

std::vector<double> regionalSquaredDifference(const motion::Image& a, const motion::Image& b, int firstRow, int region,
                                              int every) {
  const int width = std::min(a.width, b.width), height = std::min(a.height, b.height);
  if (width <= 0 || height <= 0 || region <= 0) return {};
  every = std::max(every, 1);
  const int columns = (width + region - 1) / region, rows = (height + region - 1) / region;
  std::vector<double> sum(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0.0), count(sum.size(), 0.0);
  for (int y = std::max(firstRow, 0); y < height; y += 2 * every) {
    for (int x = 0; x < width; ++x) {
      const size_t r = static_cast<size_t>(y / region) * static_cast<size_t>(columns) + static_cast<size_t>(x / region);
      const double d = static_cast<double>(a.at(x, y)) - b.at(x, y);
      sum[r] += d * d;
      count[r] += 1.0;
    }
  }
  // A region no such row reaches (a picture one row high) takes the
  // whole picture's mean.
  const double total = std::accumulate(sum.begin(), sum.end(), 0.0);
  const double pixels = std::accumulate(count.begin(), count.end(), 0.0);
  for (size_t r = 0; r < sum.size(); ++r) sum[r] = count[r] > 0.0 ? sum[r] / count[r] : (pixels > 0.0 ? total / pixels : 0.0);
  return sum;
}

std::vector<double> unseenRowsMotionShare(const motion::Image& moved, const motion::Image& woven, int unseenFirstRow,
                                          const std::vector<double>& carryMiss, int region) {
  const std::vector<double> apart = leanedOnTheWhole(regionalSquaredDifference(moved, woven, unseenFirstRow, region));
  std::vector<double> share(apart.size(), 0.0);
  if (carryMiss.size() != apart.size()) return share;
  const std::vector<double> miss = leanedOnTheWhole(carryMiss);
  const std::vector<double> seenApart =
      leanedOnTheWhole(regionalSquaredDifference(moved, woven, 1 - unseenFirstRow, region));
  for (size_t r = 0; r < share.size(); ++r) {
    if (!(apart[r] > 0.0)) continue;
    const double weighed = std::clamp(1.0 - miss[r] / apart[r], 0.0, 1.0);
    const double likeness = std::clamp((1.0 - seenApart[r] / apart[r]) / kUnlikeBand, 0.0, 1.0);
    share[r] = weighed * likeness;
  }
  return share;
}

}  // namespace morvane
