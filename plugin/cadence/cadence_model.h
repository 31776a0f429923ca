// The blend model of a film-cadence conversion, fitted to a whole analysis
// clip: film frame j covers fields [B(j), B(j + 1)), where B(0) is the clip's
// start, B(F) its end and the breaks between follow the fitted cadence
// (cadence_fit.h). Field n shows every film frame its interval overlaps,
// weighted by the overlap.
//
// Everything is measured and fitted in the constructor; afterwards the model
// only reads, so concurrent weight() calls are safe.
#ifndef MORVANE_CADENCE_CADENCE_MODEL_H
#define MORVANE_CADENCE_CADENCE_MODEL_H

#include <cstdint>
#include <vector>

#include "cadence/cadence_fit.h"
#include "cadence/field_measures.h"
#include "models/blend_model.h"
#include "video_filter_interface.h"

namespace morvane {

class CadenceModel : public BlendModel {
 public:
  // Measures the analysis clip (one field per frame, in field order) and
  // fits its cadence; forcedPeriod (fields per film frame) 0 chooses. The
  // distances are worked out on `threads` threads (see measureFields).
  CadenceModel(const PClip& analysis, double forcedPeriod, IScriptEnvironment* env, int threads = 1);
  // From measures already taken, for tests and benchmarks.
  CadenceModel(const FieldMeasures& measures, double forcedPeriod);
  // From a known cadence.
  explicit CadenceModel(std::vector<CadenceSegment> segments);

  // The film frames field n overlaps; n outside the clip is answered as the
  // nearest field.
  WeightSpan weight(int32_t n, IScriptEnvironment* env) override;
  WeightSpan weightOfField(int32_t n) const;

  const std::vector<CadenceSegment>& segments() const { return segments_; }
  const std::vector<double>& breaks() const { return breaks_; }
  int32_t fieldCount() const { return fieldCount_; }
  int32_t filmFrameCount() const { return static_cast<int32_t>(breaks_.size()) + 1; }
  // The final per-field estimates the fit used (confidence 0 where unused).
  const std::vector<BreakEstimate>& estimates() const { return estimates_; }
  // How clearly the automatic choice of film rate was made: for each rate,
  // by how many standard errors the period its own fit's refined estimates
  // show misses it (periodMiss); the chosen rate misses by less. A rate
  // whose estimates show no period misses by infinity; both are 0 when
  // neither shows one, or the period was forced or given.
  struct PeriodChoice {
    double miss24 = 0.0;
    double miss23976 = 0.0;
  };
  const PeriodChoice& periodChoice() const { return periodChoice_; }
  // Frees the estimates (16 bytes a field), for a model that will only be
  // asked for its weights; estimates() is empty afterwards.
  void releaseEstimates() { std::vector<BreakEstimate>().swap(estimates_); }

 private:
  void fit(const FieldMeasures& measures, double forcedPeriod);
  // One film rate's fit, in two stages: the grids and their refinement,
  // then the joins looked for again on the refined estimates.
  struct RateFit;
  RateFit fitGrids(const FieldMeasures& measures, const std::vector<double>& pictureSkip, double period) const;
  void settleJoins(const FieldMeasures& measures, RateFit& rate) const;
  void adopt(std::vector<CadenceSegment> segments);

  int32_t fieldCount_ = 0;
  std::vector<CadenceSegment> segments_;
  std::vector<double> breaks_;
  std::vector<BreakEstimate> estimates_;
  PeriodChoice periodChoice_;
};

}  // namespace morvane

#endif
