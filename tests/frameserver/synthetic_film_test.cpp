/*
 * Checks SyntheticFilm, which spreads film frames over 50 fields a second, by working out its
 * results a second time from the timing rule. Small, WithTiming and Realistic build the options;
 * the tests then compare the field weights with interval overlaps, the field pictures with
 * weighted film frames, and the breaks with the places where the weights change frame. Other tests
 * look at the scripted events, the noise and seeds, the refused options, encoded copies and
 * photographs as picture sources. Fields are numbered as they are output, while edits are placed
 * by the converted field number before any cutting.
 */
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "frameserver/bob.h"
#include "frameserver/errors.h"
#include "frameserver/synthetic_film.h"
#include "support/coded_material.h"
#include "support/material_measures.h"
#include "temp_dir.h"
#include "support/memory_clip.h"

namespace {

using frameserver::FieldEdit;
using frameserver::FilmMaterial;
using frameserver::SyntheticFilm;
using frameserver::SyntheticFilmOptions;

// The base that the other option builders start from. Film rate, material, seed and edits keep
// their defaults, so a test that depends on one of these sets it itself or relies on the default,
// such as the 24 frames/s behind the 25/12 fields per film frame.
SyntheticFilmOptions Small(double phase, double noise_sigma = 0, int fields = 120) {
  SyntheticFilmOptions o;
  o.width = 64;
  o.height = 48;
  o.fields = fields;
  o.phase = phase;
  o.noise_sigma = noise_sigma;
  return o;
}

// Compares luma only. Both frames must have the same size, since b is indexed by the length of a,
// and must not be empty, since the sum is divided by that length. The bytes are promoted to int
// before the subtraction, so negative differences are handled.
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
    // Adds up each film frame's share over the whole clip, to check the weights along the film as
    // well as within each field.
    std::vector<double> film_total(film.FilmFrameCount());
    for (int j = 0; j < film.Options().fields; ++j) {
      const std::vector<SyntheticFilm::Share> shares = film.FieldWeights(j);
      ASSERT_FALSE(shares.empty());
      // A film frame lasts 25/12 fields, longer than one field, so a field can touch two film
      // frames but not three.
      ASSERT_LE(shares.size(), 2u);
      double sum = 0;
      for (size_t s = 0; s < shares.size(); ++s) {
        EXPECT_GT(shares[s].weight, 0);
        if (s > 0) {
          EXPECT_EQ(shares[s].film_frame, shares[s - 1].film_frame + 1);
        }
        // Film frame k covers [(k - phase) * 25/12, (k + 1 - phase) * 25/12) in fields.
        const double start = (shares[s].film_frame - phase) * 25 / 12, end = start + 25.0 / 12;
        // The overlap of field [j, j + 1) with the film frame. With phase 0.25, frame 0 ends at
        // 0.75 * 25/12 = 1.5625, so field 1 takes 0.5625 of frame 0 and 0.4375 of frame 1.
        EXPECT_NEAR(shares[s].weight, std::min(j + 1.0, end) - std::max(double(j), start), 1e-12);
        sum += shares[s].weight;
        film_total[shares[s].film_frame] += shares[s].weight;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << "field " << j;
    }
    // Every film frame is seen; those not cut off at either end last 25/12 fields.
    for (int k = 1; k + 1 < film.FilmFrameCount(); ++k) EXPECT_NEAR(film_total[k], 25.0 / 12, 1e-9) << k;
    // The end frames may be cut short, but a zero here would mean that the film counts a frame no
    // field shows.
    EXPECT_GT(film_total.front(), 0);
    EXPECT_GT(film_total.back(), 0);
  }
}

TEST(SyntheticFilm, WithoutPhaseEveryTwentyFiveFieldsHoldTwelveFilmFramesAndStartClean) {
  const SyntheticFilm film(Small(0.0, 0, 100));
  // 100 fields * 12/25 = 48 film frames, with no partly shown frame at either end.
  EXPECT_EQ(film.FilmFrameCount(), 48);
  for (int block = 0; block < 4; ++block) {
    const std::vector<SyntheticFilm::Share> first = film.FieldWeights(25 * block);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].film_frame, 12 * block);
    // Film frame 11 covers fields 22.92 to 25, so field 24 belongs to it alone and the next block
    // opens on a fresh film frame.
    EXPECT_EQ(film.FieldWeights(25 * block + 24).back().film_frame, 12 * block + 11);
  }
}

