// The two halves of the synthetic film: when each film frame is on screen
// (FilmTiming: film rate, phase, edits) and what it shows (FilmPictures, one
// per material).
#ifndef FRAMESERVER_SRC_FILM_MATERIAL_H
#define FRAMESERVER_SRC_FILM_MATERIAL_H

#include <memory>
#include <utility>
#include <vector>

#include "frameserver/synthetic_film.h"
#include "video_filter_interface.h"

namespace frameserver::film {

// Film frame k covers [(k - phase) * P, (k + 1 - phase) * P) in converted
// fields, P = 50 / film rate; the output is the converted stream with the
// edited fields cut out.
class FilmTiming {
 public:
  // Throws std::invalid_argument for options the source cannot render.
  explicit FilmTiming(const SyntheticFilmOptions& options);

  int output_fields() const { return output_fields_; }
  int converted_fields() const { return converted_fields_; }
  int film_count() const { return film_count_; }
  double period() const { return period_; }

  // Start of film frame k, in converted fields. The numerator is exact for
  // whole k, so boundaries on whole fields come out whole.
  double Boundary(int k) const { return (fields_per_second_ * k - fields_per_second_ * phase_) / rate_num_; }
  int ConvertedField(int output_field) const;
  std::vector<SyntheticFilm::Share> Weights(int output_field) const;
  std::vector<double> TrueBreaks() const;
  std::vector<int> EditFields() const;

 private:
  static const SyntheticFilmOptions& Checked(const SyntheticFilmOptions& options);
  int FrameStartingBy(double t) const;  // the film frame on screen at converted time t
  int FrameEndingAt(double t) const;    // the film frame on screen just before t

  std::vector<FieldEdit> edits_;
  int output_fields_;
  int converted_fields_;
  double phase_;
  double fields_per_second_;  // 50 * film_rate_den: fields per film frame times rate_num_
  double rate_num_;
  double period_;
  int film_count_;
};

// The picture of every film frame, for one material.
class FilmPictures {
 public:
  virtual ~FilmPictures() = default;
  // Writes every picture byte of film frame k (0 <= k < film_count) to frame.
  virtual void Render(int k, const PVideoFrame& frame) const = 0;
  virtual std::vector<SyntheticFilm::Event> Events() const = 0;
  virtual int SceneCut() const = 0;
  virtual std::pair<int, int> Still() const = 0;
};

std::unique_ptr<FilmPictures> MakeClassicPictures(const SyntheticFilmOptions& options, int film_count);
std::unique_ptr<FilmPictures> MakeRealisticPictures(const SyntheticFilmOptions& options, const FilmTiming& timing);

}  // namespace frameserver::film

#endif
