// The cadence of a standards conversion: film frame k starts at
// phase + k * period fields, unchanged over long stretches and jumping only
// where the video was cut after the conversion. This file fits that cadence
// to noisy, outlier-ridden break estimates, one per field.
//
// A break estimate is a position in field units (field k spans [k, k + 1))
// with a confidence; estimates of fields that show no break, of cuts, holds
// and black are outliers, and the fit must shrug them off. It does so in
// three steps:
//   1. local phase: in 50-field windows, the phase (break position modulo the
//      period) where the estimates are densest;
//   2. segments: a new segment where the local phase jumps and stays, its
//      first field placed where the two phases explain the estimates best;
//   3. per segment, robust least squares of position = phase + k * period
//      over the estimates near a fitted break (Huber weights).
#ifndef MORVANE_CADENCE_CADENCE_FIT_H
#define MORVANE_CADENCE_CADENCE_FIT_H

#include <cstdint>
#include <vector>

namespace morvane {

// Fields per film frame for 24 and 24000/1001 frames/s film in 50 fields/s.
constexpr double kPeriod24 = 25.0 / 12.0;
constexpr double kPeriod23976 = 50.0 * 1001.0 / 24000.0;

struct BreakEstimate {
  double position = 0.0;    // in field units
  double confidence = 0.0;  // >= 0; 0 takes no part in the fit
};

struct CadenceSegment {
  int32_t firstField = 0;  // the segment covers fields [firstField, endField)
  int32_t endField = 0;
  double period = kPeriod24;  // fields per film frame
  double phase = 0.0;         // breaks at phase + k * period, 0 <= phase < period
  double confidence = 0.0;    // share of the segment's fitted breaks that an estimate confirms
};

struct CadenceFitOptions {
  // Fields per film frame; 0 chooses between kPeriod24 and kPeriod23976
  // (periodMiss).
  double forcedPeriod = 0.0;
  // Per field s, how strongly the picture changes between fields s - 1 and
  // s (for instance their luma distance). Where the estimates cannot tell
  // where an edit joins two stretches (between the last break of one phase
  // and the first of the other), the join goes where this is largest. Empty:
  // the middle of that stretch.
  std::vector<double> joinEvidence;
  // Per field a, the distance to field a - 2 (same parity): where it shows
  // an edit's join or a scene cut (edit_joins.h), the join goes there
  // first, before joinEvidence is asked.
  std::vector<double> sameParity;
  // First fields of the segments after the first, ascending: when given,
  // the segments are not searched for (nor merged), only their phases
  // fitted.
  std::vector<int32_t> segmentStarts;
  // Per segment (the first included), the phase its fit starts from; where
  // missing, the densest phase of its estimates.
  std::vector<double> segmentPhases;
};

// Segments covering [0, fieldCount) in order; estimates.size() must be
// fieldCount, estimate a belonging to field a. With nothing to fit (no
// confident estimate) the whole clip is one segment at phase 0.
std::vector<CadenceSegment> fitCadence(const std::vector<BreakEstimate>& estimates, int32_t fieldCount,
                                       const CadenceFitOptions& options);

// Every break of the segments in field units, ascending: each segment's
// phase + k * period strictly inside it, and the first field of every segment
// after the first (the cut). Breaks within kEndSliver of the clip's ends, or
// within kEndSliver of a cut, are left out, so no film frame is a sliver.
std::vector<double> breaksOf(const std::vector<CadenceSegment>& segments);
constexpr double kEndSliver = 0.02;

// The phase of the estimates of fields [first, end) under period, refined
// robustly from start (Tukey's biweight, as each segment's phase is), and
// its precision: the summed weight over the weighted mean square residual,
// the inverse of the phase's variance (0 when nothing was fitted).
struct StretchPhase {
  double phase = 0.0;
  double precision = 0.0;
};
StretchPhase fitStretchPhase(const std::vector<BreakEstimate>& estimates, int32_t first, int32_t end, double period,
                             double start);

// The period the estimates themselves show, held to neither film rate: one
// line position = phase + k * period through every stretch, each stretch
// with a phase of its own and all sharing the period, fitted robustly
// (Tukey's biweight, as each segment's phase is). The stretches are the
// segments starting at segmentStarts (ascending), cut into pieces of at
// most kPeriodPieceFields fields, in which each estimate's k is read on the
// grid of `around` (whichever film rate, a piece's breaks lie within a
// third of a field of that grid). Over 600 fields the two film rates' grids
// part by 0.6 field, so where the estimates say anything the line lands
// near one rate and far from the other; the precision (the inverse of the
// period's variance, 0 when nothing was fitted) says how far in standard
// errors.
struct PeriodFit {
  double period = 0.0;
  double precision = 0.0;
};
PeriodFit fitFreePeriod(const std::vector<BreakEstimate>& estimates, const std::vector<int32_t>& segmentStarts,
                        double around);
constexpr int32_t kPeriodPieceFields = 600;

// By how many standard errors the period the estimates show
// (fitFreePeriod) misses `period`; infinite where they show none. Between
// the two film rates' fits of one clip, the rate missed by less is the
// film's: a fit of the wrong rate can keep up with the film by joins of its
// own (each stretch with its own phase), so the line is cut only at the
// segment starts both fits share (sharedSegmentStarts), where an edit
// moved the phase under either rate.
double periodMiss(const std::vector<BreakEstimate>& estimates, const std::vector<int32_t>& segmentStarts,
                  double period);

// The starts of a's segments after its first that b also starts a segment
// at, within kSharedJoinReach fields (one edit, placed a little differently
// under each grid).
std::vector<int32_t> sharedSegmentStarts(const std::vector<CadenceSegment>& a, const std::vector<CadenceSegment>& b);
constexpr int32_t kSharedJoinReach = 8;

// Distance of x to the nearest break of the grid phase + k * period, signed
// (x minus that break).
double gridResidual(double x, double phase, double period);

}  // namespace morvane

#endif