TEST(SyntheticFilm, FieldsAreTheWeightedFilmFramesRoundedOnTheRowsOfTheirParity) {
  for (double phase : {0.0, 0.4}) {
    SCOPED_TRACE(phase);
    const SyntheticFilm film(Small(phase, 0, 60));
    const PClip fields = film.Fields(), frames = film.Film();
    // A sample of both parities that takes in the clip's start, the block boundary between fields
    // 24 and 25, and the last two fields.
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
            // Row r of field j is film row 2r for an even field and 2r + 1 for an odd one. In
            // field 7, row 3 therefore comes from film row 7. The same rule runs on the chroma
            // planes with their own width and height.
            for (size_t s = 0; s < shares.size(); ++s) value += shares[s].weight * sources[s][(2 * r + j % 2) * width + x];
            // Rounds half up, and only once, after the weighted sum; rounding each share by itself
            // could be off by one.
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
  // A field has half the 48 rows of the film frame, and two fields make one interlaced frame:
  // hence 100 fields at 50 a second but 50 woven frames at 25.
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
  // Frame 3 is woven from fields 6 and 7.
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
  // The cut is expected 0.4 of the way through the 120 film frames and the still stretch 0.7 of
  // the way, each give or take two frames.
  EXPECT_NEAR(cut, 48, 2);
  EXPECT_NEAR(still_first, 84, 2);
  EXPECT_EQ(still_end - still_first, 12);  // a tenth of a short clip, at most one second

  for (int k = 1; k < film.FilmFrameCount(); ++k) {
    const double difference = RootMeanSquareDifference(frames->GetFrame(k - 1, nullptr), frames->GetFrame(k, nullptr));
    // Both ends are excluded because the difference is taken from frame k - 1 to k. The step into
    // still_first and the step out at still_end still show motion; only the steps between two
    // still frames are zero.
    if (k > still_first && k < still_end) {
      EXPECT_EQ(difference, 0) << k;
    } else if (k == cut) {
      EXPECT_GT(difference, 40) << k;
    } else {
      // Motion far above the 2.9 at which the analysis calls a step a repeat, but no cut.
      EXPECT_GT(difference, 14) << k;
      // The ceiling for motion stays below the floor of 40 for a cut, so the two can be told apart
      // by the size of the step.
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
    // A field with two shares is a blend of two film frames, so it is neither a clean repeat nor a
    // clean change. Only pairs of unblended fields are measured.
    if (before.size() != 1 || here.size() != 1) continue;
    const double step = RootMeanSquareDifference(bobbed->GetFrame(j - 1, nullptr), bobbed->GetFrame(j, nullptr));
    // Compares pictures, not frame numbers: two different film frames inside the still stretch
    // count as a repeat.
    if (picture(before[0].film_frame) == picture(here[0].film_frame)) {
      EXPECT_LT(step, 1.8) << "fields " << j - 1 << " and " << j;
      ++repeats;
    } else {
      EXPECT_GT(step, 14) << "fields " << j - 1 << " and " << j;
      ++changes;
    }
  }
  // The minimum counts keep the test from passing merely because the loop skipped nearly every
  // pair.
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
  // Here b renders field 40 before field 3, while a is asked for 3 first. Noise drawn from one
  // running generator would give the two clips different bytes; noise that depends on the seed and
  // the field number gives the same.
  const PVideoFrame late_first = b->GetFrame(40, nullptr);  // b is asked in another order
  b->GetFrame(3, nullptr);
  EXPECT_EQ(test_support::PlaneBytes(a->GetFrame(3, nullptr), PLANAR_Y),
            test_support::PlaneBytes(b->GetFrame(3, nullptr), PLANAR_Y));
  EXPECT_EQ(test_support::PlaneBytes(a->GetFrame(40, nullptr), PLANAR_Y), test_support::PlaneBytes(late_first, PLANAR_Y));
  // Same field and same sigma, so only the seed can account for the difference.
  EXPECT_NE(test_support::PlaneBytes(a->GetFrame(40, nullptr), PLANAR_Y),
            test_support::PlaneBytes(reseeded.Fields()->GetFrame(40, nullptr), PLANAR_Y));

  // The same field with and without noise, so the picture cancels out and the noise remains. The
  // 64 x 24 = 1536 luma samples are enough to estimate sigma well within the tolerance.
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
  // Each case spoils one option of an otherwise accepted set, so a throw can be put down to that
  // option alone.
  cases[0].options.width = 63;
  // 46 rows would give fields of 23 rows, which the half-height chroma of YV12 cannot divide
  // evenly.
  cases[1].options.height = 46;
  cases[2].options.fields = 0;
  cases[3].options.phase = -0.1;
  // The phase range is half open: 0 is accepted, 1.0 is not.
  cases[4].options.phase = 1.0;
  cases[5].options.noise_sigma = -1;
  for (const Case& c : cases) EXPECT_THROW(SyntheticFilm{c.options}, std::invalid_argument) << c.label;
  // Valid fields run from 0 to fields - 1, so the field count itself is the first index to be
  // refused.
  EXPECT_THROW(SyntheticFilm(good).FieldWeights(good.fields), std::out_of_range);
}

// FNV-1a over every picture byte of the frames.
uint64_t Digest(const PClip& clip, int frames) {
  uint64_t h = 1469598103934665603ull;
  for (int n = 0; n < frames; ++n) {
    const PVideoFrame f = clip->GetFrame(n, nullptr);
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V})
      for (uint8_t byte : test_support::PlaneBytes(f, plane)) {
        // The digest depends on the order of frames, planes and bytes, on the starting value and
        // on the XOR coming before the multiply. Changing any of these changes the value that the
        // classic test expects, even if the pictures stay the same. The product wraps modulo 2^64.
        h ^= byte;
        h *= 1099511628211ull;
      }
  }
  return h;
}

