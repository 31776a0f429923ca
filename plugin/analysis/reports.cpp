/*
 * Two analyses of a clip's fields are run and written out as text, each started by a script
 * function that takes the clip as its first argument. Both check the format before opening any
 * output, so a clip of the wrong format leaves existing reports as they were. One DifferenceCache
 * feeds one BlendGeometry for the whole clip; the break report hands that geometry to a chooser
 * for each block, while the table queries it field by field.
 */
#include "analysis/reports.h"

#include <cstdint>
#include <fstream>

#include "analysis/break_chooser.h"
#include "analysis/difference_cache.h"
#include "host/create_functions.h"

namespace morvane {

namespace {

// The table's marks are fixed and stricter than the chooser's tests: below
// 2.9, not at it; a cosine below 0; a position strictly inside (0.05, 0.95).
constexpr double kMarkStep = 2.9;
constexpr double kMarkPositionLow = 0.05;
constexpr double kMarkPositionHigh = 0.95;

// A report that cannot be written must not pass for a finished one.
void openOrThrow(std::ofstream& file, const char* name, const char* failure, IScriptEnvironment* env) {
  file.open(name, std::ios::out | std::ios::trunc);
  if (!file.is_open()) env->ThrowError(failure);
}

// Closing flushes what is still buffered, so a full disk may show only here. Earlier write errors
// stay set in the stream, which is why the loops need no checks of their own.
void closeOrThrow(std::ofstream& file, const char* failure, IScriptEnvironment* env) {
  file.close();
  if (file.fail()) env->ThrowError(failure);
}

}  // namespace

void WriteBreaks(PClip clip, IScriptEnvironment* env) {
  static const char kCannotWrite[] = "WriteBreaks: cannot write breaks.txt.";
  const int32_t fields = clip->GetVideoInfo().num_frames;
  if (!clip->GetVideoInfo().IsYV12()) env->ThrowError("WriteBreaks function requires YV12.");

  std::ofstream out;
  openOrThrow(out, "breaks.txt", kCannotWrite, env);
  DifferenceCache differences(clip);
  BlendGeometry geometry(differences);

  // The division drops an unfinished last block: 60 fields give 2 blocks, and fields 50 to 59 are
  // not reported.
  const int32_t blocks = fields / kBlockFields;
  for (int32_t block = 0; block < blocks; ++block) {
    const int32_t first = block * kBlockFields;
    out << first << " block:\n";
    const BreakList breaks = BreakChooser(geometry, kRepeatThreshold, kBreakCount).choose(first, first + kBlockFields, env);
    out << breaks.size() << " breaks chosen:\n";
    for (const double x : breaks) out << "\t" << x << "\n";
  }
  closeOrThrow(out, kCannotWrite, env);
}

void Quorlish(PClip clip, IScriptEnvironment* env) {
  static const char kCannotWriteTable[] = "Quorlish: cannot write quorlish.txt.";
  static const char kCannotWriteLog[] = "Quorlish: cannot write blend log.txt.";
  const int32_t fields = clip->GetVideoInfo().num_frames;
  if (!clip->GetVideoInfo().IsYV12()) env->ThrowError("Quorlish requires YV12.");

  std::ofstream table;
  openOrThrow(table, "quorlish.txt", kCannotWriteTable, env);
  std::ofstream blendLog;
  openOrThrow(blendLog, "blend log.txt", kCannotWriteLog, env);
  DifferenceCache differences(clip);
  BlendGeometry geometry(differences);

  for (int32_t i = 0; i < fields; ++i) {
    blendLog << i << "\t";
    // Field 0 has no predecessor and field 1 only one. Their missing values stay empty between the
    // tabs, so the columns keep their places.
    if (i > 0) blendLog << differences.difference(i, i - 1, env);
    blendLog << "\t";
    if (i > 1) blendLog << differences.difference(i, i - 2, env);
    blendLog << "\n";

    // The first and last fields get empty cells, since the marks also look at field i + 1.
    if (i > 0 && i < fields - 1) {
      if (geometry.stepDifference(i, env) < kMarkStep) table << "<";
      if (geometry.stepDifference(i + 1, env) < kMarkStep) table << ">";
      if (geometry.cosineAt(i, env) < 0) {
        const double position = geometry.blendPosition(i, env);
        if (kMarkPositionLow < position && position < kMarkPositionHigh) table << position;
      }
    }
    table << "\t";
    // Fields 24, 49 and so on end a line; a shorter last line gets no newline.
    if (i % kBlockFields == kBlockFields - 1) table << "\n";
  }
  closeOrThrow(blendLog, kCannotWriteLog, env);
  closeOrThrow(table, kCannotWriteTable, env);
}

}  // namespace morvane

AVSValue Create_WriteBreaks(AVSValue args, void* /*user_data*/, IScriptEnvironment* env) {
  morvane::WriteBreaks(args[0].AsClip(), env);
  return 0;
}

AVSValue Create_Quorlish(AVSValue args, void* /*user_data*/, IScriptEnvironment* env) {
  morvane::Quorlish(args[0].AsClip(), env);
  return 0;
}
