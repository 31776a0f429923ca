// Where an edit joins two grids of the conversion, once both grids are known.
//
// Removing one or two film frames' worth of fields moves the grid by a
// twelfth of a field or so. The break estimates of a slow pan scatter by
// more than that, and the join's rise in the same-parity distances is about
// as large as the cadence's own rise and fall there: the distance between
// two blends depends on how much of each film frame they hold, and in fine
// detail a blend is not the picture half-way. So a scene cut a few dozen
// fields away, or a faint rise elsewhere, can look like the join.
//
// Both are explained by the blend weights. For pictures whose change is
// steady over a few film frames, the squared distance between two blends
// c = w - u (film frame weights, summing to zero) is
//   D^2 = floor + sum over lags k of S(k) * (-sum_i c_i c_{i+k}),
// S(k) being the squared distance of film frames k apart. Fitted around a
// boundary, S explains the cadence's rise and fall under either grid; only
// with the join at the right boundary (the fields after it taken from the
// later grid, as many fields on as the edit removed) does it explain the
// distances across the join too. The picture's own change may be anything
// steady: a pan, a tilt, a zoom, a fade.
#ifndef MORVANE_CADENCE_JOIN_PLACEMENT_H
#define MORVANE_CADENCE_JOIN_PLACEMENT_H

#include <cstdint>
#include <vector>

#include "cadence/cadence_fit.h"
#include "cadence/edit_joins.h"

namespace morvane {

// The fields an edit removed between the grid of phase `before` and the one
// of phase `after` (both under period): the fewest, at least one, that move
// the one grid onto the other within 0.04 field, else those that move it
// closest within a tenth; 0 when none does within a few dozen fields.
int32_t removedFields(double period, double before, double after);

// What the same-parity distances around boundary s (sameParity[a] =
// D(a - 2, a)) say of a join at s. The distances of a window around s,
// between the scene cuts either side, are fitted three ways: with the join
// at s, and with either grid running through.
struct JoinEvidence {
  // The join's misfit against the better grid running through: near 0
  // where the join shows, 1 where the picture says nothing (too few
  // distances, a still picture, or a join that explains no more than the
  // fit's typical misfit of two distances).
  double misfit = 1.0;
  // A join here would have shown.
  bool ruledOut = false;
  // Whether the distances tell anything: the picture stands still (where a
  // join shows nothing, and nothing rules it out) or was fitted.
  bool told = false;
  bool still = false;
  // The two distances across s span a scene cut: nothing tells.
  bool behindCut = false;
};
JoinEvidence joinEvidence(const std::vector<double>& sameParity, int32_t s, double period, double before, double after);
// The same with the scene cuts of the distances found already (sceneCutsIn
// over at least [s - 18, s + 18), as cutsAround gives them for boundaries
// [first, end)): asked of many boundaries, the cuts are found once.
std::vector<SceneCut> cutsAround(const std::vector<double>& sameParity, int32_t first, int32_t end);
JoinEvidence joinEvidence(const std::vector<double>& sameParity, const std::vector<SceneCut>& cuts, int32_t s,
                          double period, double before, double after);

// The segments with each boundary between two grids of one period placed
// again, now that both grids are fitted: among the boundaries the estimates
// place about as well as the best (between the last break estimate that
// confirms the earlier grid and the first that confirms the later one), the
// one whose join explains the same-parity distances clearly. Where none
// does, the boundary stays where it was unless the estimates place it
// clearly worse or the picture rules a join out there; else it goes where
// placeJoin puts it among the boundaries the picture does not rule out (in
// a hold or black, where the likeliest film frame count lies). Neighbours on one grid (a boundary whose
// two sides differ by less than an edit can move a grid) are one segment.
std::vector<CadenceSegment> placeEditJoins(const std::vector<CadenceSegment>& segments,
                                           const std::vector<double>& sameParity,
                                           const std::vector<BreakEstimate>& estimates);

}  // namespace morvane

#endif
