#include "cadence/motion_fill.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <future>
#include <utility>

#include "cadence/motion_search.h"
#include "cadence/unseen_rows.h"

namespace morvane {
namespace {

using motion::Image;
using motion::kBlock;
using motion::Vec;
using motion::VectorField;

// Luma pixels of the woven frame, each way, over which the sliver's own
// fields weigh the motion's picture against the tie's.
constexpr int kRegion = 64;
// The parity whose fields show a frame less, for under this many fields in
// all, lends it no rows worth keeping.
constexpr double kThinParity = 0.5;
constexpr double kPi = 3.14159265358979323846;
constexpr double kFramePrior = 0.5, kRegionPrior = 0.3;
constexpr double kNeutralChroma = 128.0;
constexpr double kRejected = 0.0, kAccepted = 0.3;
// A rebuild starts on a thread of its own once frames this close before it
// are asked for (a writer hands on a few hundred frames in the 40 ms one
// takes), and stays kept until requests are this far past it (a writer that
// takes frames as they are made asks for frames up to a few hundred apart,
// and the two parities of a rebuilt frame must not be rebuilt twice).
constexpr int32_t kRebuildAhead = 256;
constexpr int32_t kRebuildsKeptBehind = 256;

// The rows of the top and bottom pictures interleaved: the progressive frame.
Image woven(const VideoFrame& top, const VideoFrame& bottom, int plane, LoopThreads& loops) {
  const int width = top.GetRowSize(plane), rows = std::min(top.GetHeight(plane), bottom.GetHeight(plane));
  Image out(width, 2 * rows);
  loops.forEach(rows, [&](int32_t y) {
    const uint8_t* t = top.GetReadPtr(plane) + static_cast<ptrdiff_t>(y) * top.GetPitch(plane);
    const uint8_t* b = bottom.GetReadPtr(plane) + static_cast<ptrdiff_t>(y) * bottom.GetPitch(plane);
    for (int x = 0; x < width; ++x) {
      out.ref(x, 2 * y) = t[x];
      out.ref(x, 2 * y + 1) = b[x];
    }
  });
  return out;
}

// Per pixel of a width x height picture, the values of its kRegion-square
// regions interpolated between region centres.
std::vector<float> betweenRegions(const std::vector<double>& share, int width, int height, LoopThreads& loops) {
  const int columns = (width + kRegion - 1) / kRegion, rows = (height + kRegion - 1) / kRegion;
  std::vector<float> out(static_cast<size_t>(width) * static_cast<size_t>(height));
  auto s = [&](int cx, int cy) { return share[static_cast<size_t>(cy) * static_cast<size_t>(columns) + static_cast<size_t>(cx)]; };
  // Each column's place between the region centres, worked out once.
  struct Across {
    int rx = 0, rx1 = 0;
    double fx = 0.0;
  };
  std::vector<Across> across(static_cast<size_t>(std::max(width, 0)));
  for (int x = 0; x < width; ++x) {
    const double gx = std::clamp((x + 0.5) / kRegion - 0.5, 0.0, static_cast<double>(columns - 1));
    const int rx = std::min(static_cast<int>(gx), columns - 1);
    across[static_cast<size_t>(x)] = Across{rx, std::min(rx + 1, columns - 1), gx - rx};
  }
  loops.forEach(height, [&](int32_t y) {
    const double gy = std::clamp((y + 0.5) / kRegion - 0.5, 0.0, static_cast<double>(rows - 1));
    const int ry = std::min(static_cast<int>(gy), rows - 1), ry1 = std::min(ry + 1, rows - 1);
    const double fy = gy - ry;
    for (int x = 0; x < width; ++x) {
      const auto [rx, rx1, fx] = across[static_cast<size_t>(x)];
      out[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)] = static_cast<float>(
          s(rx, ry) * (1 - fx) * (1 - fy) + s(rx1, ry) * fx * (1 - fy) + s(rx, ry1) * (1 - fx) * fy + s(rx1, ry1) * fx * fy);
    }
  });
  return out;
}

// For a frame its fields show in part: the share of the motion's picture
// on the rows no field of it shows, per region of the woven luma, from how
// well the motion's picture agrees with the weave's on the rows its fields
// do show (smoothed, since the weave's rows there carry the field's noise
// scaled up). The motion's picture is trusted where its squared distance
// to the weave's is at most kTrustedRatio of the nearer reference's,
// unmoved; not at all from kDistrustedRatio on. Differences under kAgreed code values always count
// as agreement (a hold, where nothing moves), and the agreement they give
// falls to none as their mean square grows to twice kAgreed's.
constexpr double kAgreed = 1.5;
constexpr double kTrustedRatio = 0.25, kDistrustedRatio = 0.5;
// The mean over a box of (2 kSmoothX + 1) by (2 kSmoothY + 1) pixels,
// edges held.
constexpr int kSmoothX = 4, kSmoothY = 2;
// Pixels a smoothed value shares with its neighbours: the fit's spread is
// worked out as if only one in so many were its own.
constexpr double kCorrelatedPixels = (2 * kSmoothX + 1) * (2 * kSmoothY + 1);
Image boxSmoothed(const Image& img, LoopThreads& loops) {
  Image across(img.width, img.height), out(img.width, img.height);
  loops.forEach(img.height, [&](int32_t y) {
    for (int x = 0; x < img.width; ++x) {
      float sum = 0.0f;
      for (int d = -kSmoothX; d <= kSmoothX; ++d) sum += img.at(x + d, y);
      across.ref(x, y) = sum / (2 * kSmoothX + 1);
    }
  });
  loops.forEach(img.height, [&](int32_t y) {
    for (int x = 0; x < img.width; ++x) {
      float sum = 0.0f;
      for (int d = -kSmoothY; d <= kSmoothY; ++d) sum += across.at(x, y + d);
      out.ref(x, y) = sum / (2 * kSmoothY + 1);
    }
  });
  return out;
}

// Row y of a woven picture from the rows of the other parity around it,
// with the cubic (-1 9 9 -1) / 16; rows past the edges are mirrored, which
// keeps their parity.
float fromOtherRows(const Image& img, int x, int y) {
  auto row = [&](int r) {
    if (r < 0) r = -r;
    if (r >= img.height) r = 2 * (img.height - 1) - r;
    return img.at(x, r);
  };
  return (9.0f * (row(y - 1) + row(y + 1)) - (row(y - 3) + row(y + 3))) / 16.0f;
}

// Rows firstRow, firstRow + 2, ... (`rows` of them) of a woven picture less
// the weave's, smoothed.
Image smoothedOffset(const Image& picture, const Image& tied, int firstRow, int rows, LoopThreads& loops) {
  Image off(picture.width, rows);
  loops.forEach(rows, [&](int32_t i) {
    for (int x = 0; x < picture.width; ++x) off.ref(x, i) = picture.at(x, 2 * i + firstRow) - tied.at(x, 2 * i + firstRow);
  });
  return boxSmoothed(off, loops);
}

// The agreement a mean squared difference small enough for a hold gives on
// its own. It falls off smoothly: in a still or slow shot with noise the
// difference sits near kAgreed, where the nearer reference unmoved matches
// as well as the motion's picture, and a step would hand the whole frame
// to one picture or the other on a hundredth of a field's change in the
// breaks.
double smallDifferenceAgreement(double meanSquared) {
  const double agreed = kAgreed * kAgreed;
  return std::clamp((2.0 * agreed - meanSquared) / agreed, 0.0, 1.0);
}

// The first row i, of the rows 2i + firstRow of a woven picture, in region
// row ry.
int regionFirstRow(int ry, int firstRow) { return std::max(0, (ry * kRegion - firstRow + 1) / 2); }

// keptNoise[q] is the variance of the noise on the weave's rows of parity
// q, its fields' noise scaled by their recipe's gain: a frame shown for a
// quarter of a field carries sixteen times its field's noise there, which
// the smoothing lowers but does not remove, and which both pictures differ
// from the weave's by alike. It is taken off both, so that the agreement
// is the pictures' own.
std::vector<double> agreementShare(const MotionFillPlan& plan, const Image& moved, const Image& tied,
                                   const Image& unmoved, int topParity, const double (&keptNoise)[2],
                                   LoopThreads& loops) {
  const int columns = (moved.width + kRegion - 1) / kRegion, rows = (moved.height + kRegion - 1) / kRegion;
  std::vector<double> share(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0.0);
  std::vector<double> offMoved(share.size(), 0.0), offUnmoved(share.size(), 0.0), count(share.size(), 0.0);
  std::vector<double> offNoise(share.size(), 0.0);
  for (const SliverField& shown : plan.shownIn) {
    if (!plan.keepsParity[shown.field % 2]) continue;
    const int firstRow = shown.field % 2 == topParity ? 0 : 1;
    const int fh = (moved.height - firstRow + 1) / 2;
    if (fh <= 0) continue;
    const Image movedOff = smoothedOffset(moved, tied, firstRow, fh, loops);
    const Image unmovedOff = smoothedOffset(unmoved, tied, firstRow, fh, loops);
    // The box mean of independent noise keeps one part in so many of its variance.
    const double smoothedNoise = keptNoise[shown.field % 2] / kCorrelatedPixels;
    // Region by region on the threads, each region's sums taken in the
    // order of its rows and columns, whatever the count.
    loops.forEach(static_cast<int32_t>(share.size()), [&](int32_t r) {
      const int rx = r % columns, ry = r / columns;
      const int x0 = rx * kRegion, x1 = std::min(moved.width, x0 + kRegion);
      const size_t region = static_cast<size_t>(r);
      for (int i = regionFirstRow(ry, firstRow); i < fh && 2 * i + firstRow < (ry + 1) * kRegion; ++i) {
        for (int x = x0; x < x1; ++x) {
          offMoved[region] += static_cast<double>(movedOff.at(x, i)) * movedOff.at(x, i);
          offUnmoved[region] += static_cast<double>(unmovedOff.at(x, i)) * unmovedOff.at(x, i);
          offNoise[region] += smoothedNoise;
          count[region] += 1.0;
        }
      }
    });
  }
  for (size_t i = 0; i < share.size(); ++i) {
    offMoved[i] = std::max(0.0, offMoved[i] - offNoise[i]);
    offUnmoved[i] = std::max(0.0, offUnmoved[i] - offNoise[i]);
  }
  // A region's share, and the whole frame's: a frame the motion cannot
  // carry at all (a join the cadence placed where the film has none) keeps
  // the weave's picture everywhere.
  auto agreed = [](double offMovedSum, double offUnmovedSum, double pixels) {
    if (pixels <= 0.0) return 0.0;
    const double ratio = offMovedSum / std::max(offUnmovedSum, 1e-9);
    const double byRatio = std::clamp((kDistrustedRatio - ratio) / (kDistrustedRatio - kTrustedRatio), 0.0, 1.0);
    return std::max(byRatio, smallDifferenceAgreement(offMovedSum / pixels));
  };
  double movedAll = 0.0, unmovedAll = 0.0, pixelsAll = 0.0;
  for (size_t i = 0; i < share.size(); ++i) movedAll += offMoved[i], unmovedAll += offUnmoved[i], pixelsAll += count[i];
  const double whole = agreed(movedAll, unmovedAll, pixelsAll);
  for (size_t i = 0; i < share.size(); ++i) share[i] = whole * agreed(offMoved[i], offUnmoved[i], count[i]);
  return share;
}

// The noise of one reference, from how well the two match through the
// motion where they match best: the tenth of the blocks with the smallest
// mean absolute difference, taken as the difference of two independent
// Gaussian noises (mean |d| = 2 sigma / sqrt(pi)), less what the motion
// and its interpolation leave there on clean pictures (kMatchFloor, found
// on the realistic material: 0.39-0.59 on clean clips, 1.3-1.9 with noise
// of sigma 1.5).
constexpr double kMatchFloor = 0.6;
double noiseOfReferences(std::vector<double> residuals) {
  if (residuals.empty()) return 0.0;
  const size_t tenth = residuals.size() / 10;
  std::nth_element(residuals.begin(), residuals.begin() + static_cast<ptrdiff_t>(tenth), residuals.end());
  const double matched = residuals[tenth] * std::sqrt(kPi) / 2.0;
  return std::sqrt(std::max(matched * matched - kMatchFloor * kMatchFloor, 0.0));
}

// How much of the motion's picture the weave's rows of a kept parity take,
// by the inverse of their errors' variances. Those rows carry the noise
// and coding error of the fields that show the frame for s fields in all,
// and of the neighbours the recipe takes off them: in variance, `gain`
// times one field's (the recipe's gain, 1 / s^2 or more; beside a join
// several times that). What the two pictures differ by on those rows is
// that and the motion's own error. On clean material the weave's rows are
// near exact and keep themselves.
double keptRowsMotionShare(const MotionFillPlan& plan, int parity, const Image& moved, const Image& tied,
                           int topParity, double noise, double gain) {
  const double seen = plan.shownFor[parity];
  if (seen <= 0.0) return 1.0;
  const double weaveNoise = noise * noise * gain;
  double apart = 0.0, count = 0.0;
  for (int y = parity == topParity ? 0 : 1; y < moved.height; y += 2) {
    for (int x = 0; x < moved.width; ++x) {
      const double d = moved.at(x, y) - tied.at(x, y);
      apart += d * d;
      count += 1.0;
    }
  }
  if (count <= 0.0 || apart <= 0.0) return 0.0;
  return std::clamp(weaveNoise / (apart / count), 0.0, 1.0);
}

// The factor by which a recipe scales its fields' noise.
double noiseGain(const ParityRecipe& r) {
  double gain = 0.0;
  for (double w : r.own.weights) gain += w * w;
  for (double w : r.other.weights) gain += w * w;
  return gain;
}

// The variance of rounding to whole code values.
constexpr double kRoundingNoise = 1.0 / 12.0;

// The pair across a join lies farther in film time than the frame's own
// run, and its steps rest on the count of frames the edit removed: it
// replaces the own pair only where it leaves at most this share of the own
// pair's misfit. (A scene cut between the frame and its own run leaves
// 0.01-0.26 of it on the realistic material; where both pairs hold the
// frame's shot, the shares are 0.8-1.1.)
constexpr double kAcrossMisfitShare = 0.5;
// The blocks' mean trust from which the frames on either side of a join
// are taken as one shot, carried on across it. (A scene cut between two
// frames leaves 0.1-0.4; one shot in slow motion, 0.99 and more.)
constexpr double kOneShotTrust = 0.9;
// The carry that judges the motion's miss samples every so many rows of
// each parity (CarryMade::SampledLuma).
constexpr int kMissSampling = 2;
// Film frames a grid of breaks takes to come back to whole fields: 12
// (25 fields) at 24 frames/s, and within 0.03 field at 24000/1001.
constexpr int kGridTurns = 12;

}  // namespace

