#include <cmath>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/bob.h"
#include "frameserver/synthetic_film.h"
#include "support/memory_clip.h"

namespace {

using frameserver::SyntheticFilm;
using frameserver::SyntheticFilmOptions;

SyntheticFilmOptions Small(double phase, double noise_sigma = 0, int fields = 120) {
  SyntheticFilmOptions o;
  o.width = 64;
  o.height = 48;
  o.fields = fields;
  o.phase = phase;
  o.noise_sigma = noise_sigma;
  return o;
}

double RootMeanSquareDifference(const PVideoFrame& a, const PVideoFrame& b) {
  const std::vector<uint8_t> pa = test_support::PlaneBytes(a, PLANAR_Y), pb = test_support::PlaneBytes(b, PLANAR_Y);
  double sum = 0;
  for (size_t i = 0; i < pa.size(); ++i) sum += (pa[i] - pb[i]) * (pa[i] - pb[i]);
  return std::sqrt(sum / pa.size());
}

TEST(SyntheticFilm, WeightsAreTheBoxOverlapsOfFilmFramesWithEachField) {
  for (double phase : {0.0, 0.25, 0.6}) {
    SCOPED_TRACE(phase);
    const SyntheticFilm film(Small(phase));
    std::vector<double> film_total(film.FilmFrameCount());
    for (int j = 0; j < film.Options().fields; ++j) {
      const std::vector<SyntheticFilm::Share> shares = film.FieldWeights(j);
      ASSERT_FALSE(shares.empty());
      ASSERT_LE(shares.size(), 2u);
      double sum = 0;
      for (size_t s = 0; s < shares.size(); ++s) {
        EXPECT_GT(shares[s].weight, 0);
        if (s > 0) {
          EXPECT_EQ(shares[s].film_frame, shares[s - 1].film_frame + 1);
        }
        // Film frame k covers [(k - phase) * 25/12, (k + 1 - phase) * 25/12) in fields.
        const double start = (shares[s].film_frame - phase) * 25 / 12, end = start + 25.0 / 12;
        EXPECT_NEAR(shares[s].weight, std::min(j + 1.0, end) - std::max(double(j), start), 1e-12);
        sum += shares[s].weight;
        film_total[shares[s].film_frame] += shares[s].weight;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << "field " << j;
    }
    // Every film frame is seen; those not cut off at either end last 25/12 fields.
    for (int k = 1; k + 1 < film.FilmFrameCount(); ++k) EXPECT_NEAR(film_total[k], 25.0 / 12, 1e-9) << k;
    EXPECT_GT(film_total.front(), 0);
    EXPECT_GT(film_total.back(), 0);
  }
}

TEST(SyntheticFilm, WithoutPhaseEveryTwentyFiveFieldsHoldTwelveFilmFramesAndStartClean) {
  const SyntheticFilm film(Small(0.0, 0, 100));
  EXPECT_EQ(film.FilmFrameCount(), 48);
  for (int block = 0; block < 4; ++block) {
    const std::vector<SyntheticFilm::Share> first = film.FieldWeights(25 * block);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].film_frame, 12 * block);
    EXPECT_EQ(film.FieldWeights(25 * block + 24).back().film_frame, 12 * block + 11);
  }
}

TEST(SyntheticFilm, FieldsAreTheWeightedFilmFramesRoundedOnTheRowsOfTheirParity) {
  for (double phase : {0.0, 0.4}) {
    SCOPED_TRACE(phase);
    const SyntheticFilm film(Small(phase, 0, 60));
    const PClip fields = film.Fields(), frames = film.Film();
    for (int j : {0, 1, 2, 7, 24, 25, 33, 58, 59}) {
      const std::vector<SyntheticFilm::Share> shares = film.FieldWeights(j);
      const PVideoFrame field = fields->GetFrame(j, nullptr);
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        std::vector<std::vector<uint8_t>> sources;
        for (const SyntheticFilm::Share& s : shares)
          sources.push_back(test_support::PlaneBytes(frames->GetFrame(s.film_frame, nullptr), plane));
        const int width = field->GetRowSize(plane), rows = field->GetHeight(plane);
        std::vector<uint8_t> expected;
        for (int r = 0; r < rows; ++r)
          for (int x = 0; x < width; ++x) {
            double value = 0;
            for (size_t s = 0; s < shares.size(); ++s) value += shares[s].weight * sources[s][(2 * r + j % 2) * width + x];
            expected.push_back(static_cast<uint8_t>(std::floor(value + 0.5)));
          }
        ASSERT_EQ(test_support::PlaneBytes(field, plane), expected) << "field " << j << " plane " << plane;
      }
    }
  }
}

