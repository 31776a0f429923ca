// Film frames the stream shows only as a sliver, rebuilt by motion
// compensation from the frames beside them in film time.
//
// The weave ties such a frame (one an edit leaves in a tenth of a field, the
// clip's first or last one seen in under half of one field) to a neighbour:
// the blend equations carry next to nothing of it, so the tie hands it that
// neighbour's picture, a whole frame's motion away. Here the motion is
// measured between two soundly rebuilt frames of the same run of film (no
// edit between them and the sliver) and carried to the sliver's time:
// interpolated halfway where the run has a frame on either side of it,
// extrapolated one frame on where the sliver starts or ends a run. A frame
// beside a join may belong to the shot on the join's other side (a scene cut
// between it and the rest of its run): the two frames across the join,
// carried over the film frames the edit removed, offer a second picture,
// which replaces the first where the frame's fields say it explains them
// far better. Where the frame's own pair straddles a scene cut, and the
// frames on either side of it across the join are one shot through the
// motion, it is interpolated between those two instead, whatever the few
// hundredths of a field that show it say. A frame
// that starts or ends a run is not tied when it lasts longer, but one parity
// may still see it for under half a field, or not at all: it keeps
// the other parity's rows and takes the motion's picture on that one's, as
// far as the two agree on the rows the weave keeps, or as far as weighing it
// against the weave's rows there gives, where the motion's error can be
// judged on the nearer reference (unseen_rows.h). On the kept rows, which
// carry their few fields' noise scaled up, the motion's picture takes the
// share the two pictures' noise gives it (none on a clean clip); where the
// weave steadied those rows, its plain recipe's rows replace them as far as
// their noise allows. The rows of the parity that sees the frame too
// little take at most the share of the motion's picture, against the kept
// rows interpolated, that suits the nearer reference best.
//
// The motion (motion_search.h: a vector per 16x16 block of the woven luma)
// is interpolated between block centres, so that a zoom moves smoothly.
// Carried to one side, the picture also changes brightness at the rate the
// two references show (a fade). Where the two references do not agree
// through the motion (a cut between them, something uncovered) the tie's
// picture is kept, blended in block by block.
//
// The sliver's own field is the check: region by region, the share of the
// motion's picture against the tie's that best explains that field (its
// other frames taken from their other parity's rows) decides between them,
// weighed by how much the field says, which is little where the sliver's
// share of it is small. A scene cut at the join, where the sliver belongs to
// the shot before, keeps the tie.
//
// Which frames are rebuilt, and from which, is settled in the constructor.
// A rebuild reads only the clips; its one shared state is a cache of the
// last few rebuilt frames, under a lock, so GetFrame may be called from several
// threads at once and gives the same bytes whatever the order of calls.
#ifndef MORVANE_CADENCE_MOTION_FILL_H
#define MORVANE_CADENCE_MOTION_FILL_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "cadence/cadence_model.h"
#include "cadence/conditioned_weave.h"
#include "cadence/loop_threads.h"
#include "cadence/made_once.h"
#include "cadence/motion_search.h"
#include "models/weight_span.h"
#include "video_filter_interface.h"

namespace morvane {

// How a sliver is rebuilt: from film frames nearer and farther, at distance
// nearStep and farStep film frames (negative: earlier). With between, they
// lie on either side of it and the picture is their mean through the motion;
// otherwise it is the nearer one carried one frame on.
struct SliverField {
  int32_t field = 0;
  WeightSpan weights;  // the film frames the field shows
};

// Two frames of one run of film a frame is carried from: nearStep and
// farStep film frames from it (negative: earlier).
struct MotionReferences {
  int32_t nearer = 0, farther = 0;
  int32_t nearStep = 0, farStep = 0;
  bool between = false;
};

struct MotionFillPlan {
  int32_t frame = 0;
  int32_t nearer = 0;
  int32_t farther = 0;
  bool between = false;
  // A frame the weave ties; otherwise one its fields show in part, whose
  // rows in those fields' parity the weave's picture keeps.
  bool tied = true;
  int32_t tiedTo = -1;  // the tie's neighbour, for a tied frame
  // Untied only: per parity, whether its fields show the frame long enough
  // for the weave's rows in that parity to stay.
  bool keepsParity[2] = {false, false};
  std::vector<SliverField> shownIn;  // the fields that show the frame
  double shownFor[2] = {0.0, 0.0};   // per parity, how long its fields show the frame, in fields
  // For a frame beside a join: the two nearest frames of the run on the
  // join's other side, with the film frames the edit removed counted in
  // their steps. Where a scene cut lies between the frame and the rest of
  // its own run, the frame's shot goes on across the join; the frame's
  // fields decide which pair explains them better.
  bool hasAcross = false;
  MotionReferences across;