int32_t filmStepAcrossJoin(const CadenceModel& model, size_t s) {
  const CadenceSegment& before = model.segments().at(s - 1);
  const CadenceSegment& after = model.segments().at(s);
  const double p = before.period;
  // A field at x after the join was at x + removed before the edit, and
  // there the later grid's breaks lie on the earlier's: removed is
  // before.phase - after.phase + n p for some n, and whole. An edit
  // removes at least one field.
  const double base = std::fmod(std::fmod(before.phase - after.phase, p) + p, p);
  double removed = 0.0, best = 1.0;
  for (int n = 0; n < kGridTurns; ++n) {
    const double r = base + n * p;
    const double off = std::fabs(r - std::round(r));
    if (std::round(r) >= 1.0 && off < best) {
      best = off;
      removed = std::round(r);
    }
  }
  // The film frames of the earlier grid at the last field before the join
  // and at the first one after it, where the edit put it.
  constexpr double kInside = 1e-6;
  auto frameAt = [&](double x) { return std::floor((x - before.phase) / p); };
  const double join = after.firstField;
  return static_cast<int32_t>(std::max(1.0, frameAt(join + removed + kInside) - frameAt(join - kInside)));
}

std::vector<MotionFillPlan> motionFillPlans(const std::vector<SliverTie>& ties, const CadenceModel& model) {
  std::vector<MotionFillPlan> plans;
  const std::vector<double>& breaks = model.breaks();
  const int32_t frames = model.filmFrameCount();
  std::vector<double> joins;
  for (size_t s = 1; s < model.segments().size(); ++s) joins.push_back(model.segments()[s].firstField);
  auto isJoin = [&](double x) { return std::binary_search(joins.begin(), joins.end(), x); };
  // Film frame j lasts from break j - 1 to break j; a run of film ends at
  // the clip's ends and at every join.
  auto startsRun = [&](int32_t j) { return j == 0 || isJoin(breaks[static_cast<size_t>(j) - 1]); };
  auto endsRun = [&](int32_t j) { return j + 1 >= frames || isJoin(breaks[static_cast<size_t>(j)]); };
  // Besides the ties, a frame that starts or ends a run (at a join or at
  // the clip's ends) inside one field: that field shows it, but the other
  // parity sees nothing of it and can only lend its interpolated rows.
  std::vector<int32_t> slivers;
  for (const SliverTie& tie : ties) {
    if (tie.frame >= 0 && tie.frame < frames) slivers.push_back(tie.frame);
  }
  auto startOf = [&](int32_t j) { return j == 0 ? 0.0 : breaks[static_cast<size_t>(j) - 1]; };
  auto endOf = [&](int32_t j) {
    return static_cast<size_t>(j) < breaks.size() ? breaks[static_cast<size_t>(j)] : static_cast<double>(model.fieldCount());
  };
  // How long each parity's fields show frame j, in fields.
  auto parityShares = [&](int32_t j) {
    std::array<double, 2> shares{0.0, 0.0};
    const double start = startOf(j), end = endOf(j);
    for (int32_t n = static_cast<int32_t>(std::floor(start)); n < end; ++n) {
      shares[static_cast<size_t>(n % 2)] += std::min(end, n + 1.0) - std::max(start, static_cast<double>(n));
    }
    return shares;
  };
  for (int32_t j = 0; j < frames; ++j) {
    const std::array<double, 2> shares = parityShares(j);
    if ((startsRun(j) || endsRun(j)) && std::min(shares[0], shares[1]) < kThinParity) slivers.push_back(j);
  }
  std::sort(slivers.begin(), slivers.end());
  slivers.erase(std::unique(slivers.begin(), slivers.end()), slivers.end());
  auto usable = [&](int32_t j) {
    return j >= 0 && j < frames && !std::binary_search(slivers.begin(), slivers.end(), j);
  };
  auto planFrom = [](int32_t k, int32_t nearer, int32_t farther, bool between) {
    MotionFillPlan plan;
    plan.frame = k;
    plan.nearer = nearer;
    plan.farther = farther;
    plan.between = between;
    return plan;
  };
  for (const int32_t k : slivers) {
    const size_t planned = plans.size();
    if (!startsRun(k) && !endsRun(k) && usable(k - 1) && usable(k + 1)) {
      plans.push_back(planFrom(k, k - 1, k + 1, true));
    } else if (!endsRun(k) && !endsRun(k + 1) && usable(k + 1) && usable(k + 2)) {
      plans.push_back(planFrom(k, k + 1, k + 2, false));
    } else if (!startsRun(k) && !startsRun(k - 1) && usable(k - 1) && usable(k - 2)) {
      plans.push_back(planFrom(k, k - 1, k - 2, false));
    }
    if (plans.size() > planned) {
      plans.back().tied = false;
      for (const SliverTie& t : ties) {
        if (t.frame != k) continue;
        plans.back().tied = true;
        plans.back().tiedTo = t.neighbour;
      }
      const std::array<double, 2> shares = parityShares(k);
      plans.back().shownFor[0] = shares[0];
      plans.back().shownFor[1] = shares[1];
      // The parity that shows the frame less is thin under kThinParity
      // fields; the other keeps its rows.
      for (size_t q = 0; q < 2; ++q) {
        const bool thin = shares[q] < kThinParity && shares[q] <= shares[1 - q];
        plans.back().keepsParity[q] = !plans.back().tied && !thin;
      }
    }
  }
  // The segment that starts at a join.
  auto segmentAt = [&](double join) {
    size_t s = 1;
    while (s < model.segments().size() && model.segments()[s].firstField != join) ++s;
    return s;
  };
  for (MotionFillPlan& plan : plans) {
    const int32_t k = plan.frame;
    // The two nearest usable frames of the run on the join's other side,
    // and how many film frames each lies from k.
    int32_t found[2] = {0, 0}, steps[2] = {0, 0};
    int count = 0;
    if (k > 0 && startsRun(k) && !endsRun(k)) {
      const int32_t step = filmStepAcrossJoin(model, segmentAt(breaks[static_cast<size_t>(k) - 1]));
      for (int32_t j = k - 1; j >= 0 && count < 2; --j) {
        if (usable(j)) {
          found[count] = j;
          steps[count++] = -(step + (k - 1 - j));
        }
        if (startsRun(j)) break;
      }
    } else if (k + 1 < frames && endsRun(k) && !startsRun(k)) {
      const int32_t step = filmStepAcrossJoin(model, segmentAt(breaks[static_cast<size_t>(k)]));
      for (int32_t j = k + 1; j < frames && count < 2; ++j) {
        if (usable(j)) {
          found[count] = j;
          steps[count++] = step + (j - k - 1);
        }
        if (endsRun(j)) break;
      }
    }
    if (count == 2) {
      plan.hasAcross = true;
      plan.across = MotionReferences{found[0], found[1], steps[0], steps[1], false};
    }
  }
  // The frame right across the join may be one rebuilt here too, and still
  // be the better reference: one frame nearer, with its kept parity's rows
  // the fields' own (the other's carried one frame). It serves where it is
  // not tied and does not itself take the frame as a reference.
  auto planAt = [&](int32_t j) {
    const auto it = std::lower_bound(plans.begin(), plans.end(), j,
                                     [](const MotionFillPlan& p, int32_t frame) { return p.frame < frame; });
    return it != plans.end() && it->frame == j ? &*it : nullptr;
  };
  std::sort(plans.begin(), plans.end(), [](const MotionFillPlan& a, const MotionFillPlan& b) { return a.frame < b.frame; });
  for (MotionFillPlan& plan : plans) {
    if (!plan.hasAcross) continue;
    const int32_t side = plan.across.nearer < plan.frame ? -1 : 1;
    const int32_t adjacent = plan.frame + side;
    const MotionFillPlan* next = planAt(adjacent);
    if (adjacent == plan.across.nearer || next == nullptr || next->tied) continue;
    if (next->hasAcross && (next->across.nearer == plan.frame || next->across.farther == plan.frame)) continue;
    const int32_t step = plan.across.nearStep - side * std::abs(plan.across.nearer - adjacent);
    plan.across = MotionReferences{adjacent, plan.across.nearer, step, plan.across.nearStep, false};
  }
  for (MotionFillPlan& plan : plans) {
    const int32_t k = plan.frame;
    const double start = k == 0 ? 0.0 : breaks[static_cast<size_t>(k) - 1];
    const double end = static_cast<size_t>(k) < breaks.size() ? breaks[static_cast<size_t>(k)] : model.fieldCount();
    for (int32_t n = static_cast<int32_t>(std::floor(start)); n < end && n < model.fieldCount(); ++n) {
      WeightSpan weights = model.weightOfField(n);
      if (k >= weights.first && k < weights.end && weights.weightOf(k) > 0.0) {
        plan.shownIn.push_back(SliverField{n, std::move(weights)});
      }
    }
  }
  std::sort(plans.begin(), plans.end(), [](const MotionFillPlan& a, const MotionFillPlan& b) { return a.frame < b.frame; });
  return plans;
}

