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
// Every recipe is worked out in the constructor; GetFrame only reads them,
// so it may be called from several threads at once.
#ifndef MORVANE_CADENCE_CONDITIONED_WEAVE_H
#define MORVANE_CADENCE_CONDITIONED_WEAVE_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "cadence/cadence_model.h"
#include "models/weight_span.h"
#include "video_filter_interface.h"

namespace morvane {

constexpr double kSteadyGain = 3.5;

// Many weight spans in two arrays: all their weights one after another, and
// per span where its weights start. A span costs 16 bytes besides its
// weights, where a WeightSpan of its own costs a block of the heap more,
// which over the hours of a film adds up to more than the weights.
class FlatSpans {
 public:
  struct View {
    int32_t first = 0;
    int32_t count = 0;
    const double* weights = nullptr;

    int32_t end() const { return first + count; }
    // frame must lie in [first, end()).
    double weightOf(int32_t frame) const { return weights[frame - first]; }
    WeightSpan span() const;
  };

  void reserve(size_t spans, size_t weights);
  void push(const WeightSpan& span);
  void push(const View& span);
  size_t size() const { return entries_.size(); }
  View operator[](size_t i) const {
    const Entry& e = entries_[i];
    return View{e.first, e.count, weights_.data() + e.offset};
  }

 private:
  struct Entry {
    int64_t offset = 0;
    int32_t first = 0;
    int32_t count = 0;
  };
  std::vector<Entry> entries_;
  std::vector<double> weights_;
};

// A film frame the stream shows too little of to be solved for, and the
// neighbour its recipe ties it to.
struct SliverTie {
  int32_t frame = 0;
  int32_t neighbour = 0;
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

  ParityRecipe recipe(int32_t filmFrame, int32_t parity) const;
  int32_t filmFrameCount() const { return filmFrames_; }
  // In ascending frame order.
  const std::vector<SliverTie>& ties() const { return ties_; }

 private:
  PVideoFrame steadiedFrame(const FlatSpans::View& own, const FlatSpans::View& other, int32_t parity,
                            IScriptEnvironment* env) const;

  int32_t filmFrames_ = 0;
  std::vector<SliverTie> ties_;
  bool topFieldFirst_ = true;
  PClip parityFields_[2];
  VideoInfo fieldInfo_;
  // Per parity and film frame: the plain recipe over this parity's fields,
  // and where the frame is steadied, its index in the steadied recipes
  // (-1 where it is not), which replace the plain one.
  FlatSpans plain_[2];
  std::vector<int32_t> steadiedAt_[2];
  FlatSpans steadiedOwn_[2];
  FlatSpans steadiedOther_[2];
};

}  // namespace morvane

#endif