// The classic material is what earlier measurements and tests were made on:
// its fields stay byte for byte what they were before the source learnt
// other materials, rates and edits.
TEST(SyntheticFilm, ClassicMaterialRendersAsItAlwaysHas) {
  SyntheticFilmOptions o = Small(0.37, 1.5, 240);
  o.width = 96;
  o.height = 64;
  o.seed = 5;
  const SyntheticFilm film(o);
  // One differing byte in any plane of the 240 fields is enough to be expected to change this
  // value. The noise is part of it, so size, phase, sigma and seed must stay as set above.
  EXPECT_EQ(Digest(film.Fields(), o.fields), 0x70efe8b9bb0bf4abull);
}

// One way of timing the film against the fields. The rate is a fraction in film frames per second,
// and the phase is a part of a film frame. An edit is the pair at_field and removed_fields, with
// at_field counted in converted fields before any edit: {50, 7} drops converted fields 50 to 56,
// so output field 50 shows converted field 57.
struct TimingCase {
  const char* label;
  int rate_num, rate_den;
  double phase;
  std::vector<FieldEdit> edits;
};

// Shared by the weight test and the break test, so a new row is checked by both. In the boundary
// row, converted fields 25 to 49 are exactly film frames 12 to 23; the join goes from frame 11 to
// frame 24 with a single break at 25. In the row after it, film frame 12 covers 25 to 27.08, so
// dropping field 26 leaves that frame on both sides of the join.
const TimingCase kTimingCases[] = {
    {"24, no phase", 24, 1, 0.0, {}},
    {"24, phase", 24, 1, 0.37, {}},
    {"23.976, no phase", 24000, 1001, 0.0, {}},
    {"23.976, phase", 24000, 1001, 0.81, {}},
    {"24, edit of an odd count", 24, 1, 0.37, {{50, 7}}},
    {"24, edit on a film boundary", 24, 1, 0.0, {{25, 25}}},   // both ends fall on breaks: no break is lost or doubled
    {"24, edit inside one film frame", 24, 1, 0.0, {{26, 1}}},  // joins a film frame to itself: no break at the join
    {"23.976, two edits", 24000, 1001, 0.2, {{40, 3}, {90, 30}}},
};

// Width, height and the absence of noise come from Small; the rate, phase and edits come from the
// case.
SyntheticFilmOptions WithTiming(const TimingCase& c, int fields, FilmMaterial material = FilmMaterial::Classic) {
  SyntheticFilmOptions o = Small(c.phase, 0, fields);
  o.film_rate_num = c.rate_num;
  o.film_rate_den = c.rate_den;
  o.edits = c.edits;
  o.material = material;
  return o;
}

// The converted field output field j came from, counted here from the edits.
int ConvertedField(const std::vector<FieldEdit>& edits, int j) {
  int removed = 0;
  // Edits must be in ascending order, because each is compared with the position reached after the
  // earlier ones. With edits {40, 3} and {90, 30}, output 86 maps to 89, just before the second
  // edit, while output 87 reaches 90 and so jumps on to 120.
  for (const FieldEdit& e : edits)
    if (e.at_field <= j + removed) removed += e.removed_fields;
  return j + removed;
}