// A rebuilt frame: its two parity pictures.
struct MotionFill::Rebuilt {
  int32_t frame = 0;
  PVideoFrame parity[2];
  MotionReferences from;  // the pair the motion was carried from
};

MotionFill::MotionFill(PClip weave, PClip fields, const std::vector<SliverTie>& ties, const CadenceModel& model,
                       int threads, std::vector<KnownSliverRecipe> knownSliver, const ConditionedWeave* recipesFrom)
    : GenericVideoFilter(std::move(weave)),
      fields_(std::move(fields)),
      loops_(std::max(1, threads)),
      topFieldFirst_(!fields_->GetVideoInfo().IsBFF()),
      plans_(motionFillPlans(ties, model)) {
  const int32_t frames = vi.num_frames / 2;
  plans_.erase(std::remove_if(plans_.begin(), plans_.end(),
                              [&](const MotionFillPlan& p) {
                                return std::max({p.frame, p.nearer, p.farther}) >= frames;
                              }),
               plans_.end());
  for (MotionFillPlan& p : plans_) p.hasAcross = p.hasAcross && std::max(p.across.nearer, p.across.farther) < frames;
  for (KnownSliverRecipe& r : knownSliver) {
    if (r.frame < frames && planOf(r.sliver) != nullptr) knownSliver_.push_back(std::move(r));
  }
  runStarts_.push_back(0);
  for (size_t s = 1; s < model.segments().size(); ++s) {
    const auto at = std::find(model.breaks().begin(), model.breaks().end(), model.segments()[s].firstField);
    if (at != model.breaks().end()) runStarts_.push_back(static_cast<int32_t>(at - model.breaks().begin()) + 1);
  }
  std::sort(runStarts_.begin(), runStarts_.end());
  if (recipesFrom == nullptr) return;
  const int32_t recipes = std::min(frames, recipesFrom->filmFrameCount());
  for (const MotionFillPlan& p : plans_) {
    for (int32_t q = 0; q < 2 && !p.tied && p.frame < recipes; ++q) {
      if (p.keepsParity[q]) keptGains_.push_back(KeptGain{p.frame, q, noiseGain(recipesFrom->recipe(p.frame, q))});
      if (!p.keepsParity[q] || !recipesFrom->recipe(p.frame, q).steadied) continue;
      plainKept_.push_back(PlainKept{p.frame, q, recipesFrom->plainRecipe(p.frame, q)});
    }
    for (const int32_t r : {p.nearer, p.farther, p.hasAcross ? p.across.nearer : -1, p.hasAcross ? p.across.farther : -1}) {
      for (int32_t q = 0; q < 2 && r >= 0 && r < recipes; ++q) {
        if (!recipesFrom->recipe(r, q).steadied) soundReferenceRows_.emplace_back(r, q);
      }
    }
  }
  std::sort(soundReferenceRows_.begin(), soundReferenceRows_.end());
  soundReferenceRows_.erase(std::unique(soundReferenceRows_.begin(), soundReferenceRows_.end()), soundReferenceRows_.end());
}

