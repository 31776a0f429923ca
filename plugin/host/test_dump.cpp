/*
 * Asks a twelve-break model for one span after another and streams each as text to a file; the
 * alternate variant asks through a composition with a parity-0 selector, and the models last only
 * for the call.
 */
#include "host/test_dump.h"

#include <fstream>
#include <utility>

#include "host/create_functions.h"
#include "host/variant.h"
#include "models/composition.h"
#include "models/field_selector.h"
#include "models/span_text.h"
#include "models/twelve_break_model.h"

namespace morvane {

namespace {
const char kDumpFileName[] = "test output.txt";
const char kCannotWrite[] = "Test: cannot write test output.txt.";
constexpr int32_t kDumpedFields = 500;
constexpr int32_t kDumpedParityFrames = 200;
}  // namespace

void RunTestDump(PClip clip, IScriptEnvironment* env) {
  TwelveBreakModel model(std::move(clip));
  FieldSelector evenFields(0);
  Composition evenFieldModel(&model, &evenFields);
  BlendModel& dumped = kAlternateVariant ? static_cast<BlendModel&>(evenFieldModel) : model;
  const int32_t lines = kAlternateVariant ? kDumpedParityFrames : kDumpedFields;

  std::ofstream out(kDumpFileName);
  if (!out) env->ThrowError(kCannotWrite);
  // Past the clip's last whole block the model still answers, with single frames, so n is not
  // checked against the clip's length.
  for (int32_t n = 0; n < lines; ++n) {
    const WeightSpan span = dumped.weight(n, env);
    out << n << "\t" << span << "\n";
  }
  out << "\n";
  // A full disk or a failed flush shows only here; a dump lost silently would
  // be taken for a good one.
  out.close();
  if (!out) env->ThrowError(kCannotWrite);
}

}  // namespace morvane

AVSValue Create_Test(AVSValue args, void* /*user_data*/, IScriptEnvironment* env) {
  morvane::RunTestDump(args[0].AsClip(), env);
  // The script gets the integer 0, not a clip; the result is the file.
  return AVSValue(0);
}