TEST(SyntheticFilm, WeightsAreBoxOverlapsAtEveryRateAndThroughEdits) {
  for (const TimingCase& c : kTimingCases) {
    SCOPED_TRACE(c.label);
    const SyntheticFilm film(WithTiming(c, 150));
    // Fields per film frame: 50/24 = 2.0833 at 24 frames/s and 50 * 1001/24000 = 2.0854 at 23.976.
    const double period = 50.0 * c.rate_den / c.rate_num;
    // Cross-multiplying compares the two rates as fractions, so the clip may state its rate in
    // lowest terms or not.
    EXPECT_EQ(film.Film()->GetVideoInfo().fps_numerator * uint64_t(c.rate_den),
              film.Film()->GetVideoInfo().fps_denominator * uint64_t(c.rate_num));
    for (int j = 0; j < 150; ++j) {
      // An edit removes whole fields, so an output field is always one unbroken interval of the
      // converted stream, [start, start + 1).
      const double start = ConvertedField(c.edits, j);
      const std::vector<SyntheticFilm::Share> shares = film.FieldWeights(j);
      ASSERT_FALSE(shares.empty());
      double sum = 0;
      for (const SyntheticFilm::Share& s : shares) {
        const double first = (s.film_frame - c.phase) * period, end = first + period;
        EXPECT_NEAR(s.weight, std::min(start + 1, end) - std::max(start, first), 1e-9) << "field " << j;
        sum += s.weight;
      }
      EXPECT_NEAR(sum, 1.0, 1e-12) << "field " << j;
      // The film has to reach past the removed fields too: later output fields show film frames
      // further on than their own number suggests.
      EXPECT_LT(shares.back().film_frame, film.FilmFrameCount());
    }
  }
}

// The breaks a reader of the weights would place: inside a field where its
// share moves from one film frame to the next, and between two fields whose
// film frames differ (at an edit's join, say).
std::vector<double> BreaksFromWeights(const SyntheticFilm& film) {
  std::vector<double> breaks;
  // -1 stands for no field seen yet, so the start of the clip does not count as a break.
  int last_frame = -1;
  for (int j = 0; j < film.Options().fields; ++j) {
    const std::vector<SyntheticFilm::Share> shares = film.FieldWeights(j);
    // Catches a change that falls exactly between two fields, where neither field has a second
    // share to reveal it. Without phase or edits, field 24 is all frame 11 and field 25 all frame
    // 12, giving a break at 25.
    if (last_frame >= 0 && shares.front().film_frame != last_frame) breaks.push_back(j);
    double position = j;
    // Stops before the last share, whose end is the end of the field and not necessarily a change
    // of film frame. Without phase, field 2 holds 1/12 of frame 0 and 11/12 of frame 1, so the
    // break lies at 2.0833.
    for (size_t s = 0; s + 1 < shares.size(); ++s) breaks.push_back(position += shares[s].weight);
    last_frame = shares.back().film_frame;
  }
  return breaks;
}

TEST(SyntheticFilm, TrueBreaksAreWhereTheWeightsChangeFilmFrame) {
  for (const TimingCase& c : kTimingCases) {
    SCOPED_TRACE(c.label);
    const SyntheticFilm film(WithTiming(c, 150));
    const std::vector<double> expected = BreaksFromWeights(film), breaks = film.TrueBreaks();
    // The sizes must agree before the loop, which uses one index for both lists.
    ASSERT_EQ(breaks.size(), expected.size());
    for (size_t i = 0; i < breaks.size(); ++i) EXPECT_NEAR(breaks[i], expected[i], 1e-9) << i;
    EXPECT_TRUE(std::is_sorted(breaks.begin(), breaks.end()));

    std::vector<int> joins;
    int removed = 0;
    for (const FieldEdit& e : c.edits) {
      // Turns the edit position into output numbering by taking off what earlier edits removed.
      // For {40, 3} and {90, 30} the joins are output fields 40 and 87.
      joins.push_back(e.at_field - removed);
      removed += e.removed_fields;
    }
    EXPECT_EQ(film.EditFields(), joins);
  }
}

