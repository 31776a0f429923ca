// The film frames of a cadence model rebuilt from a field stream, one
// picture per parity: output frame 2k is film frame k seen through the even
// fields, 2k + 1 through the odd ones (a field stream at twice the film rate,
// which weaving turns into progressive frames).
//
// Each parity's picture of frame k is the least-squares solution of the
// blend system of that parity's fields from the whole (unmixed) field before
// k to the whole field after it. Where the system is badly conditioned (a
// frame the parity sees only as a sliver of a blend, a long chain of blends)
// the solution amplifies noise by its noise gain, the sum of the squared
// weights. Such a frame (gain above kSteadyGain) is solved again with ridge
// priors: one more equation per frame of the system that the other parity
// rebuilds soundly, saying the frame looks like that picture, interpolated to
// this parity's rows.
//
// A tie (a sliver too short to solve for, tied to a neighbour) hands the
// neighbour the sliver's share of their fields. For the frames it changes,
// the recipes with the sliver's picture given instead are solved too, for a
// later stage that rebuilds the sliver by other means.
//
// Every recipe is worked out in the constructor; GetFrame only reads them,
// so it may be called from several threads at once.
#ifndef MORVANE_CADENCE_CONDITIONED_WEAVE_H
#define MORVANE_CADENCE_CONDITIONED_WEAVE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <type_traits>
#include <vector>

#include "cadence/cadence_model.h"
#include "models/weight_span.h"
#include "video_filter_interface.h"

namespace morvane {

constexpr double kSteadyGain = 3.5;

// Many spans of weights in three arrays: all their weights one after
// another, and per span its first frame and where its weights end. A span
// costs 8 bytes besides its weights, where a WeightSpan of its own costs a
// block of the heap more, which over the hours of a film adds up to more than
// the weights. Weight is double for real weights, int32_t for the Q14
// coefficients of the averaging.
template <typename Weight>
class FlatSpansOf {
 public:
  struct View {
    int32_t first = 0;
    int32_t count = 0;
    const Weight* weights = nullptr;

    int32_t end() const { return first + count; }
    // frame must lie in [first, end()).
    Weight weightOf(int32_t frame) const { return weights[frame - first]; }
    WeightSpan span() const {
      static_assert(std::is_same_v<Weight, double>, "a span of coefficients is no span of weights");
      WeightSpan out(first, first + count);
      std::copy(weights, weights + count, out.weights.begin());
      return out;
    }
  };

  void reserve(size_t spans, size_t weights) {
    firsts_.reserve(spans);
    ends_.reserve(spans + 1);
    weights_.reserve(weights);
  }
  // count weights from weights on, for frames first, first + 1, ...
  void push(int32_t first, int32_t count, const Weight* weights) {
    count = std::max(count, 0);
    // The ends are 32-bit: 4 billion weights are far more than memory holds.
    if (weights_.size() + static_cast<size_t>(count) > UINT32_MAX) throw std::length_error("FlatSpans: too many weights");
    firsts_.push_back(first);
    weights_.insert(weights_.end(), weights, weights + count);
    ends_.push_back(static_cast<uint32_t>(weights_.size()));
  }
  void push(const View& span) { push(span.first, span.count, span.weights); }
  size_t size() const { return firsts_.size(); }
  View operator[](size_t i) const {
    const uint32_t begin = ends_[i];
    return View{firsts_[i], static_cast<int32_t>(ends_[i + 1] - begin), weights_.data() + begin};
  }
  // Gives back what the arrays hold beyond their spans.
  void shrinkToFit() {
    firsts_.shrink_to_fit();
    ends_.shrink_to_fit();
    weights_.shrink_to_fit();
  }

