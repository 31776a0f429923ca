#include "cadence/conditioned_weave.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "averaging/weighted_average.h"
#include "cadence/parallel_for.h"
#include "reversal/field_parity_pipeline.h"
#include "reversal/matrix.h"
#include "reversal/pseudo_inverse.h"

namespace morvane {
namespace {

constexpr double kRcond = 1e-6;
// The Q14 coefficient of a weight of 1.
constexpr int32_t kQ14One = 1 << 14;
// How much a prior counts, against one field's equation. The other parity's
// rows interpolated miss a picture's detail at the line rate by far more
// than a field's noise and coding error: on filmed and realistic pictures a
// prior that counted as much as a field pulled a steadied frame's rows
// towards that interpolation (3-13 dB lost on its worst frames), where
// counting it a thirtieth of a field still holds a sliver's noise gain down.
constexpr double kPriorWeight = 0.03;
// A picture whose weights sum below this does not show the frame.
constexpr double kLeastCoverage = 0.5;
// How far a system reaches for a whole field on either side, in fields of
// one parity.
constexpr int32_t kMostChain = 24;

// A film frame shorter than this (in fields) shows in too little of any
// field to be solved for: an edit joined the stream just before or after a
// break. Its system gets one more equation tying it to its longer
// neighbour, which it differs from by one frame's motion.
constexpr double kSliverFrame = 0.25;
constexpr double kSliverTie = 1.0;
// The clip's first and last film frames are seen by one parity only, and by
// it as a share of one field: below this they are tied as slivers are.
constexpr double kSliverEndFrame = 0.5;

// A known picture's equation against a field's: it decides its frame.
constexpr double kKnownScale = 1e3;
// A frame whose picture takes less of a known sliver's than this keeps its
// recipe.
constexpr double kLeastKnownShare = 0.005;

// Scale of a steadied picture's interpolated part.
constexpr double kPriorShare = 1.0;

// Film frames solved at once: the solutions wait here, on the heap of the
// thread that solved them, until they are copied into the flat recipes, so
// the block bounds what a long clip keeps beside its recipes.
constexpr int32_t kSolveBlock = 4096;

struct ParitySystem {
  const FlatSpans* spans = nullptr;           // film frames of field i of the parity
  const std::vector<int32_t>* tiedTo = nullptr;  // per film frame: the neighbour a sliver is tied to, or -1
};

// What a plain solution is, per parity and film frame: kSound, its picture
// may serve as a prior; kCovers, it shows the frame at all.
constexpr uint8_t kSound = 1, kCovers = 2;

// The other parity's sound plain pictures, the priors of a steadied frame.
struct Priors {
  const FlatSpans* pictures = nullptr;          // per film frame
  const std::vector<uint8_t>* flags = nullptr;  // per film frame: kSound where its picture may serve
};

bool isWhole(const FlatSpans::View& s) { return s.count == 1; }

// The least-squares recipe of film frame k over the parity's fields, and,
// with priors, over those fields plus one equation x_j = prior_j for each
// film frame j of the system that has one; the priors' part is folded into
// one recipe over the other parity's fields.
struct Solved {
  WeightSpan fields;
  WeightSpan otherFields;
  double coverage = 0.0;  // sum of all weights: 1 for a frame the system pins down
  double gain = 0.0;      // sum of squared weights over this parity's fields
  double knownShare = 0.0;  // the weight of the known frame's picture, where one is given
};

double squaredSum(const WeightSpan& span) {
  double s = 0.0;
  for (double w : span.weights) s += w * w;
  return s;
}

// The first i in [0, count) for which before(i) is false; before must be
// true on a prefix.
template <typename Before>
int32_t partitionPoint(int32_t count, const Before& before) {
  int32_t lo = 0, hi = count;
  while (lo < hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    if (before(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Fields from the whole field at or before the first field that shows k to
// the whole field at or after the last one: between two whole fields the
// chain of blends pins every frame down.
std::pair<int32_t, int32_t> rowsFor(const ParitySystem& system, int32_t k) {
  const FlatSpans& spans = *system.spans;
  const int32_t count = static_cast<int32_t>(spans.size());
  const int32_t first = partitionPoint(count, [&](int32_t i) { return spans[static_cast<size_t>(i)].end() <= k; });
  const int32_t end = partitionPoint(count, [&](int32_t i) { return spans[static_cast<size_t>(i)].first <= k; });
  if (first >= end) return {first, first};
  int32_t lo = first, hi = end - 1;
  while (lo > 0 && !isWhole(spans[static_cast<size_t>(lo)]) && first - lo < kMostChain) --lo;
  while (hi + 1 < count && !isWhole(spans[static_cast<size_t>(hi)]) && hi - (end - 1) < kMostChain) ++hi;
  return {lo, hi + 1};
}

// The rows and columns of film frame k's system. The system's matrix
// depends on nothing else (besides the pass's priors), so the frames of one
// shape (the frames of one chain of blends, a dozen in a row where a parity
// sees no whole field) share one solution, and it is worked out once.
struct SystemShape {
  int32_t firstRow = 0, endRow = 0, firstCol = 0, endCol = 0;
  bool operator==(const SystemShape& o) const {
    return firstRow == o.firstRow && endRow == o.endRow && firstCol == o.firstCol && endCol == o.endCol;
  }
};

SystemShape shapeOf(const ParitySystem& system, int32_t k) {
  const FlatSpans& spans = *system.spans;
  SystemShape shape;
  std::tie(shape.firstRow, shape.endRow) = rowsFor(system, k);
  shape.firstCol = k;
  shape.endCol = k + 1;
  for (int32_t i = shape.firstRow; i < shape.endRow; ++i) {
    shape.firstCol = std::min(shape.firstCol, spans[static_cast<size_t>(i)].first);
    shape.endCol = std::max(shape.endCol, spans[static_cast<size_t>(i)].end());
  }
  return shape;
}

// The pseudo-inverse of one shape's system; the solution of each of its
// frames is one row of it.
class SolvedSystem {
 public:
  // known: a frame of the system whose picture is given (its tie dropped),
  // or -1.
  SolvedSystem(const ParitySystem& system, const SystemShape& shape, const Priors* priors, int32_t known = -1)
      : shape_(shape), priors_(priors), tiedTo_(*system.tiedTo), known_(known) {
    const FlatSpans& spans = *system.spans;
    fieldRows_ = shape.endRow - shape.firstRow;
    const int32_t cols = shape.endCol - shape.firstCol;
    // A system spans a few dozen frames at most: its ties and priors are
    // counted and placed in two passes instead of being gathered on the heap.
    int32_t tieRows = 0;
    for (int32_t j = shape.firstCol; j < shape.endCol; ++j) {
      if (tieOf(j) >= 0) ++tieRows;
      if (hasPrior(j)) ++priorRows_;
    }
    const int32_t knownRows = known_ >= shape.firstCol && known_ < shape.endCol ? 1 : 0;
    const int32_t usedRows = fieldRows_ + tieRows + priorRows_ + knownRows;
    if (usedRows == 0) return;
    Matrix a(std::max(usedRows, cols), cols, 0.0);
    for (int32_t i = shape.firstRow; i < shape.endRow; ++i) {
      const FlatSpans::View s = spans[static_cast<size_t>(i)];
      for (int32_t f = s.first; f < s.end(); ++f) a.at(i - shape.firstRow, f - shape.firstCol) = s.weightOf(f);
    }
    const double tieScale = std::sqrt(kSliverTie);
    for (int32_t j = shape.firstCol, t = fieldRows_; j < shape.endCol; ++j) {
      const int32_t to = tieOf(j);
      if (to < 0) continue;
      a.at(t, j - shape.firstCol) = tieScale;
      a.at(t, to - shape.firstCol) = -tieScale;
      ++t;
    }
    priorRow_ = fieldRows_ + tieRows;
    for (int32_t j = shape.firstCol, p = priorRow_; j < shape.endCol; ++j) {
      if (hasPrior(j)) a.at(p++, j - shape.firstCol) = priorScale();
    }
    knownRow_ = knownRows > 0 ? priorRow_ + priorRows_ : -1;
    if (knownRow_ >= 0) a.at(knownRow_, known_ - shape.firstCol) = kKnownScale;
    inverse_ = pseudoInverse(a, kRcond);
    solved_ = true;
  }

  // k must be of this shape.
  Solved solutionFor(int32_t k) const {
    Solved out;
    if (!solved_) return out;
    const int32_t row = k - shape_.firstCol;
    out.fields = WeightSpan(shape_.firstRow, shape_.endRow);
    for (int32_t i = 0; i < fieldRows_; ++i) {
      out.fields.weights[static_cast<size_t>(i)] = inverse_.at(row, i);
      out.coverage += inverse_.at(row, i);
    }
    out.gain = squaredSum(out.fields);
    if (knownRow_ >= 0) {
      out.knownShare = inverse_.at(row, knownRow_) * kKnownScale;
      out.coverage += out.knownShare;
    }
    if (priorRows_ == 0) return out;
    // Sum over priors of share_j * (recipe of j over the other parity).
    int32_t otherFirst = 0, otherEnd = 0;
    bool any = false;
    for (int32_t j = shape_.firstCol; j < shape_.endCol; ++j) {
      if (!hasPrior(j)) continue;
      const FlatSpans::View v = (*priors_->pictures)[static_cast<size_t>(j)];
      otherFirst = any ? std::min(otherFirst, v.first) : v.first;
      otherEnd = any ? std::max(otherEnd, v.end()) : v.end();
      any = true;
    }
    out.otherFields = WeightSpan(otherFirst, otherEnd);
    for (int32_t j = shape_.firstCol, p = priorRow_; j < shape_.endCol; ++j) {
      if (!hasPrior(j)) continue;
      const double share = inverse_.at(row, p++) * priorScale();
      const FlatSpans::View v = (*priors_->pictures)[static_cast<size_t>(j)];
      for (int32_t f = v.first; f < v.end(); ++f) {
        out.otherFields.weightOf(f) += share * v.weightOf(f);
        out.coverage += share * v.weightOf(f);
      }
    }
    return out;
  }

 private:
  static double priorScale() { return std::sqrt(kPriorWeight); }
  int32_t tieOf(int32_t j) const {
    if (j == known_) return -1;
    const int32_t to = j >= 0 && static_cast<size_t>(j) < tiedTo_.size() ? tiedTo_[static_cast<size_t>(j)] : -1;
    return to >= shape_.firstCol && to < shape_.endCol ? to : -1;
  }
  bool hasPrior(int32_t j) const {
    return priors_ != nullptr && j >= 0 && static_cast<size_t>(j) < priors_->flags->size() &&
           ((*priors_->flags)[static_cast<size_t>(j)] & kSound) != 0;
  }

  SystemShape shape_;
  const Priors* priors_;
  const std::vector<int32_t>& tiedTo_;
  int32_t fieldRows_ = 0;
  int32_t priorRows_ = 0;
  int32_t priorRow_ = 0;
  int32_t known_ = -1;
  int32_t knownRow_ = -1;
  bool solved_ = false;
  Matrix inverse_;
};

// The frames of one parity to solve, in ascending order, cut into runs of
// one shape each.
struct ShapeRun {
  int32_t parity = 0;
  size_t first = 0, end = 0;  // into the frames to solve
  SystemShape shape;
};

// Solves frames[q] of each parity q (ascending) and hands each solution to
// done(q, index into frames[q], solution), on up to `threads` threads; the
// solutions are the same at every count.
template <typename Done>
void solveFrames(const ParitySystem systems[2], const std::vector<int32_t> frames[2], const Priors* priors[2],
                 int threads, const Done& done) {
  std::vector<ShapeRun> runs;
  for (int32_t q = 0; q < 2; ++q) {
    for (size_t i = 0; i < frames[q].size(); ++i) {
      const SystemShape shape = shapeOf(systems[q], frames[q][i]);
      if (!runs.empty() && runs.back().parity == q && runs.back().shape == shape) {
        runs.back().end = i + 1;
      } else {
        runs.push_back(ShapeRun{q, i, i + 1, shape});
      }
    }
  }
  forEachIndex(static_cast<int32_t>(runs.size()), threads, [&](int32_t r) {
    const ShapeRun& run = runs[static_cast<size_t>(r)];
    const SolvedSystem solved(systems[run.parity], run.shape, priors[run.parity]);
    for (size_t i = run.first; i < run.end; ++i) done(run.parity, i, solved.solutionFor(frames[run.parity][i]));
  });
}

bool isSound(const Solved& s) { return s.gain <= kSteadyGain && s.coverage >= kLeastCoverage; }

// The frame rate of film frames shown twice (once per parity) when fields
// run at fieldRate and a film frame lasts period fields.
void setOutputRate(VideoInfo& vi, double period) {
  const uint64_t num = vi.fps_numerator, den = vi.fps_denominator;
  // 2 / period as a fraction: 24/25 for 24 frames/s, 960/1001 for 23.976.
  uint64_t ratioNum = 0, ratioDen = 1;
  if (period == kPeriod24) {
    ratioNum = 24;
    ratioDen = 25;
  } else if (period == kPeriod23976) {
    ratioNum = 960;
    ratioDen = 1001;
  } else {
    ratioNum = static_cast<uint64_t>(std::llround(2.0 / period * 100000.0));
    ratioDen = 100000;
  }
  uint64_t n = num * ratioNum, d = den * ratioDen;
  while (n > 0xffffffffu || d > 0xffffffffu) {
    n /= 2;
    d /= 2;
  }
  vi.SetFPS(static_cast<unsigned>(n), static_cast<unsigned>(std::max<uint64_t>(d, 1)));
}

}  // namespace

int32_t CoefficientSpans::coefficientOf(double weight) {
  return std::fabs(weight) > kSelectionThreshold ? ToQ14(weight) : 0;
}

double CoefficientSpans::weightOf(int32_t q) {
  // A kept weight is beyond 1/512 (32 / 16384), so ToQ14 (which adds one
  // half and truncates toward zero) never gives it 0. The weight given back
  // maps to q again and lies beyond 1/512 too: a quarter above a positive q,
  // a quarter below q - 1 for a negative one (q is at most -31 then). A
  // whole field is exactly 1.
  if (q == 0) return 0.0;
  if (q == kQ14One) return 1.0;
  return (q > 0 ? q + 0.25 : q - 1.25) / kQ14One;
}

WeightSpan CoefficientSpans::weightsOf(const View& span) {
  WeightSpan out(span.first, span.end());
  for (int32_t i = 0; i < span.count; ++i) out.weights[static_cast<size_t>(i)] = weightOf(span.weights[i]);
  return out;
}

void CoefficientSpans::push(const FlatSpans::View& span) {
  // A recipe spans a few dozen fields at most.
  int32_t coefficients[64];
  std::vector<int32_t> many;
  int32_t* out = coefficients;
  if (span.count > 64) {
    many.resize(static_cast<size_t>(span.count));
    out = many.data();
  }
  for (int32_t i = 0; i < span.count; ++i) out[i] = coefficientOf(span.weights[i]);
  FlatSpansOf<int32_t>::push(span.first, span.count, out);
}

ConditionedWeave::ConditionedWeave(PClip fields, const CadenceModel& model, IScriptEnvironment* env, int threads)
    : GenericVideoFilter(std::move(fields)) {
  fieldInfo_ = vi;
  topFieldFirst_ = !vi.IsBFF();
  const int32_t fieldCount = std::min(vi.num_frames, std::max(model.fieldCount(), 1));
  filmFrames_ = fieldCount > 0 ? model.weightOfField(fieldCount - 1).end : 0;
  const size_t frames = static_cast<size_t>(std::max(filmFrames_, 0));

  // Film frame j lasts from B(j) to B(j + 1); the clip's first and last
  // are cut by its ends, not by an edit, and are left alone.
  std::vector<int32_t> tiedTo(frames, -1);
  const std::vector<double>& breaks = model.breaks();
  auto length = [&](int32_t j) {
    const double start = j == 0 ? 0.0 : breaks[static_cast<size_t>(j) - 1];
    const double end = static_cast<size_t>(j) < breaks.size() ? breaks[static_cast<size_t>(j)] : fieldCount;
    return end - start;
  };
  for (int32_t j = 0; j < filmFrames_ && static_cast<size_t>(j) <= breaks.size(); ++j) {
    const bool end = j == 0 || j + 1 == filmFrames_;
    if (length(j) >= (end ? kSliverEndFrame : kSliverFrame) || filmFrames_ < 2) continue;
    if (j == 0) {
      tiedTo[0] = 1;
    } else if (j + 1 == filmFrames_) {
      tiedTo[static_cast<size_t>(j)] = j - 1;
    } else {
      tiedTo[static_cast<size_t>(j)] = length(j - 1) >= length(j + 1) ? j - 1 : j + 1;
    }
    ties_.push_back(SliverTie{j, tiedTo[static_cast<size_t>(j)]});
  }
  // A field shows one film frame, or two across a break.
  FlatSpans fieldSpans[2];
  ParitySystem systems[2];
  for (int32_t q = 0; q < 2; ++q) {
    parityFields_[q] = new FieldPicker(child, q, env);
    const size_t parityFields = static_cast<size_t>(std::max<int64_t>(int64_t{fieldCount} - q + 1, 0) / 2);
    fieldSpans[q].reserve(parityFields, 2 * parityFields);
    for (int32_t a = q; a < fieldCount; a += 2) fieldSpans[q].push(model.weightOfField(a));
    systems[q] = ParitySystem{&fieldSpans[q], &tiedTo};
  }
  // Plain solutions first: the priors of one parity are the other's sound
  // plain pictures. Every frame's system is solved on its own (LAPACK's
  // dgelss keeps no state between calls), so the frames of a block are
  // shared out over the threads; the blocks are copied into the recipes in
  // order, so the recipes are the same at every thread count.
  std::vector<Solved> block(2 * static_cast<size_t>(std::min(filmFrames_, kSolveBlock)));
  FlatSpans plain[2];
  std::vector<uint8_t> flags[2];
  for (int32_t q = 0; q < 2; ++q) {
    // A plain recipe has a weight for every row of its system: reserved
    // exactly, since a vector that grows holds its old and its new block at
    // once.
    size_t weights = 0;
    for (int32_t k = 0; k < filmFrames_; ++k) {
      const auto [firstRow, endRow] = rowsFor(systems[q], k);
      weights += static_cast<size_t>(endRow - firstRow);
    }
    plain[q].reserve(frames, weights);
    flags[q].reserve(frames);
  }
  for (int32_t start = 0; start < filmFrames_; start += kSolveBlock) {
    const int32_t n = std::min(kSolveBlock, filmFrames_ - start);
    std::vector<int32_t> toSolve[2];
    for (int32_t q = 0; q < 2; ++q) {
      for (int32_t k = start; k < start + n; ++k) toSolve[q].push_back(k);
    }
    const Priors* none[2] = {nullptr, nullptr};
    solveFrames(systems, toSolve, none, threads, [&](int32_t q, size_t i, Solved solved) {
      block[static_cast<size_t>(q) * n + i] = std::move(solved);
    });
    for (int32_t i = 0; i < 2 * n; ++i) {
      const Solved& s = block[static_cast<size_t>(i)];
      plain[i / n].push(s.fields);
      flags[i / n].push_back(static_cast<uint8_t>((isSound(s) ? kSound : 0) | (s.coverage >= kLeastCoverage ? kCovers : 0)));
    }
  }
  const Priors priors[2] = {Priors{&plain[0], &flags[0]}, Priors{&plain[1], &flags[1]}};
  auto isSoundAt = [&](int32_t q, int32_t k) { return (flags[q][static_cast<size_t>(k)] & kSound) != 0; };
  for (int32_t start = 0; start < filmFrames_; start += kSolveBlock) {
    const int32_t n = std::min(kSolveBlock, filmFrames_ - start);
    std::vector<int32_t> toSolve[2];
    for (int32_t q = 0; q < 2; ++q) {
      for (int32_t k = start; k < start + n; ++k) {
        block[static_cast<size_t>(q) * n + static_cast<size_t>(k - start)] = Solved{};
        if (!isSoundAt(q, k)) toSolve[q].push_back(k);
      }
    }
    const Priors* others[2] = {&priors[1], &priors[0]};
    solveFrames(systems, toSolve, others, threads, [&](int32_t q, size_t i, Solved solved) {
      block[static_cast<size_t>(q) * n + static_cast<size_t>(toSolve[q][i] - start)] = std::move(solved);
    });
    for (int32_t i = 0; i < 2 * n; ++i) {
      const int32_t q = i / n, k = start + i % n;
      if (isSoundAt(q, k)) continue;
      const Solved& steady = block[static_cast<size_t>(i)];
      if (steady.coverage < kLeastCoverage) {
        // Neither this parity nor the other's sound pictures around k pin it
        // down (a sliver at the clip's very edge): the other parity's own
        // best picture of it stands in.
        if (!(flags[1 - q][static_cast<size_t>(k)] & kCovers)) continue;
        steadiedOwn_[q].push(WeightSpan{});
        steadiedOther_[q].push(plain[1 - q][static_cast<size_t>(k)]);
      } else {
        steadiedOwn_[q].push(steady.fields);
        steadiedOther_[q].push(steady.otherFields);
      }
      steadiedFrames_[q].push_back(k);
    }
  }

  // A tie hands its neighbours (the frames sharing the sliver's fields)
  // the share of those fields the sliver has, as if it were theirs. With the
  // sliver's picture known, each takes its own share only.
  for (const SliverTie& tie : ties_) {
    for (int32_t q = 0; q < 2; ++q) {
      const SystemShape shape = shapeOf(systems[q], tie.frame);
      bool shown = false;
      for (int32_t i = shape.firstRow; i < shape.endRow; ++i) {
        const FlatSpans::View span = fieldSpans[q][static_cast<size_t>(i)];
        shown = shown || (tie.frame >= span.first && tie.frame < span.end() && span.weightOf(tie.frame) > 0.0);
      }
      if (!shown) continue;
      const SolvedSystem solved(systems[q], shape, nullptr, tie.frame);
      for (int32_t j = shape.firstCol; j < shape.endCol; ++j) {
        if (j == tie.frame || tiedTo[static_cast<size_t>(j)] >= 0) continue;
        const Solved s = solved.solutionFor(j);
        // Only a frame the system pins down soundly, given the sliver.
        if (std::fabs(s.knownShare) < kLeastKnownShare || s.gain > kSteadyGain || std::fabs(s.coverage - 1.0) > 0.01) {
          continue;
        }
        knownSliverRecipes_.push_back(KnownSliverRecipe{j, q, tie.frame, s.fields, s.knownShare});
      }
    }
  }
  std::sort(knownSliverRecipes_.begin(), knownSliverRecipes_.end(),
            [](const KnownSliverRecipe& a, const KnownSliverRecipe& b) {
              return std::tie(a.frame, a.parity) < std::tie(b.frame, b.parity);
            });

  // The recipes are solved: the plain ones are kept as the averaging takes
  // them, one parity at a time.
  for (int32_t q = 0; q < 2; ++q) {
    size_t weights = 0;
    for (size_t k = 0; k < plain[q].size(); ++k) weights += static_cast<size_t>(plain[q][k].count);
    plain_[q].reserve(plain[q].size(), weights);
    for (size_t k = 0; k < plain[q].size(); ++k) plain_[q].push(plain[q][k]);
    plain[q] = FlatSpans();  // its doubles are freed before the next parity's coefficients are made
    steadiedOwn_[q].shrinkToFit();
    steadiedOther_[q].shrinkToFit();
    steadiedFrames_[q].shrink_to_fit();
  }

  vi.num_frames = 2 * filmFrames_;
  setOutputRate(vi, model.segments().empty() ? kPeriod24 : model.segments().front().period);
}

ConditionedWeave::~ConditionedWeave() = default;

int32_t ConditionedWeave::steadiedIndex(int32_t parity, int32_t k) const {
  const std::vector<int32_t>& frames = steadiedFrames_[parity];
  const auto at = std::lower_bound(frames.begin(), frames.end(), k);
  return at != frames.end() && *at == k ? static_cast<int32_t>(at - frames.begin()) : -1;
}

ParityRecipe ConditionedWeave::recipe(int32_t filmFrame, int32_t parity) const {
  const int32_t q = parity & 1;
  if (filmFrame < 0 || filmFrame >= filmFrames_) throw std::out_of_range("ConditionedWeave: no such film frame");
  ParityRecipe r;
  const int32_t at = steadiedIndex(q, filmFrame);
  if (at < 0) {
    r.own = CoefficientSpans::weightsOf(plain_[q][static_cast<size_t>(filmFrame)]);
    return r;
  }
  r.own = steadiedOwn_[q][static_cast<size_t>(at)].span();
  r.other = steadiedOther_[q][static_cast<size_t>(at)].span();
  r.steadied = true;
  return r;
}

WeightSpan ConditionedWeave::plainRecipe(int32_t filmFrame, int32_t parity) const {
  if (filmFrame < 0 || filmFrame >= filmFrames_) throw std::out_of_range("ConditionedWeave: no such film frame");
  return CoefficientSpans::weightsOf(plain_[parity & 1][static_cast<size_t>(filmFrame)]);
}

PVideoFrame ConditionedWeave::GetFrame(int n, IScriptEnvironment* env) {
  if (!fieldInfo_.IsYV12()) env->ThrowError("CadenceReversal requires YV12.");
  if (n < 0 || n >= vi.num_frames) env->ThrowError("CadenceReversal: invalid frame number requested.");
  const int32_t parity = n % 2;
  const size_t k = static_cast<size_t>(n / 2);
  const int32_t at = steadiedIndex(parity, static_cast<int32_t>(k));
  if (at >= 0) {
    return steadiedFrame(steadiedOwn_[parity][static_cast<size_t>(at)], steadiedOther_[parity][static_cast<size_t>(at)],
                         parity, env);
  }
  const CoefficientSpans::View own = plain_[parity][k];
  // A recipe that is one field, whole, is that field (the averaging would
  // copy it).
  int32_t single = -1, used = 0;
  for (int32_t i = own.first; i < own.end(); ++i) {
    const int32_t q = own.weightOf(i);
    if (q != 0) {
      ++used;
      single = q == kQ14One ? i : -1;
    }
  }
  if (used == 1 && single >= 0) return parityFields_[parity]->GetFrame(single, env);
  if (used == 0) {
    // Neither parity shows the frame (only at a clip's very edge): the
    // nearest field stands in.
    const int32_t nearest = std::clamp(n / 2, 0, parityFields_[parity]->GetVideoInfo().num_frames - 1);
    return parityFields_[parity]->GetFrame(std::max(nearest, 0), env);
  }
  WeightedAverage average(parityFields_[parity], CoefficientSpans::weightsOf(own), env, fieldInfo_,
                          KernelPolicy::Fastest);
  return average.GetResult();
}

PVideoFrame ConditionedWeave::steadiedFrame(const FlatSpans::View& own, const FlatSpans::View& other, int32_t parity,
                                            IScriptEnvironment* env) const {
  std::vector<PVideoFrame> ownFrames, otherFrames;
  std::vector<double> ownWeights, otherWeights;
  for (int32_t i = own.first; i < own.end(); ++i) {
    if (std::fabs(own.weightOf(i)) <= kSelectionThreshold) continue;
    ownFrames.push_back(parityFields_[parity]->GetFrame(i, env));
    ownWeights.push_back(own.weightOf(i));
  }
  for (int32_t i = other.first; i < other.end(); ++i) {
    if (std::fabs(other.weightOf(i)) <= kSelectionThreshold) continue;
    otherFrames.push_back(parityFields_[1 - parity]->GetFrame(i, env));
    otherWeights.push_back(other.weightOf(i));
  }
  PVideoFrame out = env->NewVideoFrame(fieldInfo_, 32);
  // This parity's rows sit between the other's: above them when it is the
  // top field.
  const bool ownIsTop = (parity == 0) == topFieldFirst_;
  for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
    const int width = out->GetRowSize(plane), height = out->GetHeight(plane);
    if (width <= 0 || height <= 0) continue;
    // Row by row, so that what a row reads stays in the cache: the prior
    // (the other parity's fields weighed) is made a row at a time as the
    // cubic first reads it, and kept for the next three output rows.
    std::vector<float> prior(static_cast<size_t>(width) * 4);
    int priorRow[4] = {-1, -1, -1, -1};
    auto priorOf = [&](int r) -> const float* {
      float* slot = &prior[static_cast<size_t>(r & 3) * width];
      if (priorRow[r & 3] == r) return slot;
      priorRow[r & 3] = r;
      std::fill(slot, slot + width, 0.0f);
      for (size_t f = 0; f < otherFrames.size(); ++f) {
        const float w = static_cast<float>(otherWeights[f]);
        const uint8_t* src = otherFrames[f]->GetReadPtr(plane) + static_cast<ptrdiff_t>(r) * otherFrames[f]->GetPitch(plane);
        for (int x = 0; x < width; ++x) slot[x] += w * src[x];
      }
      return slot;
    };
    std::vector<float> row(static_cast<size_t>(width));
    uint8_t* dst = out->GetWritePtr(plane);
    const int pitch = out->GetPitch(plane);
    // The other parity's rows j - 1 .. j + 2 around this parity's row y,
    // with the cubic (-1 9 9 -1) / 16; j = y for a top field, y + 1 for a
    // bottom one.
    const float share = static_cast<float>(kPriorShare);
    const float weights[4] = {-1.0f / 16, 9.0f / 16, 9.0f / 16, -1.0f / 16};
    for (int y = 0; y < height; ++y) {
      const int j = ownIsTop ? y : y + 1;
      const int taps[4] = {j - 2, j - 1, j, j + 1};
      std::fill(row.begin(), row.end(), 0.0f);
      for (int t = 0; t < 4; ++t) {
        const float* src = priorOf(std::clamp(taps[t], 0, height - 1));
        const float w = share * weights[t];
        for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] += w * src[x];
      }
      for (size_t f = 0; f < ownFrames.size(); ++f) {
        const float w = static_cast<float>(ownWeights[f]);
        const uint8_t* src = ownFrames[f]->GetReadPtr(plane) + static_cast<ptrdiff_t>(y) * ownFrames[f]->GetPitch(plane);
        for (int x = 0; x < width; ++x) row[static_cast<size_t>(x)] += w * src[x];
      }
      for (int x = 0; x < width; ++x) {
        dst[static_cast<ptrdiff_t>(y) * pitch + x] =
            static_cast<uint8_t>(std::clamp(std::lround(row[static_cast<size_t>(x)]), 0L, 255L));
      }
    }
  }
  return out;
}

}  // namespace morvane
