#include "cadence/picture_distances.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace morvane {
namespace {

// The share of the squared distances taken as still: the same share the
// break estimates' bias fit takes for its noise floor.
constexpr double kStillQuantile = 0.02;

}  // namespace

double sameParityNoiseFloor(const std::vector<double>& sameParity) {
  std::vector<double> still;
  still.reserve(sameParity.size());
  for (double d : sameParity) {
    if (std::isfinite(d)) still.push_back(d * d);
  }
  if (still.empty()) return 0.0;
  const size_t at = static_cast<size_t>(kStillQuantile * static_cast<double>(still.size() - 1));
  std::nth_element(still.begin(), still.begin() + static_cast<std::ptrdiff_t>(at), still.end());
  return still[at];
}

std::vector<double> withoutNoiseFloor(const std::vector<double>& sameParity, double floor) {
  std::vector<double> out(sameParity);
  for (double& d : out) {
    if (std::isfinite(d)) d = std::sqrt(std::max(0.0, d * d - floor));
  }
  return out;
}

}  // namespace morvane