TEST(SyntheticFilm, EditsCutFieldsOutOfTheConvertedStream) {
  // Field j after the edit is field j + 7 of the same film without it, but
  // for its parity and noise, which follow the output numbering.
  SyntheticFilmOptions whole = Small(0.37, 0, 120), edited = whole;
  whole.material = edited.material = FilmMaterial::Realistic;
  // 120 converted fields less the 8 removed. Both films then end on the same converted field, 119,
  // which is why their film frame counts must agree.
  edited.fields = 112;
  edited.edits = {{50, 8}};
  const SyntheticFilm a(whole), b(edited);
  const PClip a_frames = a.Film(), b_frames = b.Film();
  EXPECT_EQ(a.FilmFrameCount(), b.FilmFrameCount());
  // Fields well before the join, on each side of it, just after it, and the last one. Output 50
  // pairs with field 58 of the uncut film, and output 111 with field 119.
  for (int j : {10, 49, 50, 51, 111}) {
    const std::vector<SyntheticFilm::Share> left = a.FieldWeights(j < 50 ? j : j + 8), right = b.FieldWeights(j);
    ASSERT_EQ(left.size(), right.size()) << j;
    for (size_t s = 0; s < left.size(); ++s) {
      EXPECT_EQ(left[s].film_frame, right[s].film_frame);
      EXPECT_DOUBLE_EQ(left[s].weight, right[s].weight);
    }
    // The rows of its own parity, from the weighted film frames.
    const PVideoFrame field = b.Fields()->GetFrame(j, nullptr);
    const std::vector<uint8_t> luma = test_support::PlaneBytes(field, PLANAR_Y);
    std::vector<std::vector<uint8_t>> sources;
    for (const SyntheticFilm::Share& s : right)
      sources.push_back(test_support::PlaneBytes(b_frames->GetFrame(s.film_frame, nullptr), PLANAR_Y));
    for (int r = 0; r < 24; ++r)
      for (int x = 0; x < 64; ++x) {
        double value = 0;
        // The row parity is that of the output number j, not of the converted field the weights
        // came from.
        for (size_t s = 0; s < right.size(); ++s) value += right[s].weight * sources[s][(2 * r + j % 2) * 64 + x];
        ASSERT_EQ(luma[r * 64 + x], static_cast<uint8_t>(std::floor(value + 0.5))) << "field " << j;
      }
  }
  EXPECT_EQ(b.Fields()->GetVideoInfo().num_frames, 112);
}

TEST(SyntheticFilm, RefusesRatesAndEditsItCannotRender) {
  // What is accepted has limits on both sides. Film at 50 frames/s would last just one field per
  // frame. An edit at field 0 has nothing before it to join to, and a join at 120 lies beyond the
  // last output field, 119. The touching edits {30, 10} and {40, 5} would both join at output
  // field 30, since 40 - 10 = 30.
  struct Case {
    const char* label;
    int rate_num, rate_den;
    std::vector<FieldEdit> edits;
  } cases[] = {
      {"no film rate", 0, 1, {}},
      {"no rate denominator", 24, 0, {}},
      {"50 frames/s film", 50, 1, {}},
      {"negative rate", -24, 1, {}},
      {"an edit removing nothing", 24, 1, {{30, 0}}},
      {"an edit at field 0", 24, 1, {{0, 5}}},
      {"edits out of order", 24, 1, {{60, 5}, {30, 5}}},
      {"overlapping edits", 24, 1, {{30, 10}, {35, 5}}},
      {"touching edits", 24, 1, {{30, 10}, {40, 5}}},
      {"a join past the output", 24, 1, {{120, 5}}},
  };
  for (const Case& c : cases) {
    SyntheticFilmOptions o = Small(0.0);
    o.film_rate_num = c.rate_num;
    o.film_rate_den = c.rate_den;
    o.edits = c.edits;
    EXPECT_THROW(SyntheticFilm{o}, std::invalid_argument) << c.label;
  }
}

// The default size is large enough for picture measurements; tests that only read the script pass
// 64 x 48 to keep rendering small.
SyntheticFilmOptions Realistic(int fields, double phase = 0, int width = 176, int height = 144) {
  SyntheticFilmOptions o = Small(phase, 0, fields);
  o.material = FilmMaterial::Realistic;
  o.width = width;
  o.height = height;
  return o;
}

// Keeps the order of the script, so front() is the earliest event of its kind. The result is empty
// if there is none, and callers that take front() depend on the script having one.
std::vector<SyntheticFilm::Event> EventsOfKind(const SyntheticFilm& film, const std::string& kind) {
  std::vector<SyntheticFilm::Event> found;
  for (const SyntheticFilm::Event& e : film.Events())
    if (e.kind == kind) found.push_back(e);
  return found;
}

