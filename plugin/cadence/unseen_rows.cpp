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
                                              int every, LoopThreads* loops) {
  const int width = std::min(a.width, b.width), height = std::min(a.height, b.height);
  if (width <= 0 || height <= 0 || region <= 0) return {};
  every = std::max(every, 1);
  const int columns = (width + region - 1) / region, rows = (height + region - 1) / region;
  std::vector<double> sum(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0.0), count(sum.size(), 0.0);
  // Region by region, each one's rows and columns in order: the same sums
  // on one thread or many.
  const int first = std::max(firstRow, 0), step = 2 * every;
  auto regionSums = [&](int32_t r) {
    const int rx = r % columns, ry = r / columns;
    const int x0 = rx * region, x1 = std::min(width, x0 + region), y1 = std::min(height, (ry + 1) * region);
    // The first of the rows first + k step at or past the region's top.
    const int top = ry * region;
    const int y0 = top <= first ? first : first + (top - first + step - 1) / step * step;
    for (int y = y0; y < y1; y += step) {
      for (int x = x0; x < x1; ++x) {
        const double d = static_cast<double>(a.at(x, y)) - b.at(x, y);
        sum[static_cast<size_t>(r)] += d * d;
        count[static_cast<size_t>(r)] += 1.0;
      }
    }
  };
  const int32_t regions = static_cast<int32_t>(sum.size());
  if (loops != nullptr) {
    loops->forEach(regions, regionSums);
  } else {
    for (int32_t r = 0; r < regions; ++r) regionSums(r);
  }
  // A region no such row reaches (a picture one row high) takes the
  // whole picture's mean.
  const double total = std::accumulate(sum.begin(), sum.end(), 0.0);
  const double pixels = std::accumulate(count.begin(), count.end(), 0.0);
  for (size_t r = 0; r < sum.size(); ++r) sum[r] = count[r] > 0.0 ? sum[r] / count[r] : (pixels > 0.0 ? total / pixels : 0.0);
  return sum;
}

std::vector<double> unseenRowsMotionShare(const motion::Image& moved, const motion::Image& woven, int unseenFirstRow,
                                          const std::vector<double>& carryMiss, int region, LoopThreads* loops) {
  const std::vector<double> apart =
      leanedOnTheWhole(regionalSquaredDifference(moved, woven, unseenFirstRow, region, 1, loops));
  std::vector<double> share(apart.size(), 0.0);
  if (carryMiss.size() != apart.size()) return share;
  const std::vector<double> miss = leanedOnTheWhole(carryMiss);
  const std::vector<double> seenApart =
      leanedOnTheWhole(regionalSquaredDifference(moved, woven, 1 - unseenFirstRow, region, 1, loops));
  for (size_t r = 0; r < share.size(); ++r) {
    if (!(apart[r] > 0.0)) continue;
    const double weighed = std::clamp(1.0 - miss[r] / apart[r], 0.0, 1.0);
    const double likeness = std::clamp((1.0 - seenApart[r] / apart[r]) / kUnlikeBand, 0.0, 1.0);
    share[r] = weighed * likeness;
  }
  return share;
}

}  // namespace morvane