 private:
  std::vector<int32_t> firsts_;
  std::vector<uint32_t> ends_ = {0};  // span i's weights are [ends_[i], ends_[i + 1])
  std::vector<Weight> weights_;
};

class FlatSpans : public FlatSpansOf<double> {
 public:
  using FlatSpansOf<double>::push;
  void push(const WeightSpan& span) {
    const int32_t count = std::max(span.end - span.first, 0);
    push(span.first, count, span.weights.data());
  }
};

// Recipes as the averaging takes them: each weight as its Q14 coefficient
// (ToQ14), and 0 for a weight the averaging drops (within
// kSelectionThreshold), which no kept weight rounds to. Half the size of the
// weights, for the same frames.
class CoefficientSpans : public FlatSpansOf<int32_t> {
 public:
  static int32_t coefficientOf(double weight);
  // A weight the averaging takes as coefficient q (0: a weight it drops).
  static double weightOf(int32_t q);
  // The span with every coefficient as such a weight.
  static WeightSpan weightsOf(const View& span);
  void push(const FlatSpans::View& span);
};

// A film frame the stream shows too little of to be solved for, and the
// neighbour its recipe ties it to.
struct SliverTie {
  int32_t frame = 0;
  int32_t neighbour = 0;
};

// Film frame `frame`'s picture in one parity when the picture of a tied
// sliver in that parity is known: the weights over the parity's fields
// (index i is field 2i + parity) and the share of the sliver's picture.
struct KnownSliverRecipe {
  int32_t frame = 0;
  int32_t parity = 0;
  int32_t sliver = 0;
  WeightSpan own;
  double sliverShare = 0.0;
};

struct ParityRecipe {
  WeightSpan own;    // over this parity's fields: index i is field 2i + parity
  WeightSpan other;  // over the other parity's fields, taken interpolated; empty unless steadied
  bool steadied = false;
};

class ConditionedWeave : public GenericVideoFilter {
 public:
  // fields: the clip to repair, one field per frame in field order. The
  // model is read here and not kept. Its recipes are solved here, on
  // `threads` threads, to the same recipes at every count.
  ConditionedWeave(PClip fields, const CadenceModel& model, IScriptEnvironment* env, int threads = 1);
  ~ConditionedWeave() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

  // A plain recipe's weights are given as the averaging takes them
  // (CoefficientSpans::weightOf): the ones it drops as 0, the others with
  // the same Q14 coefficient as their solution.
  ParityRecipe recipe(int32_t filmFrame, int32_t parity) const;
  // The recipe of the frame's parity from its fields alone, as the
  // averaging takes it, also where a steadied one replaces it: exact on a
  // clean clip, where the priors' interpolated rows miss the detail at the
  // line rate.
  WeightSpan plainRecipe(int32_t filmFrame, int32_t parity) const;
  int32_t filmFrameCount() const { return filmFrames_; }
  // In ascending frame order.
  const std::vector<SliverTie>& ties() const { return ties_; }
  // The frames whose recipes a tie changes, solved again with the sliver's
  // picture given instead of the tie, where they are then sound; in
  // ascending frame and parity order.
  const std::vector<KnownSliverRecipe>& knownSliverRecipes() const { return knownSliverRecipes_; }

 private:
  PVideoFrame steadiedFrame(const FlatSpans::View& own, const FlatSpans::View& other, int32_t parity,
                            IScriptEnvironment* env) const;

  // Film frame k's index in the steadied recipes of the parity, or -1.
  int32_t steadiedIndex(int32_t parity, int32_t k) const;

  int32_t filmFrames_ = 0;
  std::vector<SliverTie> ties_;
  std::vector<KnownSliverRecipe> knownSliverRecipes_;
  bool topFieldFirst_ = true;
  PClip parityFields_[2];
  VideoInfo fieldInfo_;
  // Per parity and film frame: the plain recipe over this parity's fields,
  // as the averaging takes it. The frames that are steadied, ascending, and
  // their steadied recipes in that order, which replace the plain ones.
  CoefficientSpans plain_[2];
  std::vector<int32_t> steadiedFrames_[2];
  FlatSpans steadiedOwn_[2];
  FlatSpans steadiedOther_[2];
};

}  // namespace morvane

#endif