// The script of a 600-field clip, as the cadence tests use it.
TEST(SyntheticFilm, RealisticScriptHasEveryHardCaseOfRealFilm) {
  const SyntheticFilm film(Realistic(600, 0.0, 64, 48));
  const std::vector<SyntheticFilm::Event> events = film.Events();
  for (size_t i = 0; i < events.size(); ++i) {
    // Events are half-open ranges of film frames, so first < end means that each lasts at least
    // one frame.
    EXPECT_LT(events[i].first_film_frame, events[i].end_film_frame) << events[i].kind;
    EXPECT_LE(events[i].end_film_frame, film.FilmFrameCount());
    if (i > 0) {
      EXPECT_LE(events[i - 1].first_film_frame, events[i].first_film_frame);
    }
  }
  for (const char* kind : {"pan", "hold", "fast pan", "zoom", "fade", "black", "cut"})
    EXPECT_FALSE(EventsOfKind(film, kind).empty()) << kind;
  const SyntheticFilm::Event hold = EventsOfKind(film, "hold").front();
  EXPECT_GE(hold.end_film_frame - hold.first_film_frame, 24);  // at least a second
  EXPECT_EQ(film.StillFilmFrames(), std::make_pair(hold.first_film_frame, hold.end_film_frame));

  // Film frame k starts at field 25k/12: a cut exactly on field 300, others inside blocks, one out of black.
  bool on_block = false, inside_block = false, out_of_black = false;
  const int black_end = EventsOfKind(film, "black").front().end_film_frame;
  for (const SyntheticFilm::Event& cut : EventsOfKind(film, "cut")) {
    // Kept in twelfths of a field so that the comparisons are exact integers. Film frame 144 gives
    // 25 * 144 = 3600 = 300 * 12, which is a cut exactly on field 300.
    const int start_25ths = 25 * cut.first_film_frame;  // field of the cut, times 12
    on_block = on_block || start_25ths == 300 * 12;
    // A remainder means that the cut's film frame number is not a multiple of 12, so it starts
    // somewhere inside a 25-field block.
    inside_block = inside_block || start_25ths % (25 * 12) != 0;
    out_of_black = out_of_black || cut.first_film_frame == black_end;
  }
  EXPECT_TRUE(on_block && inside_block && out_of_black);
  EXPECT_EQ(film.SceneCutFilmFrame(), 144);
}

TEST(SyntheticFilm, RealisticScriptScalesWithTheClip) {
  for (int fields : {60, 250, 1800}) {
    SCOPED_TRACE(fields);
    const SyntheticFilm film(Realistic(fields, 0.5, 64, 48));
    int covered = 0;  // film frames in some event other than a cut
    // Together, seen and covered show that the events other than cuts tile the film: no film frame
    // lies in two of them, and the total leaves none out. Cuts are left out because they mark
    // frames that already belong to a shot.
    std::vector<bool> seen(film.FilmFrameCount(), false);
    for (const SyntheticFilm::Event& e : film.Events()) {
      ASSERT_GE(e.first_film_frame, 0);
      ASSERT_LE(e.end_film_frame, film.FilmFrameCount());
      if (e.kind != "cut")
        for (int k = e.first_film_frame; k < e.end_film_frame; ++k) {
          EXPECT_FALSE(seen[k]) << k;
          seen[k] = true;
          ++covered;
        }
    }
    EXPECT_EQ(covered, film.FilmFrameCount());
    if (fields >= 1800) {
      EXPECT_GE(EventsOfKind(film, "hold").size(), 3u);  // a longer film goes on from shot to shot
    }
    // Every film frame renders, the last cycle's too.
    film.Film()->GetFrame(film.FilmFrameCount() - 1, nullptr);
  }
}

TEST(SyntheticFilm, RealisticFramesHoldFadeGoBlackAndMoveSlowly) {
  const SyntheticFilm film(Realistic(600));
  const PClip frames = film.Film();
  auto luma = [&](int k) { return test_support::PlaneBytes(frames->GetFrame(k, nullptr), PLANAR_Y); };
  auto mean = [](const std::vector<uint8_t>& p) {
    double sum = 0;
    for (uint8_t v : p) sum += v;
    return sum / p.size();
  };
  const SyntheticFilm::Event hold = EventsOfKind(film, "hold").front();
  const std::vector<uint8_t> held = luma(hold.first_film_frame);
  for (int k = hold.first_film_frame + 1; k < hold.end_film_frame; ++k) EXPECT_EQ(luma(k), held) << k;
  // The frames just outside the hold must differ from it, or the event would understate how long
  // the picture stands still.
  EXPECT_NE(luma(hold.first_film_frame - 1), held);
  EXPECT_NE(luma(hold.end_film_frame), held);

  const SyntheticFilm::Event black = EventsOfKind(film, "black").front();
  for (int k = black.first_film_frame; k < black.end_film_frame; ++k) {
    const PVideoFrame f = frames->GetFrame(k, nullptr);
    // Luma 16 with both chroma planes at 128 is black in video-range YUV. The comparison is exact,
    // so no trace of a picture or moving shape may remain.
    EXPECT_EQ(test_support::PlaneBytes(f, PLANAR_Y), std::vector<uint8_t>(176 * 144, 16)) << k;
    EXPECT_EQ(test_support::PlaneBytes(f, PLANAR_U), std::vector<uint8_t>(88 * 72, 128)) << k;
    EXPECT_EQ(test_support::PlaneBytes(f, PLANAR_V), std::vector<uint8_t>(88 * 72, 128)) << k;
  }
  const SyntheticFilm::Event fade = EventsOfKind(film, "fade").front();
  // Starts from the frame before the fade, so the first frame of the fade must already be darker.
  double previous = mean(luma(fade.first_film_frame - 1));
  for (int k = fade.first_film_frame; k < fade.end_film_frame; ++k) {
    const double m = mean(luma(k));
    EXPECT_LT(m, previous) << k;
    // The fade stays above black to its last frame; the fully black frames belong to the event of
    // their own.
    EXPECT_GT(m, 16) << k;
    previous = m;
  }

  // A slow pan changes every frame a little; a cut changes it all.
  const SyntheticFilm::Event pan = EventsOfKind(film, "pan").front();
  // Begins one frame into the pan, so the step into the shot, which may be a cut, is not measured
  // as slow motion.
  for (int k = pan.first_film_frame + 1; k < pan.first_film_frame + 6; ++k) {
    const double step = RootMeanSquareDifference(frames->GetFrame(k - 1, nullptr), frames->GetFrame(k, nullptr));
    EXPECT_GT(step, 0.5) << k;
    EXPECT_LT(step, 12) << k;
  }
  // Compares the last frame of one shot with the first of the next. The cut that ends the black
  // stretch is passed over, since the frame before it holds no picture.
  for (const SyntheticFilm::Event& cut : EventsOfKind(film, "cut"))
    if (cut.first_film_frame != black.end_film_frame) {
      EXPECT_GT(RootMeanSquareDifference(frames->GetFrame(cut.first_film_frame - 1, nullptr),
                                         frames->GetFrame(cut.first_film_frame, nullptr)),
                15)
          << cut.first_film_frame;
    }
}