double MotionFill::keptGain(const MotionFillPlan& plan, int32_t parity) const {
  for (const KeptGain& k : keptGains_) {
    if (k.frame == plan.frame && k.parity == parity) return k.gain;
  }
  const double seen = plan.shownFor[parity];
  return seen > 0.0 ? 1.0 / (seen * seen) : 0.0;
}

const WeightSpan* MotionFill::plainKept(int32_t frame, int32_t parity) const {
  const auto at = std::lower_bound(plainKept_.begin(), plainKept_.end(), std::make_pair(frame, parity),
                                   [](const PlainKept& k, const std::pair<int32_t, int32_t>& want) {
                                     return std::make_pair(k.frame, k.parity) < want;
                                   });
  return at != plainKept_.end() && at->frame == frame && at->parity == parity ? &at->own : nullptr;
}

// The steadied rows of a kept parity lean on the other parity's rows
// interpolated, which miss the detail at the line rate; the plain recipe
// has the fields' noise scaled by its gain instead (up to 70 in a long
// chain of blends at 23.976 frames/s). They differ by both errors, so the
// plain rows take the share of that difference their noise leaves: most of
// it on a clean clip, none where the noise is carried over far.
void MotionFill::plainKeptRows(const MotionFillPlan& plan, const Image (&tied)[3], int topParity, double noise,
                               Image (&base)[3], IScriptEnvironment* env) const {
  const int planes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  for (int q = 0; q < 2; ++q) {
    const WeightSpan* own = plainKept(plan.frame, q);
    if (own == nullptr) continue;
    std::vector<PVideoFrame> frames;
    std::vector<double> weights;
    double gain = 0.0;
    for (int32_t i = own->first; i < own->end; ++i) {
      const double w = own->weightOf(i);
      if (w == 0.0 || 2 * i + q >= fields_->GetVideoInfo().num_frames) continue;
      frames.push_back(fields_->GetFrame(2 * i + q, env));
      weights.push_back(w);
      gain += w * w;
    }
    if (frames.empty()) continue;
    const int firstRow = q == topParity ? 0 : 1;
    // This parity's rows of one plane from the plain recipe.
    auto plainRows = [&](int p) {
      const int width = std::min(tied[p].width, frames[0]->GetRowSize(planes[p]));
      const int rows = std::min((tied[p].height - firstRow + 1) / 2, frames[0]->GetHeight(planes[p]));
      Image out(std::max(width, 0), std::max(rows, 0));
      loops_.forEach(out.height, [&](int32_t y) {
        for (size_t f = 0; f < frames.size(); ++f) {
          const uint8_t* src = frames[f]->GetReadPtr(planes[p]) + static_cast<ptrdiff_t>(y) * frames[f]->GetPitch(planes[p]);
          for (int x = 0; x < out.width; ++x) out.ref(x, y) += static_cast<float>(weights[f] * src[x]);
        }
      });
      return out;
    };
    const Image luma = plainRows(0);
    double apart = 0.0, count = 0.0;
    for (int y = 0; y < luma.height; ++y) {
      for (int x = 0; x < luma.width; ++x) {
        const double d = luma.at(x, y) - tied[0].at(x, 2 * y + firstRow);
        apart += d * d;
        count += 1.0;
      }
    }
    if (count <= 0.0 || apart <= 0.0) continue;
    // Clean fields still carry their rounding to whole code values.
    const double fieldNoise = std::max(noise * noise, kRoundingNoise);
    const double share = std::clamp(1.0 - fieldNoise * gain / (apart / count), 0.0, 1.0);
    if (share <= 0.0) continue;
    for (int p = 0; p < 3; ++p) {
      const Image rows = p == 0 ? luma : plainRows(p);
      if (base[p].px.empty()) base[p] = tied[p];
      loops_.forEach(rows.height, [&](int32_t y) {
        for (int x = 0; x < rows.width; ++x) {
          float& v = base[p].ref(x, 2 * y + firstRow);
          v = static_cast<float>(v + share * (rows.at(x, y) - v));
        }
      });
    }
  }
}

const MotionFillPlan* MotionFill::planOf(int32_t frame) const {
  const auto it = std::lower_bound(plans_.begin(), plans_.end(), frame,
                                   [](const MotionFillPlan& p, int32_t k) { return p.frame < k; });
  return it != plans_.end() && it->frame == frame ? &*it : nullptr;
}

MotionFill::~MotionFill() = default;

PVideoFrame MotionFill::GetFrame(int n, IScriptEnvironment* env) {
  if (n < 0 || !vi.IsYV12()) return child->GetFrame(n, env);
  const int32_t k = n / 2, q = n % 2;
  // With threads to spare, the next rebuild starts well before it is
  // asked for: a caller that hands frames on in order would otherwise
  // wait on it with every other frame done. (The environment is one the
  // caller shares between its threads when it asks for more than one.)
  const auto next = std::upper_bound(plans_.begin(), plans_.end(), k,
                                     [](int32_t frame, const MotionFillPlan& p) { return frame < p.frame; });
  if (loops_.threads() > 1 && next != plans_.end() && next->frame - k <= kRebuildAhead) {
    const MotionFillPlan& plan = *next;
    rebuilt_.startAhead(plan.frame, [this, &plan, env] { return rebuild(plan, env); });
  }
  if (const MotionFillPlan* plan = planOf(k)) return rebuilt(*plan, env)->parity[q];
  const auto beside = std::lower_bound(knownSliver_.begin(), knownSliver_.end(), std::make_pair(k, q),
                                       [](const KnownSliverRecipe& r, const std::pair<int32_t, int32_t>& at) {
                                         return std::make_pair(r.frame, r.parity) < at;
                                       });
  if (beside != knownSliver_.end() && beside->frame == k && beside->parity == q) {
    return besideSliver(*beside, *planOf(beside->sliver), env);
  }
  return child->GetFrame(n, env);
}

std::shared_ptr<const MotionFill::Rebuilt> MotionFill::rebuilt(const MotionFillPlan& plan, IScriptEnvironment* env) const {
  std::shared_ptr<const Rebuilt> out = rebuilt_.get(plan.frame, [&] { return rebuild(plan, env); });
  rebuilt_.forgetBelow(plan.frame - kRebuildsKeptBehind);
  return out;
}

// The recipe's fields and the rebuilt sliver's picture in the recipe's
// parity, weighed.
PVideoFrame MotionFill::besideSliver(const KnownSliverRecipe& recipe, const MotionFillPlan& plan,
                                     IScriptEnvironment* env) const {
  // A sliver carried from frames its tie spoils (its neighbour, whose rows
  // took the sliver's share of their fields) would hand their error back.
  auto spoiled = [&](int32_t frame) {
    if (frame == recipe.frame) return true;
    return std::any_of(knownSliver_.begin(), knownSliver_.end(), [&](const KnownSliverRecipe& r) {
      return r.sliver == recipe.sliver && r.frame == frame;
    });
  };
  // (Without a pair across the join, that is known before the sliver is
  // rebuilt.)
  if (!plan.hasAcross && (spoiled(plan.nearer) || spoiled(plan.farther))) {
    return child->GetFrame(2 * recipe.frame + recipe.parity, env);
  }
  const std::shared_ptr<const Rebuilt> rebuiltSliver = rebuilt(plan, env);
  if (spoiled(rebuiltSliver->from.nearer) || spoiled(rebuiltSliver->from.farther)) {
    return child->GetFrame(2 * recipe.frame + recipe.parity, env);
  }
  const PVideoFrame sliver = rebuiltSliver->parity[recipe.parity];
  std::vector<PVideoFrame> frames;
  std::vector<float> weights;
  for (int32_t i = recipe.own.first; i < recipe.own.end; ++i) {
    const double w = recipe.own.weightOf(i);
    if (w == 0.0) continue;
    frames.push_back(fields_->GetFrame(2 * i + recipe.parity, env));
    weights.push_back(static_cast<float>(w));
  }
  frames.push_back(sliver);
  weights.push_back(static_cast<float>(recipe.sliverShare));
  PVideoFrame out = env->NewVideoFrame(vi, 32);
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int width = out->GetRowSize(plane), height = out->GetHeight(plane);
    if (width <= 0 || height <= 0) continue;
    uint8_t* dst = out->GetWritePtr(plane);
    const int pitch = out->GetPitch(plane);
    loops_.forEach(height, [&](int32_t y) {
      std::vector<float> row(static_cast<size_t>(width), 0.0f);
      for (size_t f = 0; f < frames.size(); ++f) {
        const uint8_t* src = frames[f]->GetReadPtr(plane) + static_cast<ptrdiff_t>(y) * frames[f]->GetPitch(plane);
        for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] += weights[f] * src[x];
      }
      for (int x = 0; x < width; ++x) {
        dst[static_cast<ptrdiff_t>(y) * pitch + x] =
            static_cast<uint8_t>(std::clamp(std::lround(row[static_cast<size_t>(x)]), 0L, 255L));
      }
    });
  }
  return out;
}

