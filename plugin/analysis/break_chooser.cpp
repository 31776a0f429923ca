#include "analysis/break_chooser.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace morvane {

bool BreakClassifier::isBlend(int32_t a, IScriptEnvironment* env) {
  // A position that is not a number passes both range tests.
  if (geometry_.blendPosition(a, env) < 0.01) return false;
  if (geometry_.blendPosition(a, env) > 0.99) return false;
  return geometry_.cosineAt(a, env) <= cosineThreshold_;
}

bool BreakClassifier::isRepeat(int32_t a, IScriptEnvironment* env) {
  if (a == 0) return false;
  if (isBlend(a - 1, env) || isBlend(a, env)) return false;
  return geometry_.stepDifference(a, env) <= repeatThreshold_;
}

BreakList BreakClassifier::breaksAt(int32_t a, IScriptEnvironment* env) {
  if (isBlend(a, env)) {
    return {static_cast<double>(a + 1) - geometry_.blendPosition(a, env)};
  }
  if (!isBlend(a + 1, env) && !isRepeat(a + 1, env)) {
    return {static_cast<double>(a + 1)};
  }
  return {};
}

BreakList BreakClassifier::breaksIn(int32_t first, int32_t end, IScriptEnvironment* env) {
  BreakList breaks;
  for (int32_t a = first; a < end; ++a) {
    const BreakList here = breaksAt(a, env);
    breaks.insert(breaks.end(), here.begin(), here.end());
  }
  return breaks;
}

namespace {

// Ascending, with every value that is not a number after all numbers and
// equivalent to the others like it: a strict weak order, which a plain < is
// not once a NaN is present. A NaN threshold makes no field a blend, so its
// place only decides which of several equally good candidates is met last;
// placed last, a NaN candidate whose count equals the current choice's
// displaces it (the tie rule takes the last one met), and the final list is
// then classified with no blends at all.
bool numbersFirstAscending(double x, double y) {
  if (std::isnan(x)) return false;
  if (std::isnan(y)) return true;
  return x < y;
}

}  // namespace

std::vector<double> BreakChooser::candidates(int32_t first, int32_t end, IScriptEnvironment* env) const {
  std::vector<double> values;
  values.reserve(static_cast<size_t>(std::max(end - first, 0)) + 2);
  values.push_back(0.0);
  for (int32_t a = first; a < end; ++a) values.push_back(geometry_.cosineAt(a, env));
  if (end < geometry_.fieldCount()) values.push_back(geometry_.cosineAt(end, env));
  std::sort(values.begin(), values.end(), numbersFirstAscending);
  return values;
}

BreakList BreakChooser::choose(int32_t first, int32_t end, IScriptEnvironment* env) const {
  bool chosen = false;
  double threshold = 0.0;
  size_t chosenCount = 0;
  for (const double candidate : candidates(first, end, env)) {
    BreakClassifier classifier(geometry_, candidate, repeatThreshold_);
    const size_t count = classifier.breaksIn(first, end, env).size();
    if (count >= static_cast<size_t>(std::max(breakCount_, 0)) && (!chosen || count <= chosenCount)) {
      chosen = true;
      threshold = candidate;
      chosenCount = count;
    }
  }

  BreakClassifier classifier(geometry_, threshold, repeatThreshold_);
  BreakList breaks = classifier.breaksIn(first, end, env);
  if (breaks.size() > static_cast<size_t>(std::max(breakCount_, 0))) {
    breaks.resize(static_cast<size_t>(breakCount_));
  }
  return breaks;
}

}  // namespace morvane