TEST(SyntheticFilm, ClipsDescribeFieldsInterlacedFramesAndFilm) {
  const SyntheticFilm film(Small(0.0, 0, 100));
  const PClip field_clip = film.Fields(), woven_clip = film.Interlaced(), film_clip = film.Film();
  const VideoInfo& fields = field_clip->GetVideoInfo();
  EXPECT_EQ(fields.width, 64);
  EXPECT_EQ(fields.height, 24);
  EXPECT_EQ(fields.num_frames, 100);
  EXPECT_EQ(fields.fps_numerator, 50u);
  EXPECT_TRUE(fields.IsYV12() && fields.IsFieldBased() && fields.IsTFF());
  const VideoInfo& woven = woven_clip->GetVideoInfo();
  EXPECT_EQ(woven.height, 48);
  EXPECT_EQ(woven.num_frames, 50);
  EXPECT_EQ(woven.fps_numerator, 25u);
  EXPECT_TRUE(woven.IsTFF() && !woven.IsFieldBased());
  const VideoInfo& truth = film_clip->GetVideoInfo();
  EXPECT_EQ(truth.height, 48);
  EXPECT_EQ(truth.num_frames, film.FilmFrameCount());
  EXPECT_EQ(truth.fps_numerator, 24u);
  EXPECT_EQ(truth.image_type, 0);

  // Interlaced frame k holds field 2k on its even rows and 2k + 1 on its odd rows.
  const PVideoFrame frame = film.Interlaced()->GetFrame(3, nullptr);
  const std::vector<uint8_t> top = test_support::PlaneBytes(film.Fields()->GetFrame(6, nullptr), PLANAR_Y);
  const std::vector<uint8_t> bottom = test_support::PlaneBytes(film.Fields()->GetFrame(7, nullptr), PLANAR_Y);
  const std::vector<uint8_t> woven_bytes = test_support::PlaneBytes(frame, PLANAR_Y);
  for (int r = 0; r < 24; ++r)
    for (int x = 0; x < 64; ++x) {
      ASSERT_EQ(woven_bytes[(2 * r) * 64 + x], top[r * 64 + x]);
      ASSERT_EQ(woven_bytes[(2 * r + 1) * 64 + x], bottom[r * 64 + x]);
    }
}

TEST(SyntheticFilm, ContentMovesVisiblyCutsOnceAndStandsStillForASecond) {
  SyntheticFilmOptions options = Small(0.0, 0, 250);
  options.width = 160;
  options.height = 96;
  const SyntheticFilm film(options);
  const PClip frames = film.Film();
  const int cut = film.SceneCutFilmFrame();
  const auto [still_first, still_end] = film.StillFilmFrames();
  EXPECT_EQ(film.FilmFrameCount(), 120);
  EXPECT_NEAR(cut, 48, 2);
  EXPECT_NEAR(still_first, 84, 2);
  EXPECT_EQ(still_end - still_first, 12);  // a tenth of a short clip, at most one second

  for (int k = 1; k < film.FilmFrameCount(); ++k) {
    const double difference = RootMeanSquareDifference(frames->GetFrame(k - 1, nullptr), frames->GetFrame(k, nullptr));
    if (k > still_first && k < still_end) {
      EXPECT_EQ(difference, 0) << k;
    } else if (k == cut) {
      EXPECT_GT(difference, 40) << k;
    } else {
      // Motion far above the 2.9 at which the analysis calls a step a repeat, but no cut.
      EXPECT_GT(difference, 14) << k;
      EXPECT_LT(difference, 32) << k;
    }
  }
}