// A reference frame's parity picture: as rebuilt here where it is (plans
// never take each other as references both ways), else the weave's.
PVideoFrame MotionFill::reference(const MotionFillPlan& plan, int32_t film, int parity, IScriptEnvironment* env) const {
  const MotionFillPlan* planned = film == plan.frame ? nullptr : planOf(film);
  return planned != nullptr ? rebuilt(*planned, env)->parity[parity] : child->GetFrame(2 * film + parity, env);
}

// A frame's picture carried by motion from one pair of references.
struct MotionFill::Carried {
  Image moved[3];  // per plane: the motion's picture where the references agree through it, the tie's elsewhere
  Image raw[3];    // per plane: the motion's picture everywhere
  Image lumaNear;  // the nearer reference's woven luma
  Image unmoved;   // the same through the change of brightness to the frame
  std::vector<double> residuals;  // per block, the references' mean absolute difference through the motion
  double trustedShare = 0.0;      // the blocks' mean trust: how far the two references are one picture through the motion
  Image lumaFar;                  // the farther reference's woven luma
  VectorField field;              // the motion, per film frame
  motion::BrightnessChange change;  // nearer = change(farther), through the motion
  int32_t nearer = 0;
  int nearStep = 0, farStep = 0;
};

MotionFill::Carried MotionFill::carried(const MotionFillPlan& plan, const MotionReferences& refs, const Image (&tied)[3],
                                        int topParity, IScriptEnvironment* env, const PVideoFrame* fetched,
                                        CarryMade made) const {
  const bool sampled = made == CarryMade::SampledLuma;
  // A reference rebuilt here is taken as rebuilt (plans never take each
  // other as references both ways).
  auto frameOf = [&](int32_t film, int parity, int slot) {
    return fetched != nullptr ? fetched[slot] : reference(plan, film, parity, env);
  };
  const PVideoFrame nearer[2] = {frameOf(refs.nearer, 0, 0), frameOf(refs.nearer, 1, 1)};
  const PVideoFrame farther[2] = {frameOf(refs.farther, 0, 2), frameOf(refs.farther, 1, 3)};
  auto wovenPlane = [&](const PVideoFrame (&f)[2], int plane) {
    return woven(*f[topParity], *f[1 - topParity], plane, loops_);
  };
  Carried out;
  const int t1 = refs.nearStep, t2 = refs.farStep;
  out.lumaNear = wovenPlane(nearer, PLANAR_Y);
  out.lumaFar = wovenPlane(farther, PLANAR_Y);
  const Image& lumaNear = out.lumaNear;
  const Image& lumaFar = out.lumaFar;
  // A fade changes the brightness along the motion: carried on from the
  // nearer reference to the frame at the rate the two references show.
  // (Between them, their mean needs none.)
  motion::TrustedMotion found;
  if (refs.between) {
    found.field = motion::estimateMotion(lumaNear, lumaFar, t1, t2, loops_);
    found.trust = motion::motionTrust(lumaNear, lumaFar, t1, t2, found.field, loops_, &found.residuals);
  } else {
    found = motion::estimateTrustedMotion(lumaNear, lumaFar, t1, t2, loops_);
  }
  out.field = std::move(found.field);
  const VectorField& field = out.field;
  const motion::BrightnessChange change = found.change;
  const motion::BrightnessChange toFrame = change.repeated(static_cast<double>(t1) / (t2 - t1));
  const std::vector<double>& trusted = found.trust;
  out.residuals = std::move(found.residuals);
  if (!trusted.empty()) {
    double sum = 0.0;
    for (double t : trusted) sum += t;
    out.trustedShare = sum / static_cast<double>(trusted.size());
  }
  if (!sampled) {
    out.unmoved = lumaNear;
    loops_.forEach(out.unmoved.height, [&](int32_t y) {
      float* row = &out.unmoved.px[static_cast<size_t>(y) * static_cast<size_t>(out.unmoved.width)];
      for (int x = 0; x < out.unmoved.width; ++x) row[x] = static_cast<float>(toFrame(row[x]));
    });
  }
  out.change = change;
  out.nearer = refs.nearer;
  out.nearStep = t1;
  out.farStep = t2;

  // Per plane: the motion's picture where the references agree through
  // the motion, the tie's where they do not.
  const int planes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  // Between the references, each weighs by the other's distance in film
  // time: the nearer knows the frame better.
  const double nearShare = refs.between ? static_cast<double>(std::abs(t2)) / (std::abs(t1) + std::abs(t2)) : 1.0;
  // The planes' rows make one loop: the chroma's, shorter, fill the
  // threads' time beside the luma's.
  const int planesMade = sampled ? 1 : 3;
  Image chroma[3][2];
  int firstOfPlane[4] = {0, 0, 0, 0};  // the loop's first row of each plane, and the end
  for (int p = 0; p < planesMade; ++p) {
    const int plane = planes[p];
    if (plane != PLANAR_Y) chroma[p][0] = wovenPlane(nearer, plane), chroma[p][1] = wovenPlane(farther, plane);
    const Image& a = plane == PLANAR_Y ? lumaNear : chroma[p][0];
    const bool empty = a.width <= 0 || a.height <= 0;
    if (!empty) {
      if (!sampled) out.moved[p] = Image(a.width, a.height);
      out.raw[p] = Image(a.width, a.height);
    }
    firstOfPlane[p + 1] = firstOfPlane[p] + (empty ? 0 : a.height);
  }
  for (int p = planesMade; p < 3; ++p) firstOfPlane[p + 1] = firstOfPlane[p];
  loops_.forEach(firstOfPlane[planesMade], [&](int32_t row) {
    const int p = row < firstOfPlane[1] ? 0 : row < firstOfPlane[2] ? 1 : 2;
    const int y = row - firstOfPlane[p];
    const int plane = planes[p];
    const Image& a = plane == PLANAR_Y ? lumaNear : chroma[p][0];
    const Image& b = plane == PLANAR_Y ? lumaFar : chroma[p][1];
    const int sx = std::max(1, lumaNear.width / a.width), sy = std::max(1, lumaNear.height / a.height);
    Image& result = out.moved[p];
    if (sampled && y % 4 >= 2) return;
    // The weave's chroma rows stay where its fields' parity is kept; only
    // the luma's are compared with the motion's.
    const int parity = y % 2 == 0 ? topParity : 1 - topParity;
    if (plane != PLANAR_Y && !plan.tied && plan.keepsParity[parity]) {
      for (int x = 0; x < a.width; ++x) result.ref(x, y) = out.raw[p].ref(x, y) = tied[p].at(x, y);
      return;
    }
    // The block centres' vectors and trust down to this row first, then
    // across to each pixel: bilinear between the centres.
    const double gy = std::clamp(((y + 0.5) * sy - 0.5 - (kBlock / 2 - 0.5)) / kBlock, 0.0,
                                 static_cast<double>(field.rows - 1));
    const int by = std::min(static_cast<int>(gy), field.rows - 1), by1 = std::min(by + 1, field.rows - 1);
    const double fy = gy - by;
    std::vector<Vec> vectors(static_cast<size_t>(field.columns));
    std::vector<double> shares(static_cast<size_t>(field.columns));
    for (int bx = 0; bx < field.columns; ++bx) {
      vectors[static_cast<size_t>(bx)] = field.at(bx, by) * (1 - fy) + field.at(bx, by1) * fy;
      shares[static_cast<size_t>(bx)] =
          trusted[static_cast<size_t>(by) * static_cast<size_t>(field.columns) + static_cast<size_t>(bx)] * (1 - fy) +
          trusted[static_cast<size_t>(by1) * static_cast<size_t>(field.columns) + static_cast<size_t>(bx)] * fy;
    }
    for (int x = 0; x < a.width; ++x) {
      const double gx = std::clamp(((x + 0.5) * sx - 0.5 - (kBlock / 2 - 0.5)) / kBlock, 0.0,
                                   static_cast<double>(field.columns - 1));
      const size_t bx = static_cast<size_t>(std::min(static_cast<int>(gx), field.columns - 1));
      const size_t bx1 = std::min(bx + 1, static_cast<size_t>(field.columns - 1));
      const double fx = gx - static_cast<double>(bx);
      const Vec v = vectors[bx] * (1 - fx) + vectors[bx1] * fx;
      const double share = shares[bx] * (1 - fx) + shares[bx1] * fx;
      const double vx = v.x / sx, vy = v.y / sy;
      double c = motion::lanczosSample(a, x + t1 * vx, y + t1 * vy);
      if (refs.between) c = nearShare * c + (1.0 - nearShare) * motion::lanczosSample(b, x + t2 * vx, y + t2 * vy);
      // (Chroma fades towards its neutral value.)
      c = plane == PLANAR_Y ? toFrame(c) : kNeutralChroma + toFrame.gain * (c - kNeutralChroma);
      out.raw[p].ref(x, y) = static_cast<float>(c);
      if (!sampled) result.ref(x, y) = static_cast<float>(share * c + (1.0 - share) * tied[p].at(x, y));
    }
  });
  return out;
}