  int32_t nearStep() const { return nearer - frame; }
  int32_t farStep() const { return farther - frame; }
  MotionReferences own() const { return MotionReferences{nearer, farther, nearStep(), farStep(), between}; }
};

// How many film frames on frame `after` lies from `before`, the frames on
// either side of the join at segment s's first field (s >= 1): 1 and for
// each film frame the edit removed whole, one more. The fields removed are
// the whole number that carries the earlier segment's grid of breaks onto
// the later one's.
int32_t filmStepAcrossJoin(const CadenceModel& model, size_t s);

// The plans of the tied frames, and of the frames that start or end a run
// of film (at a join or the clip's ends) and that one parity sees for under
// half a field, that have two references in their own run (neither
// of those); any other keeps the weave's picture.
std::vector<MotionFillPlan> motionFillPlans(const std::vector<SliverTie>& ties, const CadenceModel& model);

class MotionFill : public GenericVideoFilter {
 public:
  // weave: one picture per parity and film frame (ConditionedWeave's
  // output) of fields, the stream it repairs; ties: the weave's ties; the
  // model is read here and not kept. A frame's motion is searched on
  // `threads` threads, to the same vectors at every count.
  // knownSliver: the weave's recipes of the frames around its ties with
  // the slivers' pictures given; a frame whose sliver is rebuilt here takes
  // that recipe, with the rebuilt picture.
  // recipesFrom: the weave, read here and not kept, for the plain recipes
  // of the kept parities it steadies and for which references' rows it
  // steadies; without it those rows stay the weave's, and a parity no
  // field shows enough of takes the motion's picture wherever it agrees.
  MotionFill(PClip weave, PClip fields, const std::vector<SliverTie>& ties, const CadenceModel& model,
             int threads = 1, std::vector<KnownSliverRecipe> knownSliver = {},
             const ConditionedWeave* recipesFrom = nullptr);
  ~MotionFill() override;

  PVideoFrame GetFrame(int n, IScriptEnvironment* env) override;

  const std::vector<MotionFillPlan>& plans() const { return plans_; }