// The film frames are low-passed vertically, as interlaced video is made, so
// once bobbed the two fields of one film frame look alike while a change of
// film frame stands out: what the break analysis needs to tell repeats from
// breaks.
TEST(SyntheticFilm, FieldsOfOneFilmFrameLookAlikeOnceBobbed) {
  SyntheticFilmOptions options = Small(0.0, 0, 200);
  options.width = 160;
  options.height = 96;
  const SyntheticFilm film(options);
  const auto [still_first, still_end] = film.StillFilmFrames();
  // Film frames of the still stretch all show one picture.
  auto picture = [&](int film_frame) { return film_frame >= still_first && film_frame < still_end ? still_first : film_frame; };
  const PClip bobbed = frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst);
  int repeats = 0, changes = 0;
  for (int j = 1; j < options.fields; ++j) {
    const std::vector<SyntheticFilm::Share> before = film.FieldWeights(j - 1), here = film.FieldWeights(j);
    if (before.size() != 1 || here.size() != 1) continue;
    const double step = RootMeanSquareDifference(bobbed->GetFrame(j - 1, nullptr), bobbed->GetFrame(j, nullptr));
    if (picture(before[0].film_frame) == picture(here[0].film_frame)) {
      EXPECT_LT(step, 1.8) << "fields " << j - 1 << " and " << j;
      ++repeats;
    } else {
      EXPECT_GT(step, 14) << "fields " << j - 1 << " and " << j;
      ++changes;
    }
  }
  EXPECT_GT(repeats, 10);
  EXPECT_GT(changes, 4);
}

TEST(SyntheticFilm, NoiseIsSeededPerFieldAndIndependentOfRequestOrder) {
  const SyntheticFilm clean(Small(0.3));
  const SyntheticFilm noisy(Small(0.3, 2.0));
  const SyntheticFilm again(Small(0.3, 2.0));
  SyntheticFilmOptions other_seed = Small(0.3, 2.0);
  other_seed.seed = 7;
  const SyntheticFilm reseeded(other_seed);

  const PClip a = noisy.Fields(), b = again.Fields();
  const PVideoFrame late_first = b->GetFrame(40, nullptr);  // b is asked in another order
  b->GetFrame(3, nullptr);
  EXPECT_EQ(test_support::PlaneBytes(a->GetFrame(3, nullptr), PLANAR_Y),
            test_support::PlaneBytes(b->GetFrame(3, nullptr), PLANAR_Y));
  EXPECT_EQ(test_support::PlaneBytes(a->GetFrame(40, nullptr), PLANAR_Y), test_support::PlaneBytes(late_first, PLANAR_Y));
  EXPECT_NE(test_support::PlaneBytes(a->GetFrame(40, nullptr), PLANAR_Y),
            test_support::PlaneBytes(reseeded.Fields()->GetFrame(40, nullptr), PLANAR_Y));

  const double difference = RootMeanSquareDifference(a->GetFrame(40, nullptr), clean.Fields()->GetFrame(40, nullptr));
  EXPECT_NEAR(difference, 2.0, 0.3);  // sigma, with rounding
}

TEST(SyntheticFilm, RefusesShapesItCannotRender) {
  const SyntheticFilmOptions good = Small(0.0);
  struct Case {
    const char* label;
    SyntheticFilmOptions options;
  } cases[] = {{"odd width", good}, {"height not a multiple of 4", good}, {"no fields", good},
               {"negative phase", good}, {"phase of a whole frame", good}, {"negative noise", good}};
  cases[0].options.width = 63;
  cases[1].options.height = 46;
  cases[2].options.fields = 0;
  cases[3].options.phase = -0.1;
  cases[4].options.phase = 1.0;
  cases[5].options.noise_sigma = -1;
  for (const Case& c : cases) EXPECT_THROW(SyntheticFilm{c.options}, std::invalid_argument) << c.label;
  EXPECT_THROW(SyntheticFilm(good).FieldWeights(good.fields), std::out_of_range);
}

}  // namespace