// How much of the motion's picture the rows of a parity no field shows
// enough of take against the weave's, which there are the kept parity's
// rows interpolated. The two miss the same fine detail in some pictures and
// different detail, or independent noise, in others, so the share is
// learnt on the nearer reference, which has both parities' rows: the one
// that best matches its rows of this parity, least squares, between those
// rows interpolated from its others and its picture carried by the motion
// from the farther reference. (Taking the motion's picture whole cost a
// noisy frame of photographs 0.8 dB; blending at the share of the two
// errors' variances, as if they were independent, cost painted frames up
// to 1.1 dB.)
double MotionFill::missingRowsMotionShare(const MotionFillPlan& plan, int parity, int topParity, double noise,
                                          const Carried& from) const {
  // Rows the weave steadied or a rebuild made lean on the other rows or on
  // the motion themselves, and would teach the share to lean on them too.
  if (planOf(from.nearer) != nullptr ||
      !std::binary_search(soundReferenceRows_.begin(), soundReferenceRows_.end(), std::make_pair(from.nearer, parity))) {
    return 1.0;
  }
  const Image& nearer = from.lumaNear;
  const Image& farther = from.lumaFar;
  const VectorField& field = from.field;
  if (nearer.width <= 0 || nearer.height <= 0 || field.columns <= 0 || field.rows <= 0) return 1.0;
  const double steps = from.farStep - from.nearStep;
  const int firstRow = parity == topParity ? 0 : 1;
  // One sum over the picture: every other row of the parity and every
  // other column say as much, at a quarter of the samples.
  const int rows = (nearer.height - firstRow + 3) / 4;
  std::vector<double> num(static_cast<size_t>(std::max(rows, 0)), 0.0), den(num.size(), 0.0);
  loops_.forEach(rows, [&](int32_t i) {
    const int y = 4 * i + firstRow;
    const double gy = std::clamp((y - (kBlock / 2 - 0.5)) / kBlock, 0.0, static_cast<double>(field.rows - 1));
    const int by = std::min(static_cast<int>(gy), field.rows - 1), by1 = std::min(by + 1, field.rows - 1);
    const double fy = gy - by;
    for (int x = 0; x < nearer.width; x += 2) {
      const double gx = std::clamp((x - (kBlock / 2 - 0.5)) / kBlock, 0.0, static_cast<double>(field.columns - 1));
      const int bx = std::min(static_cast<int>(gx), field.columns - 1), bx1 = std::min(bx + 1, field.columns - 1);
      const double fx = gx - bx;
      const Vec v = (field.at(bx, by) * (1 - fx) + field.at(bx1, by) * fx) * (1 - fy) +
                    (field.at(bx, by1) * (1 - fx) + field.at(bx1, by1) * fx) * fy;
      const double moved = from.change(motion::lanczosSample(farther, x + steps * v.x, y + steps * v.y));
      const double interpolated = fromOtherRows(nearer, x, y);
      const double own = nearer.at(x, y);
      num[static_cast<size_t>(i)] += (own - interpolated) * (moved - interpolated);
      den[static_cast<size_t>(i)] += (moved - interpolated) * (moved - interpolated);
    }
  });
  double n = 0.0, d = 0.0;
  for (size_t i = 0; i < num.size(); ++i) n += num[i], d += den[i];
  // The frame's kept rows carry their fields' noise scaled by their
  // recipe's gain, where the reference's carry one field's; the cubic's
  // taps hand on (81 + 81 + 1 + 1) / 256 of it to the rows between, on top
  // of what the reference's interpolation misses.
  constexpr double kInterpolatedNoise = 164.0 / 256.0;
  const double extra = kInterpolatedNoise * noise * noise * std::max(keptGain(plan, 1 - parity) - 1.0, 0.0);
  const double pixels = static_cast<double>(std::max(rows, 0)) * ((nearer.width + 1) / 2);
  n += extra * pixels;
  d += extra * pixels;
  return d > 0.0 ? std::clamp(n / d, 0.0, 1.0) : 1.0;
}

