#include "cadence/cadence_functions.h"

#include <cstdio>
#include <memory>
#include <string>

#include "cadence/cadence_model.h"
#include "cadence/cadence_report.h"
#include "cadence/motion_fill.h"

namespace {

// Optional argument index of args, as a period; 0 when left out. Our
// AVSValue answers an index past the array with the whole array, so the
// size is checked first.
double periodArgument(const AVSValue& args, int index, const char* message, IScriptEnvironment* env) {
  if (!args.IsArray() || args.ArraySize() <= index) return 0.0;
  const AVSValue& value = args[index];
  if (!value.Defined()) return 0.0;
  if (!value.IsFloat()) env->ThrowError(message);
  const double period = value.AsFloat();
  if (period == 0.0) return 0.0;
  if (!(period >= 1.0 && period <= 10.0)) env->ThrowError(message);
  return period;
}

// Optional argument index of args, as a flag; false when left out.
bool flagArgument(const AVSValue& args, int index, const char* message, IScriptEnvironment* env) {
  if (!args.IsArray() || args.ArraySize() <= index) return false;
  const AVSValue& value = args[index];
  if (!value.Defined()) return false;
  if (!value.IsBool()) env->ThrowError(message);
  return value.AsBool();
}

// Writes text to the file name in the current directory, or throws message.
void writeReport(const char* name, const std::string& text, const char* message, IScriptEnvironment* env) {
  std::FILE* file = std::fopen(name, "w");
  if (file == nullptr) env->ThrowError(message);
  const bool written = std::fwrite(text.data(), 1, text.size(), file) == text.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) env->ThrowError(message);
}

// Optional argument index of args, as a thread count from 1 to kMostThreads;
// 1 when left out.
constexpr int kMostThreads = 256;
int threadsArgument(const AVSValue& args, int index, const char* message, IScriptEnvironment* env) {
  if (!args.IsArray() || args.ArraySize() <= index) return 1;
  const AVSValue& value = args[index];
  if (!value.Defined()) return 1;
  if (!value.IsInt() || value.AsInt() < 1 || value.AsInt() > kMostThreads) env->ThrowError(message);
  return value.AsInt();
}

}  // namespace

AVSValue Create_CadenceReversal(AVSValue args, void*, IScriptEnvironment* env) {
  const PClip clip = args[0].AsClip();
  const PClip analysis = args[1].AsClip();
  if (!clip || !analysis) env->ThrowError("CadenceReversal needs a clip to repair and an analysis clip.");
  const double period =
      periodArgument(args, 2, "CadenceReversal: period must lie between 1 and 10 fields per film frame.", env);
  const int threads =
      threadsArgument(args, 3, "CadenceReversal: threads must be a whole number from 1 to 256.", env);
  // The weave and its motion fill read only the model's breaks and
  // segments, and keep nothing of it: what else the fit left is freed
  // before the recipes are solved.
  morvane::CadenceModel model(analysis, period, env, threads);
  model.releaseEstimates();
  return morvane::weaveWithMotionFill(clip, model, env, threads);
}

AVSValue Create_WriteCadence(AVSValue args, void*, IScriptEnvironment* env) {
  const PClip analysis = args[0].AsClip();
  if (!analysis) env->ThrowError("WriteCadence needs a clip.");
  const double period =
      periodArgument(args, 1, "WriteCadence: period must lie between 1 and 10 fields per film frame.", env);
  const bool estimates = flagArgument(args, 2, "WriteCadence: estimates must be true or false.", env);
  const int threads = threadsArgument(args, 3, "WriteCadence: threads must be a whole number from 1 to 256.", env);
  const morvane::CadenceModel model(analysis, period, env, threads);
  writeReport(morvane::kCadenceReportFile, morvane::cadenceJson(model), "WriteCadence: cannot write cadence.json.",
              env);
  if (estimates) {
    writeReport(morvane::kCadenceEstimatesFile, morvane::cadenceEstimatesJson(model),
                "WriteCadence: cannot write cadence estimates.json.", env);
  }
  return 0;
}
