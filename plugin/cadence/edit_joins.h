// Where an edit joins two stretches of the conversion, seen in the picture.
//
// Fields removed after the conversion leave a join on a field boundary s:
// field s - 1 is the last of the old stretch, field s the first of the new.
// Both same-parity distances across it, D(s - 2, s) and D(s - 1, s + 1),
// span the removed fields' motion as well as the cadence's own, so they
// jump together against their local level, and the fields beside them
// (D(s - 3, s - 1), D(s, s + 2)) do not.
//
// A film scene cut looks alike but lies on a break of the film's grid,
// inside a field a, which then blends the two scenes: D(a - 1, a + 1) jumps
// fully, and its neighbours D(a - 2, a) and D(a, a + 2) by the shares of the
// new and the old scene in field a, which add up to the full jump. The two
// shares place the cut's break; the grid it lies on says on which side of
// the edit the cut is.
#ifndef MORVANE_CADENCE_EDIT_JOINS_H
#define MORVANE_CADENCE_EDIT_JOINS_H

#include <cstdint>
#include <vector>

namespace morvane {

// A scene cut found in the same-parity distances: its break position, in
// field units, lying inside field floor(position).
struct SceneCut {
  double position = 0.0;
  double rise = 0.0;  // of the full jump, in local levels
};

// The scene cuts whose full jump lies at D(a - 1, a + 1) for a in
// [first, end); sameParity[a] = D(a - 2, a).
std::vector<SceneCut> sceneCutsIn(const std::vector<double>& sameParity, int32_t first, int32_t end);

// How far the distances across boundary s rise together above their local
// level, in multiples of that level; 0 where they do not, or where the rise
// is a scene cut's.
double joinJump(const std::vector<double>& sameParity, int32_t s);

// The boundary, among candidates (ascending; all explain the break estimates
// equally well), where an edit joins the stretch of phase `before` to the
// one of phase `after`, both under period:
//   - after every scene cut on the earlier grid, and at or before the field
//     of every scene cut on the later grid;
//   - there, the boundary with the clearest join jump, leaving out the
//     boundaries of a clear scene cut well inside a field (no join); but
//     where a scene cut lies on neither grid with joins either side of it
//     (two edits around a third grid), the clearest join before it when the
//     cut is on a field's edge (it may be the second join itself), the
//     clearer of the two when it is inside a field;
//   - with no join jump, next to the first scene cut on the later grid (an
//     edit hidden by a scene cut), else next to the last one on the earlier
//     grid; but where the picture stands still at some of the boundaries (a
//     hold, black: an edit there shows nothing at all), at the one of those
//     nearest that cut among the ones that give the film frame count most
//     of them give.
// -1 when the picture says nothing.
int32_t placeJoin(const std::vector<double>& sameParity, const std::vector<int32_t>& candidates, double period,
                  double before, double after);

struct CadenceSegment;
struct BreakEstimate;

// Edits the break estimates could not see: inside a segment, a stretch
// between two joins (scene cuts' jumps at a whole field, or fainter joins
// away from any cut), or a join and the segment's end, that holds a scene cut
// off the segment's grid lies on another grid, the one through that cut,
// when the estimates in it do not say otherwise. Such a stretch ends at a
// clear scene cut on the segment's grid and off its own (the segment's film
// cut), and becomes a segment of its own; neighbours on one grid, from one
// segment or two, are one.
std::vector<CadenceSegment> splitAtHiddenJoins(const std::vector<CadenceSegment>& segments,
                                               const std::vector<double>& sameParity,
                                               const std::vector<BreakEstimate>& estimates);

}  // namespace morvane

#endif
