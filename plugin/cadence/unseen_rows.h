// The rows of a frame that one parity's fields show and the other's do not:
// how much of the motion's picture those unseen rows take.
//
// On them the weave can only lend rows solved from the other parity's
// fields, which miss the frame's fine vertical detail; the motion's picture,
// carried from frames nearby, misses by its own error. The two pictures
// differ there by both errors, so weighing them by the inverse of their
// errors gives the motion's picture 1 less the ratio of its own error to
// that difference. Its own error cannot be read off the frame: the weave's
// seen rows carry their fields' noise or coding error, amplified and shared
// with the references, so what the two pictures differ by on them says
// little of it. It is judged instead where it can be seen: the same carry,
// over as many film frames, made onto the nearer reference, whose picture
// is known, in the same place of the picture. And where the motion's picture
// misses the seen rows nearly as much as it differs on the unseen ones, it
// is not taken at all.
#ifndef MORVANE_CADENCE_UNSEEN_ROWS_H
#define MORVANE_CADENCE_UNSEEN_ROWS_H

#include <vector>

#include "cadence/motion_search.h"

namespace morvane {

// Per region of region x region pixels of the woven pictures (row by row),
// the mean squared difference of two pictures on every second row from
// firstRow on; with every > 1, on every so many of those rows only
// (firstRow, firstRow + 2 every, ...). With loops, the regions are summed
// on its threads, each in the same order as on one.
std::vector<double> regionalSquaredDifference(const motion::Image& a, const motion::Image& b, int firstRow, int region,
                                              int every = 1, LoopThreads* loops = nullptr);

// Per region, the motion's share on the unseen rows: moved is the motion's
// picture, woven the weave's, unseenFirstRow the first of the unseen rows
// (every second row on), carryMiss the motion's own mean squared error per
// region. Each region's figures lean on the whole picture's as on as many
// pixels again as it has.
std::vector<double> unseenRowsMotionShare(const motion::Image& moved, const motion::Image& woven, int unseenFirstRow,
                                          const std::vector<double>& carryMiss, int region,
                                          LoopThreads* loops = nullptr);

}  // namespace morvane

#endif