 private:
  struct Rebuilt;
  struct Carried;
  // The rows of one field showing the plan's frame, less what the tie's
  // picture and the other frames it shows account for, smoothed.
  struct Remainder {
    int firstRow = 0;     // of the woven picture
    double weight = 0.0;  // the frame's in the field
    motion::Image smoothed;
  };
  std::shared_ptr<const Rebuilt> rebuild(const MotionFillPlan& plan, IScriptEnvironment* env) const;
  // The plan of a film frame, or null.
  const MotionFillPlan* planOf(int32_t frame) const;
  std::shared_ptr<const Rebuilt> rebuilt(const MotionFillPlan& plan, IScriptEnvironment* env) const;
  PVideoFrame besideSliver(const KnownSliverRecipe& recipe, const MotionFillPlan& plan, IScriptEnvironment* env) const;
  PVideoFrame reference(const MotionFillPlan& plan, int32_t film, int parity, IScriptEnvironment* env) const;
  // What a carry makes: every plane, the motion's picture raw and blended
  // with the tie's where the references disagree, and the nearer reference
  // through the change of brightness; or, to judge the motion's miss on a
  // known picture, the luma's raw picture alone on half of its rows (rows
  // 4i and 4i + 1; the rest left 0).
  enum class CarryMade { Whole, SampledLuma };
  // fetched, when given: the references' parity pictures, nearer 0 and 1
  // then farther 0 and 1, fetched already. With SampledLuma, tied's chroma
  // is not read.
  Carried carried(const MotionFillPlan& plan, const MotionReferences& refs, const motion::Image (&tied)[3],
                  int topParity, IScriptEnvironment* env, const PVideoFrame* fetched = nullptr,
                  CarryMade made = CarryMade::Whole) const;
  std::vector<Remainder> remainders(const MotionFillPlan& plan, const motion::Image& tied, int topParity,
                                    IScriptEnvironment* env) const;
  motion::Image changeOn(const Remainder& r, const motion::Image& picture, const motion::Image& tied) const;
  // How badly a picture of the plan's frame explains what the stream shows
  // of it, summed: its fields' remainders, or the rows the weave keeps.
  double misfit(const MotionFillPlan& plan, const motion::Image& picture, const motion::Image& tied, int topParity,
                IScriptEnvironment* env) const;
  double missingRowsMotionShare(const MotionFillPlan& plan, int parity, int topParity, double noise,
                                const Carried& from) const;
  // A kept parity's rows where the weave steadied them: as far as the noise
  // allows, its plain recipe's instead (nullptr: none).
  const WeightSpan* plainKept(int32_t frame, int32_t parity) const;
  // The factor by which the weave's rows of a kept parity scale their
  // fields' noise (without the weave's recipes, 1 / s^2 for rows shown for
  // s fields in all).
  double keptGain(const MotionFillPlan& plan, int32_t parity) const;
  void plainKeptRows(const MotionFillPlan& plan, const motion::Image (&tied)[3], int topParity, double noise,
                     motion::Image (&base)[3], IScriptEnvironment* env) const;
  // Per region of the woven luma, the mean squared error of the carry
  // from `from` made over the same film frames onto its nearer reference;
  // empty where its run holds no such frames.
  std::vector<double> carryMiss(const MotionFillPlan& plan, const MotionReferences& from, int topParity,
                                IScriptEnvironment* env) const;
  std::vector<float> evidenceShare(const MotionFillPlan& plan, const motion::Image& moved, const motion::Image& tied,
                                   int topParity, IScriptEnvironment* env) const;

  PClip fields_;
  // A rebuild's loops; one rebuild at a time uses its threads, any other
  // runs on its caller alone.
  mutable LoopThreads loops_;
  bool topFieldFirst_ = true;
  std::vector<MotionFillPlan> plans_;  // ascending frame order
  std::vector<KnownSliverRecipe> knownSliver_;  // of rebuilt slivers, ascending frame and parity order
  struct PlainKept {
    int32_t frame = 0;
    int32_t parity = 0;
    WeightSpan own;  // over the parity's fields: index i is field 2i + parity
  };
  std::vector<PlainKept> plainKept_;  // ascending frame and parity order
  // The plans' references and parities whose rows are sound: plain recipes
  // of their own fields, not steadied. Ascending.
  std::vector<std::pair<int32_t, int32_t>> soundReferenceRows_;
  struct KeptGain {
    int32_t frame = 0;
    int32_t parity = 0;
    double gain = 0.0;
  };
  std::vector<KeptGain> keptGains_;  // per plan and kept parity, with the weave's recipes
  std::vector<int32_t> runStarts_;  // the first film frame of each run of film, ascending
  // The rebuilt frames near the requests: a rebuild may take another as a
  // reference, and the frames beside a sliver take the sliver's picture.
  // Last, so that rebuilds still running ahead finish before the rest goes.
  mutable MadeOnce<Rebuilt> rebuilt_;
};

// The cadence repair of a field stream: the weave of the model's frames,
// its slivers rebuilt by motion (what CadenceReversal returns).
PClip weaveWithMotionFill(PClip fields, const CadenceModel& model, IScriptEnvironment* env, int threads = 1);

}  // namespace morvane

#endif
