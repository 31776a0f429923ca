/*
 * Chains two models by multiplying their weights: the inner span's two end frames fix the result's
 * bounds through the outer model, then every intermediate frame's share is spread over its source
 * frames.
 */
#include "models/composition.h"

#include "host/variant.h"

namespace morvane {

Composition::Composition(BlendModel* outer, BlendModel* inner) : outer(outer), inner(inner) {
  rate = outer->rate * inner->rate;
}

WeightSpan Composition::weight(int32_t n, IScriptEnvironment* env) {
  if constexpr (!kAlternateVariant) return chain(n, env);
  WeightSpan result;
  try {
    result = chain(n, env);
  } catch (...) {
    env->ThrowError("Morvane: error in Composition::weight.");
  }
  return result;
}

WeightSpan Composition::chain(int32_t n, IScriptEnvironment* env) {
  const WeightSpan intermediate = inner->weight(n, env);
  const int32_t lastIntermediate = intermediate.end - 1;
  int32_t start = 0;
  int32_t stop = 0;
  // The alternate variant asks the outer model about the last intermediate
  // frame first; the order shows in the frames a model fetches.
  if constexpr (kAlternateVariant) {
    stop = outer->weight(lastIntermediate, env).end;
    start = outer->weight(intermediate.first, env).first;
  } else {
    start = outer->weight(intermediate.first, env).first;
    stop = outer->weight(lastIntermediate, env).end;
  }

  WeightSpan result(start, stop);
  for (int64_t f = intermediate.first; f < intermediate.end; ++f) {
    const int32_t frame = static_cast<int32_t>(f);
    const double share = intermediate.weightOf(frame);
    // The end frames are queried a second time here, so the outer model must repeat its answers.
    const WeightSpan sources = outer->weight(frame, env);
    for (int64_t i = sources.first; i < sources.end; ++i) {
      const int32_t source = static_cast<int32_t>(i);
      const double product = share * sources.weightOf(source);
      // Sources shared by several intermediate frames add up: with shares 0.25 and 0.75, outer
      // spans {4: 0.4, 5: 0.6} and {5: 1.0} give source 4 0.1 and source 5 0.15 + 0.75 = 0.9.
      result.weightOf(source) += product;
    }
  }
  return result;
}

}  // namespace morvane