std::shared_ptr<const MotionFill::Rebuilt> MotionFill::rebuild(const MotionFillPlan& plan, IScriptEnvironment* env) const {
  // Parity q's picture holds the top rows when q is the first field's parity.
  const int topParity = topFieldFirst_ ? 0 : 1;
  const MotionReferences own = plan.own();
  // The carry that judges the motion's miss is a second motion search, as
  // long as the frame's own: with threads to spare, the two go side by
  // side. A frame that is not tied and has no pair across a join is
  // carried from its own pair, known before its carry is made.
  std::future<std::vector<double>> missAhead;
  const bool judgesMiss = !plan.tied && plan.keepsParity[0] != plan.keepsParity[1];
  if (judgesMiss && !plan.hasAcross && loops_.threads() > 1) {
    missAhead = std::async(std::launch::async, [&] { return carryMiss(plan, own, topParity, env); });
  }
  // The tie's two pictures and the own pair's four, fetched at once: each
  // is a weave of its own, and one after another they held up the rebuild.
  PVideoFrame fetched[6];
  loops_.forEachPiece(6, [&](int32_t i) {
    fetched[i] = i < 2 ? child->GetFrame(2 * plan.frame + i, env)
                       : reference(plan, i < 4 ? own.nearer : own.farther, i % 2, env);
  });
  const PVideoFrame tie[2] = {fetched[0], fetched[1]};
  const int planes[3] = {PLANAR_Y, PLANAR_U, PLANAR_V};
  Image tied[3];
  for (int p = 0; p < 3; ++p) tied[p] = woven(*tie[topParity], *tie[1 - topParity], planes[p], loops_);
  Carried chosen = carried(plan, own, tied, topParity, env, fetched + 2);
  MotionReferences from = plan.own();
  // A tied sliver at a join lies between the frames on either side of it
  // in film time. Where its own pair are no one picture through the motion
  // (a scene cut between them, the sliver on the later one's side) and
  // those two are (the shot goes on across the join), it is interpolated
  // between them, which misses by far less than carrying the pair across
  // the join on past it. (Where the own pair is sound, its one frame's
  // carry beat the frames around the join as often as not: these lie 3-5
  // film frames apart.)
  const bool bridges = plan.tied && plan.hasAcross && own.nearStep * plan.across.nearStep < 0 &&
                       chosen.trustedShare < kOneShotTrust;
  if (bridges) {
    const MotionReferences bridge{own.nearer, plan.across.nearer, own.nearStep, plan.across.nearStep, true};
    Carried between = carried(plan, bridge, tied, topParity, env);
    if (between.trustedShare >= kOneShotTrust) {
      chosen = std::move(between);
      from = bridge;
    }
  }
  if (plan.hasAcross && !from.between) {
    // The pair that explains what the stream shows of the frame better.
    // Where the nearer frame across the join, as it stands, explains it
    // no better than the own pair's picture, the two shots are one and the
    // own pair, nearer in film time, stays: the search across is spared.
    const double mo = misfit(plan, chosen.raw[0], tied[0], topParity, env);
    const PVideoFrame standing[2] = {reference(plan, plan.across.nearer, 0, env),
                                     reference(plan, plan.across.nearer, 1, env)};
    if (misfit(plan, woven(*standing[topParity], *standing[1 - topParity], PLANAR_Y, loops_), tied[0], topParity, env) < mo) {
      Carried across = carried(plan, plan.across, tied, topParity, env);
      if (misfit(plan, across.raw[0], tied[0], topParity, env) < kAcrossMisfitShare * mo) {
        chosen = std::move(across);
        from = plan.across;
      }
    }
  }
  Image (&moved)[3] = chosen.moved;
  const Image& lumaNear = chosen.lumaNear;
  const std::vector<double>& residuals = chosen.residuals;
  // A tied frame takes the share its fields' evidence gives on every row.
  // Any other keeps the weave's rows in its fields' parity, which those
  // fields pin down, and takes the motion's on the other parity's rows as
  // far as the two agree where both exist.
  Image lumaShare(moved[0].width, moved[0].height);
  // Per parity, how much of the motion's picture its rows take where the
  // two agree: all of it on a parity no field shows enough of.
  double motionOnRows[2] = {1.0, 1.0};
  // Per parity, the most of the motion's picture its rows take anywhere.
  double mostOnRows[2] = {1.0, 1.0};
  // Where a kept parity's rows come from its plain recipe instead of the
  // weave's (empty: the weave's rows stay).
  Image plainBase[3];
  // On the rows of a parity no field shows, the least share they take.
  Image unseenShare;
  // A sliver carried from across the join, tied to a frame on the other
  // side of it (its own run, the other shot's): the tie's picture is no
  // fallback where the references disagree or the sliver's field says
  // little, the motion's is.
  const bool tieOfTheOtherShot = plan.tied && from.nearer != plan.nearer &&
                                 (plan.tiedTo < plan.frame) != (from.nearer < plan.frame);
  if (tieOfTheOtherShot) {
    for (int p = 0; p < 3; ++p) moved[p] = chosen.raw[p];
    std::fill(lumaShare.px.begin(), lumaShare.px.end(), 1.0f);
  } else if (plan.tied && from.between && bridges) {
    // Across a join, a frame on either side that the motion makes one
    // picture of says the shot goes on through the sliver, which a field
    // showing a few hundredths of it cannot outweigh; where the two do not
    // agree, block by block, the tie's picture stays.
    std::fill(lumaShare.px.begin(), lumaShare.px.end(), 1.0f);
  } else if (plan.tied) {
    lumaShare.px = evidenceShare(plan, moved[0], tied[0], topParity, env);
  } else {
    // (Where the pair across the join might have been taken instead, the
    // miss's carry starts once the pair is known.)
    if (judgesMiss && !missAhead.valid() && loops_.threads() > 1) {
      missAhead = std::async(std::launch::async, [&] { return carryMiss(plan, from, topParity, env); });
    }
    const double noise = noiseOfReferences(residuals);
    const double keptNoise[2] = {plan.keepsParity[0] ? noise * noise * keptGain(plan, 0) : 0.0,
                                 plan.keepsParity[1] ? noise * noise * keptGain(plan, 1) : 0.0};
    lumaShare.px = betweenRegions(agreementShare(plan, moved[0], tied[0], chosen.unmoved, topParity, keptNoise, loops_),
                                  moved[0].width, moved[0].height, loops_);
    for (int q = 0; q < 2; ++q) {
      if (plan.keepsParity[q]) {
        motionOnRows[q] = keptRowsMotionShare(plan, q, moved[0], tied[0], topParity, noise, keptGain(plan, q));
      }
    }
    for (int q = 0; q < 2; ++q) {
      if (!plan.keepsParity[q] && plan.keepsParity[1 - q]) {
        mostOnRows[q] = missingRowsMotionShare(plan, q, topParity, noise, chosen);
      }
    }
    plainKeptRows(plan, tied, topParity, noise, plainBase, env);
    // Where one parity is kept, the other's rows may take more of the
    // motion's picture than the agreement grants: as much as weighing it
    // against the weave's interpolated rows gives.
    if (plan.keepsParity[0] != plan.keepsParity[1]) {
      const std::vector<double> miss = missAhead.valid() ? missAhead.get() : carryMiss(plan, from, topParity, env);
      const int unseenFirstRow = plan.keepsParity[topParity] ? 1 : 0;
      if (!miss.empty()) {
        unseenShare = Image(moved[0].width, moved[0].height);
        unseenShare.px = betweenRegions(unseenRowsMotionShare(moved[0], tied[0], unseenFirstRow, miss, kRegion, &loops_),
                                        moved[0].width, moved[0].height, loops_);
      }
    }
  }

  auto out = std::make_shared<Rebuilt>();
  out->frame = plan.frame;
  out->from = from;
  for (int q = 0; q < 2; ++q) out->parity[q] = env->NewVideoFrame(vi, 32);
  // Every plane's rows of both parities make one loop.
  struct Rows {
    int p = 0, q = 0, firstRow = 0, first = 0;  // first: the loop's index of the piece's first row
    int sx = 1, sy = 1, width = 0, pitch = 0;
    uint8_t* dst = nullptr;
  };
  std::vector<Rows> pieces;
  int32_t allRows = 0;
  for (int p = 0; p < 3; ++p) {
    const Image& c = moved[p];
    if (c.width <= 0 || c.height <= 0) continue;
    for (int q = 0; q < 2; ++q) {
      Rows r;
      r.p = p, r.q = q, r.firstRow = q == topParity ? 0 : 1, r.first = allRows;
      r.sx = std::max(1, lumaNear.width / c.width), r.sy = std::max(1, lumaNear.height / c.height);
      r.dst = out->parity[q]->GetWritePtr(planes[p]);
      r.pitch = out->parity[q]->GetPitch(planes[p]);
      r.width = out->parity[q]->GetRowSize(planes[p]);
      const int used = std::min(out->parity[q]->GetHeight(planes[p]), (c.height - r.firstRow + 1) / 2);
      if (used <= 0) continue;
      pieces.push_back(r);
      allRows += used;
    }
  }
  loops_.forEach(allRows, [&](int32_t row) {
    const Rows& r = *(std::upper_bound(pieces.begin(), pieces.end(), row,
                                       [](int32_t at, const Rows& piece) { return at < piece.first; }) -
                      1);
    const int p = r.p, q = r.q, sx = r.sx, sy = r.sy;
    const Image& c = moved[p];
    const Image& t = tied[p];
    const Image& b = plainBase[p].px.empty() ? t : plainBase[p];
    const int y = row - r.first, wy = 2 * y + r.firstRow;
    uint8_t* dst = r.dst + static_cast<ptrdiff_t>(y) * r.pitch;
    for (int x = 0; x < r.width && x < c.width; ++x) {
      // (The chroma rows of a kept parity were not moved: c is t there.)
      double beta = std::min(mostOnRows[q], motionOnRows[q] * lumaShare.at(x * sx, wy * sy));
      // The unseen rows' floor is judged region by region, the cap for
      // the parity as a whole: where a region's own evidence says more,
      // it wins.
      if (!plan.keepsParity[q] && !unseenShare.px.empty()) {
        beta = std::max(beta, static_cast<double>(unseenShare.at(x * sx, wy * sy)));
      }
      // (The motion's change is laid on the plain rows where they
      // replace the weave's.)
      const double value = b.at(x, wy) + beta * (c.at(x, wy) - t.at(x, wy));
      dst[x] = static_cast<uint8_t>(std::clamp(std::lround(value), 0L, 255L));
    }
  });
  return out;
}

std::vector<double> MotionFill::carryMiss(const MotionFillPlan& plan, const MotionReferences& from, int topParity,
                                          IScriptEnvironment* env) const {
  if (from.between || from.nearStep == 0 || from.farStep == from.nearStep) return {};
  // The same carry, over the same film frames, onto the nearer reference:
  // from the frames that lie as far from it as the references lie from the
  // frame, in its run (where film frames are numbered without gaps), and
  // none of them rebuilt (whose own references might be these).
  const int32_t first = from.nearer + from.nearStep, second = from.nearer + from.farStep;
  const auto runOf = [&](int32_t j) {
    return std::upper_bound(runStarts_.begin(), runStarts_.end(), j) - runStarts_.begin();
  };
  for (const int32_t j : {first, second}) {
    if (j < 0 || j >= vi.num_frames / 2 || j == plan.frame || runOf(j) != runOf(from.nearer) ||
        (j != from.farther && planOf(j) != nullptr)) {
      return {};
    }
  }
  // The nearer reference and the carry's pair, fetched at once.
  PVideoFrame fetched[6];
  loops_.forEachPiece(6, [&](int32_t i) {
    fetched[i] = reference(plan, i < 2 ? from.nearer : i < 4 ? first : second, i % 2, env);
  });
  const PVideoFrame target[2] = {fetched[0], fetched[1]};
  // Only the luma's miss is asked for, region by region: half of each
  // parity's rows say as much. (Every second column as well lost a
  // photograph's frame 0.45 dB: the carry's error there is finer than two
  // pixels.)
  Image known[3];
  known[0] = woven(*target[topParity], *target[1 - topParity], PLANAR_Y, loops_);
  const Carried onto = carried(plan, MotionReferences{first, second, from.nearStep, from.farStep, false}, known,
                               topParity, env, fetched + 2, CarryMade::SampledLuma);
  // The nearer reference's rows are known better in one parity (a whole
  // field) than in the other: judged on the better of the two.
  std::vector<double> miss[2];
  double mean[2] = {0.0, 0.0};
  for (int row = 0; row < 2; ++row) {
    miss[row] = regionalSquaredDifference(onto.raw[0], known[0], row, kRegion, kMissSampling, &loops_);
    for (double m : miss[row]) mean[row] += m;
  }
  return mean[0] <= mean[1] ? miss[0] : miss[1];
}

