// The same-parity distances as the picture alone would give them.
//
// Two fields of one parity differ by their motion and by the noise (or
// coding error) of both, which adds in quadrature: D^2 = M^2 + f. The edit
// joins and scene cuts are told by how far a distance rises against its
// local level, and in a still or slow stretch f can be most of that level:
// under noise of sigma 5 a join that rises ten levels above a slow pan's
// motion rises a third of a level above motion and noise together, and a
// scene cut looks like a join. Taking f off makes those rises the picture's
// own, whatever the noise.
#ifndef MORVANE_CADENCE_PICTURE_DISTANCES_H
#define MORVANE_CADENCE_PICTURE_DISTANCES_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

// The part of every squared same-parity distance that is not motion: the
// low end of the clip's squared distances, where nothing moves (holds,
// black, still shots). 0 for a clip with no distances.
double sameParityNoiseFloor(const std::vector<double>& sameParity);

// sqrt(max(0, D^2 - floor)) for each distance D; not-a-number stays so.
std::vector<double> withoutNoiseFloor(const std::vector<double>& sameParity, double floor);

// Whether distance i exists: inside the clip, and measured (the first
// fields of a clip have no field two before them).
inline bool isMeasured(const std::vector<double>& distances, int64_t i) {
  return i >= 0 && i < static_cast<int64_t>(distances.size()) && std::isfinite(distances[static_cast<size_t>(i)]);
}

}  // namespace morvane

#endif