TEST(SyntheticFilm, RealisticClipsAreTheSameWhateverTheOrderOfRequests) {
  SyntheticFilmOptions o = Realistic(300, 0.37);
  o.noise_sigma = 1.5;
  o.film_rate_num = 24000;
  o.film_rate_den = 1001;
  const SyntheticFilm forwards(o), backwards(o);
  const PClip a = forwards.Fields(), b = backwards.Fields();
  std::vector<std::vector<uint8_t>> late;
  for (int j = 299; j >= 0; j -= 13) late.push_back(test_support::PlaneBytes(b->GetFrame(j, nullptr), PLANAR_U));
  // Walks late in the order it was filled: entry i is field 299 - 13 * i. As 299 = 13 * 23, the
  // run ends on field 0, and the odd step takes in both parities.
  size_t i = 0;
  for (int j = 299; j >= 0; j -= 13) EXPECT_EQ(test_support::PlaneBytes(a->GetFrame(j, nullptr), PLANAR_U), late[i++]) << j;
  o.seed = 2;
  const SyntheticFilm reseeded(o);
  // Compares film frames, not fields, so the seed must change the picture material itself and not
  // only the noise laid over the fields.
  EXPECT_NE(test_support::PlaneBytes(reseeded.Film()->GetFrame(10, nullptr), PLANAR_Y),
            test_support::PlaneBytes(forwards.Film()->GetFrame(10, nullptr), PLANAR_Y));
}

// How hard the realistic material is, at the size the cadence tests use:
// the nearest field, line-doubled, scores about as on real film transfers
// (38-39 dB) or lower, and two fields of one film frame differ by several
// RMS once bobbed (the classic material: about 1).
TEST(SyntheticFilm, RealisticMaterialIsAsHardAsRealFilm) {
  const SyntheticFilm film(Realistic(200, 0.37, 720, 576));
  const test_support::NearestFieldScore nearest = test_support::NearestFieldPsnr(film, film.Fields());
  // Bounded on both sides, as material that is too easy or too hard would both mislead. With a
  // peak of 255, 33 dB is an RMS error of about 5.7 and 39 dB one of about 2.9.
  EXPECT_GT(nearest.pooled_psnr, 33);
  EXPECT_LT(nearest.pooled_psnr, 39);
  const double same_frame = test_support::SameFrameBobRms(film);
  EXPECT_GT(same_frame, 4);
  EXPECT_LT(same_frame, 9);
}

