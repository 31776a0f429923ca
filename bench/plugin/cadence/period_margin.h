// By how many standard errors the cadence model's automatic choice of film
// rate beat the other rate (CadenceModel::periodChoice), signed by the
// film's true rate: negative when the model chose the wrong one.
#ifndef BENCH_PLUGIN_CADENCE_PERIOD_MARGIN_H
#define BENCH_PLUGIN_CADENCE_PERIOD_MARGIN_H

#include "cadence/cadence_model.h"

namespace cadence_bench {

inline double PeriodMargin(const morvane::CadenceModel& model, int rateNum, int rateDen) {
  const morvane::CadenceModel::PeriodChoice& choice = model.periodChoice();
  return rateNum == 24 * rateDen ? choice.miss23976 - choice.miss24 : choice.miss24 - choice.miss23976;
}

}  // namespace cadence_bench

#endif