// The share of the motion's picture (against the tie's) that best explains
// the fields showing the sliver, per region of the woven luma, interpolated
// between region centres. In such a field the sliver's picture x enters as
// w x; the other frames it shows are taken from their other parity's rows,
// which the tie does not reach (the tie's own solution fits the field
// exactly through its neighbour's rows of this parity). The share is the
// least-squares fit of the field's remainder r = field - w tie - others by
// share * w (moved - tie), held to [0, 1]: where the motion's picture moves
// the prediction away from the field (a cut at the join, a fade the motion
// does not carry), the tie's picture stays.
std::vector<MotionFill::Remainder> MotionFill::remainders(const MotionFillPlan& plan, const Image& tied, int topParity,
                                                          IScriptEnvironment* env) const {
  std::vector<Remainder> out;
  for (const SliverField& shown : plan.shownIn) {
    const int q = shown.field % 2;
    const int firstRow = q == topParity ? 0 : 1;
    const double wk = shown.weights.weightOf(plan.frame);
    const PVideoFrame observed = fields_->GetFrame(shown.field, env);
    std::vector<std::pair<double, Image>> others;
    for (int32_t j = shown.weights.first; j < shown.weights.end; ++j) {
      const double wj = shown.weights.weightOf(j);
      if (j == plan.frame || wj == 0.0) continue;
      const PVideoFrame a = child->GetFrame(2 * j + topParity, env), b = child->GetFrame(2 * j + 1 - topParity, env);
      others.emplace_back(wj, woven(*a, *b, PLANAR_Y, loops_));
    }
    const uint8_t* src = observed->GetReadPtr(PLANAR_Y);
    const int pitch = observed->GetPitch(PLANAR_Y);
    const int fieldRows = observed->GetHeight(PLANAR_Y), fieldWidth = observed->GetRowSize(PLANAR_Y);
    // Smoothed: the other rows' interpolation misses fine vertical detail,
    // which would otherwise outweigh the sliver's small share of the field.
    const int fw = std::min(tied.width, fieldWidth), fh = std::min((tied.height - firstRow + 1) / 2, fieldRows);
    if (fw <= 0 || fh <= 0) continue;
    Image remainder(fw, fh);
    loops_.forEach(fh, [&](int32_t i) {
      const int y = 2 * i + firstRow;
      for (int x = 0; x < fw; ++x) {
        double r = src[static_cast<ptrdiff_t>(i) * pitch + x] - wk * tied.at(x, y);
        for (const auto& [wj, picture] : others) r -= wj * fromOtherRows(picture, x, y);
        remainder.ref(x, i) = static_cast<float>(r);
      }
    });
    out.push_back(Remainder{firstRow, wk, boxSmoothed(remainder, loops_)});
  }
  return out;
}

// The smoothed change a picture of the frame makes against the tie's on a
// remainder's rows.
Image MotionFill::changeOn(const Remainder& r, const Image& picture, const Image& tied) const {
  Image change(r.smoothed.width, r.smoothed.height);
  loops_.forEach(change.height, [&](int32_t i) {
    const int y = 2 * i + r.firstRow;
    for (int x = 0; x < change.width; ++x) change.ref(x, i) = static_cast<float>(r.weight * (picture.at(x, y) - tied.at(x, y)));
  });
  return boxSmoothed(change, loops_);
}

double MotionFill::misfit(const MotionFillPlan& plan, const Image& picture, const Image& tied, int topParity,
                          IScriptEnvironment* env) const {
  double sum = 0.0;
  if (!plan.tied) {
    // The weave's rows of a kept parity are its fields' own account of the
    // frame.
    for (int q = 0; q < 2; ++q) {
      if (!plan.keepsParity[q]) continue;
      for (int y = q == topParity ? 0 : 1; y < picture.height; y += 2) {
        for (int x = 0; x < picture.width; ++x) {
          const double d = picture.at(x, y) - tied.at(x, y);
          sum += d * d;
        }
      }
    }
    return sum;
  }
  // What of the fields showing the frame the picture leaves unexplained.
  for (const Remainder& r : remainders(plan, tied, topParity, env)) {
    const Image change = changeOn(r, picture, tied);
    for (size_t i = 0; i < change.px.size(); ++i) {
      const double d = r.smoothed.px[i] - change.px[i];
      sum += d * d;
    }
  }
  return sum;
}

std::vector<float> MotionFill::evidenceShare(const MotionFillPlan& plan, const Image& moved, const Image& tied,
                                             int topParity, IScriptEnvironment* env) const {
  const int width = moved.width, height = moved.height;
  const int columns = (width + kRegion - 1) / kRegion, rows = (height + kRegion - 1) / kRegion;
  std::vector<double> num(static_cast<size_t>(columns) * static_cast<size_t>(rows), 0.0), den(num.size(), 0.0);
  std::vector<double> rr(num.size(), 0.0), count(num.size(), 0.0);
  for (const Remainder& rem : remainders(plan, tied, topParity, env)) {
    const Image& remainder = rem.smoothed;
    const Image change = changeOn(rem, moved, tied);
    // Region by region, each region's sums in the order of its rows and
    // columns.
    loops_.forEach(static_cast<int32_t>(num.size()), [&](int32_t at) {
      const int rx = at % columns, ry = at / columns;
      const int x0 = rx * kRegion, x1 = std::min(remainder.width, x0 + kRegion);
      const size_t region = static_cast<size_t>(at);
      for (int i = regionFirstRow(ry, rem.firstRow); i < remainder.height && 2 * i + rem.firstRow < (ry + 1) * kRegion;
           ++i) {
        for (int x = x0; x < x1; ++x) {
          const double r = remainder.at(x, i), d = change.at(x, i);
          num[region] += d * r;
          den[region] += d * d;
          rr[region] += r * r;
          count[region] += 1.0;
        }
      }
    });
  }
  // The fit is weighed by its uncertainty: the smaller the sliver's share
  // of its field, the less the field says of it. The whole frame's fit
  // leans on the motion's picture (share 1) as on a prior of spread
  // kFramePrior, each region's on the whole frame's as on one of spread
  // kRegionPrior; the result, which the other rows' error biases low, is
  // read as a decision: at or below kRejected the tie, from kAccepted on the
  // motion.
  auto leaned = [](double fit, double variance, double prior, double spread) {
    if (!(variance > 0.0)) return fit;
    return (fit / variance + prior / (spread * spread)) / (1.0 / variance + 1.0 / (spread * spread));
  };
  auto fitOf = [](double n, double d, double rr, double count, double* variance) {
    const double fit = n / d;
    const double residual = std::max(rr - fit * n, 0.0);
    *variance = residual / count * kCorrelatedPixels / d;
    return fit;
  };
  double numAll = 0.0, denAll = 0.0, rrAll = 0.0, countAll = 0.0;
  for (size_t i = 0; i < num.size(); ++i) numAll += num[i], denAll += den[i], rrAll += rr[i], countAll += count[i];
  std::vector<double> share(num.size(), 1.0);
  if (denAll > 0.0 && countAll > 0.0) {
    double variance = 0.0;
    const double fit = fitOf(numAll, denAll, rrAll, countAll, &variance);
    const double whole = leaned(fit, variance, 1.0, kFramePrior);
    for (size_t i = 0; i < share.size(); ++i) {
      double regional = whole;
      if (den[i] > 0.0 && count[i] > 0.0) {
        double v = 0.0;
        const double f = fitOf(num[i], den[i], rr[i], count[i], &v);
        regional = leaned(f, v, whole, kRegionPrior);
      }
      share[i] = std::clamp((regional - kRejected) / (kAccepted - kRejected), 0.0, 1.0);
    }
  }
  return betweenRegions(share, width, height, loops_);
}

PClip weaveWithMotionFill(PClip fields, const CadenceModel& model, IScriptEnvironment* env, int threads) {
  auto* weave = new ConditionedWeave(fields, model, env, threads);
  const PClip woven(weave);
  return new MotionFill(woven, std::move(fields), weave->ties(), model, threads, weave->knownSliverRecipes(), weave);
}

}  // namespace morvane