// The coded material is the same clip with the coding's losses: every
// field there, in order and parity, close to the clean field but not equal.
TEST(SyntheticFilm, CodedMaterialIsTheClipThroughARealEncoder) {
  struct Case {
    const char* label;
    test_support::Codec codec;
  } cases[] = {{"MPEG-2", test_support::Codec::Mpeg2}, {"H.264", test_support::Codec::H264}};
  const SyntheticFilm film(Realistic(60, 0.37, 352, 288));
  const PClip clean = film.Fields();
  // Counts the codecs that could be run. One missing encoder only drops its own case; the test
  // reports itself as skipped when neither is there.
  int coded_cases = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    if (!test_support::CanEncode(c.codec)) continue;
    ++coded_cases;
    // A fresh directory for each codec keeps their files apart. It is declared before the coded
    // clip, so the clip is released before the directory object goes.
    const fs_test::TempDir dir;
    const PClip coded = test_support::CodedFields(film, c.codec, dir.path().string());
    const VideoInfo& vi = coded->GetVideoInfo();
    // Asserted, not just expected: the comparisons below ask for field 59 and index both pictures
    // by one length.
    ASSERT_EQ(vi.num_frames, 60);
    ASSERT_EQ(vi.width, 352);
    ASSERT_EQ(vi.height, 144);
    // Covers the first and last fields, so a field lost or added at either end would show, and
    // both parities.
    for (int j : {0, 1, 30, 59}) {
      const double difference = RootMeanSquareDifference(coded->GetFrame(j, nullptr), clean->GetFrame(j, nullptr));
      EXPECT_GT(difference, 0.3) << "field " << j;  // coded, not copied
      EXPECT_LT(difference, 8) << "field " << j;    // the same picture, in the same parity
    }
    // Coding makes the nearest field worse, not better.
    EXPECT_LT(test_support::NearestFieldPsnr(film, coded).pooled_psnr, test_support::NearestFieldPsnr(film, clean).pooled_psnr);
  }
  if (coded_cases == 0) GTEST_SKIP() << "the ffmpeg tool is missing or has neither encoder";
}

}  // namespace

namespace photographs {

// A y4m still of one flat colour.
std::string WriteStill(const fs_test::TempDir& dir, const std::string& name, int width, int height) {
  // Writes the header, one FRAME line, then the Y, U and V planes as raw bytes. Chroma is halved
  // in both directions, so width and height should be even: 100 x 80 gives 8000 luma bytes and
  // 2000 for each chroma plane. The stream closes on return, so the file is complete before the
  // caller uses the path.
  const std::string path = (dir.path() / name).string();
  // Binary mode keeps the newlines in the header as single bytes.
  std::ofstream out(path, std::ios::binary);
  out << "YUV4MPEG2 W" << width << " H" << height << " F25:1 Ip A1:1 C420jpeg\nFRAME\n";
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) out.put(static_cast<char>(77));
  out << std::string(static_cast<size_t>(width / 2) * (height / 2), static_cast<char>(100));
  out << std::string(static_cast<size_t>(width / 2) * (height / 2), static_cast<char>(150));
  return path;
}

// Takes its argument by value because nth_element reorders it. The samples must not be empty; for
// an even count this is the upper of the two middle values.
uint8_t MedianOf(std::vector<uint8_t> samples) {
  std::nth_element(samples.begin(), samples.begin() + samples.size() / 2, samples.end());
  return samples[samples.size() / 2];
}

TEST(SyntheticFilm, PhotographsReplaceThePaintedPictures) {
  const fs_test::TempDir dir;
  SyntheticFilmOptions o = Realistic(120, 0.37, 64, 48);
  o.photographs = {WriteStill(dir, "flat.y4m", 100, 80)};
  const SyntheticFilm film(o);
  const PClip frames = film.Film();
  // The first shot pans over the flat photograph, a moving shape in front.
  const PVideoFrame first = frames->GetFrame(0, nullptr);
  // The median ignores the moving shape as long as it covers less than half of the plane, where a
  // mean would be pulled off by it. The three expected values are the flat Y, U and V levels from
  // WriteStill.
  EXPECT_EQ(MedianOf(test_support::PlaneBytes(first, PLANAR_Y)), 77);
  EXPECT_EQ(MedianOf(test_support::PlaneBytes(first, PLANAR_U)), 100);
  EXPECT_EQ(MedianOf(test_support::PlaneBytes(first, PLANAR_V)), 150);
}

TEST(SyntheticFilm, RefusesPhotographsItCannotUse) {
  const fs_test::TempDir dir;
  SyntheticFilmOptions missing = Realistic(120, 0.0, 64, 48);
  missing.photographs = {(dir.path() / "none.y4m").string()};
  // A photograph that cannot be read is an InputError, unlike the invalid_argument used for
  // options that do not fit together.
  EXPECT_THROW(SyntheticFilm{missing}, frameserver::InputError);
  SyntheticFilmOptions classic = Small(0.0);
  // The file exists and is well formed, so the refusal comes from pairing photographs with the
  // classic material.
  classic.photographs = {WriteStill(dir, "flat.y4m", 100, 80)};
  EXPECT_THROW(SyntheticFilm{classic}, std::invalid_argument);
}

}  // namespace photographs
