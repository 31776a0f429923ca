/*
 * Measures how close pictures come to the true film, and how much bobbed fields of one film frame
 * differ among themselves. NearestFieldPsnr picks for each inner film frame the field with the
 * largest share of it and scores that field's luma; SameFrameBobRms compares neighbouring fields
 * that show the same single film frame. Both take the truth from the film's field weights, so
 * field numbers must agree with the film's. The remaining functions score one picture against
 * another.
 */
#include "support/material_measures.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "frameserver/bob.h"
#include "support/memory_clip.h"

namespace test_support {
namespace {

// Identical pictures score infinity here: a nearest field that is exact
// is shown as such.
double PsnrOrInfinity(double mean_square) {
  return mean_square > 0 ? 10 * std::log10(255.0 * 255.0 / mean_square) : std::numeric_limits<double>::infinity();
}

// Film frames in black.
std::vector<bool> BlackFrames(const frameserver::SyntheticFilm& film) {
  // An event's end frame is exclusive and may lie past the film, hence the second bound.
  std::vector<bool> black(film.FilmFrameCount(), false);
  for (const frameserver::SyntheticFilm::Event& e : film.Events())
    if (e.kind == "black")
      for (int k = e.first_film_frame; k < e.end_film_frame && k < film.FilmFrameCount(); ++k) black[k] = true;
  return black;
}

}  // namespace

NearestFieldScore NearestFieldPsnr(const frameserver::SyntheticFilm& film, PClip fields, bool bob) {
  const int count = film.FilmFrameCount(), field_count = film.Options().fields;
  // -1 marks a film frame that no field shows; it is left out of the score.
  std::vector<int> best_field(count, -1);
  // A later field must beat the best share by more than 1e-12, so the earliest of equal shares
  // wins whatever the rounding: with 0.5 in fields 3 and 4, field 3 stays.
  std::vector<double> best_weight(count, 0);
  for (int j = 0; j < field_count; ++j)
    for (const frameserver::SyntheticFilm::Share& s : film.FieldWeights(j))
      if (s.weight > best_weight[s.film_frame] + 1e-12) {
        best_weight[s.film_frame] = s.weight;
        best_field[s.film_frame] = j;
      }
  const PClip bobbed = bob ? frameserver::BobFields(fields, frameserver::FieldOrder::TopFirst) : PClip();
  const PClip frames = film.Film();
  NearestFieldScore score{0, std::numeric_limits<double>::infinity(), 0};
  double total = 0, pixels = 0;
  // The first and last film frames are not scored.
  for (int k = 1; k + 1 < count; ++k) {
    const int j = best_field[k];
    if (j < 0) continue;
    const std::vector<uint8_t> truth = PlaneBytes(frames->GetFrame(k, nullptr), PLANAR_Y);
    const int width = film.Options().width, height = film.Options().height;
    std::vector<uint8_t> picture;
    if (bob) {
      picture = PlaneBytes(bobbed->GetFrame(j, nullptr), PLANAR_Y);
    } else {
      const std::vector<uint8_t> field = PlaneBytes(fields->GetFrame(j, nullptr), PLANAR_Y);
      const int parity = j % 2, rows = height / 2;
      picture.resize(truth.size());
      for (int y = 0; y < height; ++y) {
        const int r = std::clamp((y - parity) / 2, 0, rows - 1);  // (-1) / 2 is 0: the top row takes the first line
        std::copy_n(&field[static_cast<size_t>(r) * width], width, &picture[static_cast<size_t>(y) * width]);
      }
    }
    double sum = 0;
    for (size_t i = 0; i < truth.size(); ++i) sum += (truth[i] - picture[i]) * double(truth[i] - picture[i]);
    // The worst score is per frame, while the pooled one comes from the summed error of all frames
    // and is not a mean of their PSNRs. Mean squares of 1 and 3 pool to 2, about 45.1 dB, where
    // averaging 48.1 and 43.4 would give 45.7.
    score.worst_psnr = std::min(score.worst_psnr, PsnrOrInfinity(sum / truth.size()));
    total += sum;
    pixels += truth.size();
    ++score.frames;
  }
  // With nothing scored, the pooled value is 0 and the worst stays infinite, so check frames
  // first.
  score.pooled_psnr = pixels > 0 ? PsnrOrInfinity(total / pixels) : 0;
  return score;
}

double SameFrameBobRms(const frameserver::SyntheticFilm& film) {
  const std::vector<bool> black = BlackFrames(film);
  const PClip bobbed = frameserver::BobFields(film.Fields(), frameserver::FieldOrder::TopFirst);
  double total = 0, pixels = 0;
  std::vector<uint8_t> previous;
  for (int j = 0; j < film.Options().fields; ++j) {
    const std::vector<frameserver::SyntheticFilm::Share> here = film.FieldWeights(j);
    const bool alone = here.size() == 1;
    // Both fields must be unmixed and show the same film frame, which must not be black. Three
    // such fields in a row make two pairs.
    const bool pair = alone && j > 0 && film.FieldWeights(j - 1).size() == 1 &&
                      film.FieldWeights(j - 1)[0].film_frame == here[0].film_frame && !black[here[0].film_frame];
    if (!pair) {
      // Between rounds previous holds the bobbed picture of the field just passed if that field
      // was unmixed, and is empty otherwise. A pair starting at the next field can then reuse it
      // instead of fetching it again.
      previous.clear();
      if (alone) previous = PlaneBytes(bobbed->GetFrame(j, nullptr), PLANAR_Y);
      continue;
    }
    if (previous.empty()) previous = PlaneBytes(bobbed->GetFrame(j - 1, nullptr), PLANAR_Y);
    const std::vector<uint8_t> current = PlaneBytes(bobbed->GetFrame(j, nullptr), PLANAR_Y);
    for (size_t i = 0; i < current.size(); ++i) total += (current[i] - previous[i]) * double(current[i] - previous[i]);
    pixels += current.size();
    previous = current;
  }
  return pixels > 0 ? std::sqrt(total / pixels) : 0;
}

// Identical pictures give 99 here, not infinity as in PsnrOrInfinity, so the result stays finite.
double Psnr(double mse) { return mse <= 0.0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse); }

// The size is taken from a, so b must be at least as large. Each picture steps by its own pitch,
// as their row padding may differ.
double LumaSquaredError(const VideoFrame& a, const VideoFrame& b) {
  double sum = 0.0;
  for (int y = 0; y < a.GetHeight(PLANAR_Y); ++y) {
    const uint8_t* p = a.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(y) * a.GetPitch(PLANAR_Y);
    const uint8_t* q = b.GetReadPtr(PLANAR_Y) + static_cast<ptrdiff_t>(y) * b.GetPitch(PLANAR_Y);
    for (int x = 0; x < a.GetRowSize(PLANAR_Y); ++x) {
      const double d = static_cast<double>(p[x]) - q[x];
      sum += d * d;
    }
  }
  return sum;
}

// Dividing by the luma area turns the sum into a mean square; an average squared error of 1 gives
// about 48.1 dB.
double LumaPsnr(const VideoFrame& got, const VideoFrame& want) {
  return Psnr(LumaSquaredError(got, want) / (static_cast<double>(got.GetRowSize(PLANAR_Y)) * got.GetHeight(PLANAR_Y)));
}

}  // namespace test_support
