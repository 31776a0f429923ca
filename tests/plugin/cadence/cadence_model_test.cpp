#include "cadence/cadence_model.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "cadence/cadence_report.h"
#include "frameserver/bob.h"
#include "frameserver/environment.h"
#include "frameserver/synthetic_film.h"
#include "support/coded_material.h"
#include "support/memory_clip.h"
#include "support/scratch_working_directory.h"

namespace {

using morvane::CadenceModel;
using morvane::CadenceSegment;
using morvane::WeightSpan;

double Sum(const WeightSpan& s) {
  double total = 0.0;
  for (double w : s.weights) total += w;
  return total;
}

TEST(CadenceModel, FieldsShowTheFilmFramesTheyOverlapByTheOverlap) {
  // Breaks at 0.5, 2.5, 4.5, 6.5 in 8 fields: five film frames.
  const CadenceModel model({{0, 8, 2.0, 0.5, 1.0}});
  EXPECT_EQ(model.filmFrameCount(), 5);
  struct Row {
    int field, first, end;
    std::vector<double> weights;
  };
  const Row rows[] = {
      {0, 0, 2, {0.5, 0.5}}, {1, 1, 2, {1.0}}, {2, 1, 3, {0.5, 0.5}}, {7, 4, 5, {1.0}},
      {-3, 0, 2, {0.5, 0.5}},  // before the clip: its first field
      {99, 4, 5, {1.0}},       // after it: its last
  };
  for (const Row& r : rows) {
    const WeightSpan s = model.weightOfField(r.field);
    EXPECT_EQ(s.first, r.first) << "field " << r.field;
    EXPECT_EQ(s.end, r.end) << "field " << r.field;
    ASSERT_EQ(s.weights.size(), r.weights.size()) << "field " << r.field;
    for (size_t i = 0; i < s.weights.size(); ++i) EXPECT_DOUBLE_EQ(s.weights[i], r.weights[i]) << "field " << r.field;
  }
}

TEST(CadenceModel, SpansMoveForwardSumToOneAndCoverEveryFilmFrame) {
  const CadenceModel model({{0, 301, morvane::kPeriod24, 0.37, 1.0}, {301, 600, morvane::kPeriod24, 0.5, 1.0}});
  int lastFirst = 0, lastEnd = 0;
  std::vector<bool> seen(static_cast<size_t>(model.filmFrameCount()), false);
  for (int n = 0; n < 600; ++n) {
    const WeightSpan s = model.weightOfField(n);
    ASSERT_GE(s.end - s.first, 1);
    EXPECT_GE(s.first, lastFirst);
    EXPECT_GE(s.end, lastEnd);
    EXPECT_NEAR(Sum(s), 1.0, 1e-12);
    for (int f = s.first; f < s.end; ++f) seen[static_cast<size_t>(f)] = true;
    lastFirst = s.first;
    lastEnd = s.end;
  }
  EXPECT_EQ(lastEnd, model.filmFrameCount());
  for (size_t f = 0; f < seen.size(); ++f) EXPECT_TRUE(seen[f]) << "film frame " << f;
  // The cut at 301 is a break of its own.
  EXPECT_EQ(model.filmFrameCount(), static_cast<int>(model.breaks().size()) + 1);
  EXPECT_EQ(model.weightOfField(301).weights.size(), 1u);
}

// Three hundred fields of realistic film through H.264 at 352x288: the two
// film rates' grids part by only 0.3 field over the clip, and coding
// scatters the estimates. A fit of the wrong rate keeps up with the film by
// a join of its own (at field 151 for the 23.976 film) and then agrees with
// the estimates nearly as well as the right rate: summed agreement chose
// 24 frames/s for both 23.976 clips (by 18.8 against 17.8 and 20.4 against
// 19.9). The estimates' own line, cut only where both fits see an edit,
// shows the film's rate by several standard errors.
TEST(CadenceModelFilmRate, ShortCodedClipsShowTheirRateClearly) {
  if (!test_support::CanEncode(test_support::Codec::H264)) GTEST_SKIP() << "the ffmpeg tool cannot make H.264";
  struct Case {
    const char* name;
    int rateNum, rateDen;
    double noise, firstBreak;
  };
  const Case cases[] = {
      {"23.976", 24000, 1001, 0.0, 0.37},
      {"23.976, noise 1.5", 24000, 1001, 1.5, 0.37},
      {"24", 24, 1, 0.0, 1.6},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    frameserver::SyntheticFilmOptions o;
    o.width = 352;
    o.height = 288;
    o.fields = 300;
    o.material = frameserver::FilmMaterial::Realistic;
    o.film_rate_num = c.rateNum;
    o.film_rate_den = c.rateDen;
    o.noise_sigma = c.noise;
    const double firstFrame = c.firstBreak * c.rateNum / (50.0 * c.rateDen);
    o.phase = 1.0 - (firstFrame - std::floor(firstFrame));
    const frameserver::SyntheticFilm film(o);
    const test_support::ScratchWorkingDirectory scratch;
    const PClip fields = test_support::InMemory(
        test_support::CodedFields(film, test_support::Codec::H264, std::filesystem::current_path().string()));
    frameserver::Environment env;
    const CadenceModel model(frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst), 0.0, &env);
    const double period = 50.0 * c.rateDen / c.rateNum;
    for (const CadenceSegment& s : model.segments()) EXPECT_NEAR(s.period, period, 1e-12);
    const CadenceModel::PeriodChoice& choice = model.periodChoice();
    const double right = c.rateNum == 24 ? choice.miss24 : choice.miss23976;
    const double wrong = c.rateNum == 24 ? choice.miss23976 : choice.miss24;
    EXPECT_GT(wrong - right, 4.0) << "misses " << right << " and " << wrong << " standard errors";
  }
}

TEST(CadenceReport, CarriesSegmentsAndBreaksAsReadableDoubles) {
  const CadenceModel model({{0, 5, 2.0, 0.25, 0.75}, {5, 9, 2.0, 1.5, 1.0}});
  EXPECT_EQ(morvane::cadenceJson(model),
            "{\"segments\": [{\"first_field\": 0, \"end_field\": 5, \"period\": 2, \"phase\": 0.25, "
            "\"confidence\": 0.75}, {\"first_field\": 5, \"end_field\": 9, \"period\": 2, \"phase\": 1.5, "
            "\"confidence\": 1}], \"breaks\": [0.25, 2.25, 4.25, 5, 5.5, 7.5]}\n");
  const CadenceModel odd({{0, 600, morvane::kPeriod24, 0.1, 1.0}});
  const std::string text = morvane::cadenceJson(odd);
  EXPECT_NE(text.find("\"period\": 2.0833333333333335"), std::string::npos) << text.substr(0, 120);
}

}  // namespace
