/*
 * Generates film pictures and converts them to 50 fields per second, with the exact timing known
 * for comparison. FilmTiming places film frames on a continuous converted stream and maps output
 * fields onto it, skipping the fields that edits removed. FilmRenderer draws film frames, blends
 * them into fields by the shares FilmTiming reports, and adds noise. The clips handed out by
 * SyntheticFilm share one renderer and its frame cache.
 */
#include "frameserver/synthetic_film.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <stdexcept>

#include "film_material.h"
#include "film_random.h"
#include "frameserver/fields.h"
#include "frameserver/frames.h"

namespace frameserver {
namespace film {

// Shares smaller than this are rounding left-overs of boundaries that fall on
// a field boundary, not real overlaps.
constexpr double kNegligibleShare = 1e-12;

// Returns its argument so the constructor can validate inside its initialiser list. Edit positions
// count fields of the converted stream, before anything is removed.
const SyntheticFilmOptions& FilmTiming::Checked(const SyntheticFilmOptions& o) {
  if (o.width <= 0 || o.width % 2 != 0) throw std::invalid_argument("SyntheticFilm: width must be even and positive");
  // A field has half the height, and its YV12 chroma half of that again, so both divisions must
  // come out whole.
  if (o.height <= 0 || o.height % 4 != 0)
    throw std::invalid_argument("SyntheticFilm: height must be a positive multiple of 4");
  if (o.fields <= 0) throw std::invalid_argument("SyntheticFilm: fields must be positive");
  // Written as a negated range test so that NaN is rejected as well; the noise check does the
  // same.
  if (!(o.phase >= 0 && o.phase < 1)) throw std::invalid_argument("SyntheticFilm: phase must lie in [0, 1)");
  if (!(o.noise_sigma >= 0)) throw std::invalid_argument("SyntheticFilm: noise_sigma must not be negative");
  // Below 50 frames/s a film frame lasts longer than one field, so a field can touch two film
  // frames at most.
  if (o.film_rate_num <= 0 || o.film_rate_den <= 0 || o.film_rate_num >= 50.0 * o.film_rate_den)
    throw std::invalid_argument("SyntheticFilm: the film rate must be positive and below 50 frames/s");
  long long removed = 0, previous_end = 0;
  for (const FieldEdit& e : o.edits) {
    if (e.removed_fields <= 0) throw std::invalid_argument("SyntheticFilm: an edit must remove at least one field");
    // Strictly greater: after an edit at 10 removing 3, the next may start at 14 but not at 13, so
    // at least one field remains between them.
    if (e.at_field <= previous_end)
      throw std::invalid_argument("SyntheticFilm: edits must start after field 0, ascending and apart");
    // Subtracting what earlier edits removed gives the output field where the join falls; it must
    // be an existing field.
    if (e.at_field - removed >= o.fields)
      throw std::invalid_argument("SyntheticFilm: an edit must join two parts inside the output");
    removed += e.removed_fields;
    previous_end = static_cast<long long>(e.at_field) + e.removed_fields;
  }
  if (o.fields + removed > 1 << 30) throw std::invalid_argument("SyntheticFilm: the converted stream is too long");
  if (!o.photographs.empty() && o.material != FilmMaterial::Realistic)
    throw std::invalid_argument("SyntheticFilm: photographs need the realistic material");
  return o;
}

// period_ is the length of a film frame in fields: 25 frames/s gives 2, 24 gives about 2.083. It
// is computed from the two members listed before it.
FilmTiming::FilmTiming(const SyntheticFilmOptions& options)
    : edits_(Checked(options).edits),
      output_fields_(options.fields),
      converted_fields_(options.fields),
      phase_(options.phase),
      fields_per_second_(50.0 * options.film_rate_den),
      rate_num_(options.film_rate_num),
      period_(fields_per_second_ / rate_num_) {
  for (const FieldEdit& e : edits_) converted_fields_ += e.removed_fields;
  // Counts a partly used last frame: 100 fields at period 2 need 50 frames with phase 0 and 51
  // with phase 0.5. The small subtraction stops rounding from adding a frame when the stream ends
  // on a boundary.
  film_count_ = static_cast<int>(std::ceil(converted_fields_ / period_ + phase_ - 1e-9));
}

// Relies on the edits being in ascending order, since each comparison uses the position already
// shifted by earlier edits. With one edit at 10 removing 3, output field 9 stays 9 and 10 becomes
// 13.
int FilmTiming::ConvertedField(int output_field) const {
  int c = output_field;
  for (const FieldEdit& e : edits_)
    if (e.at_field <= c) c += e.removed_fields;
  return c;
}

// Each share is the part of the field's unit interval that a film frame covers, so the weights sum
// to 1 but for rounding. At 24 frames/s and phase 0, field 2 spans 2 to 3 and the boundary at
// about 2.083 splits it into 0.083 of frame 0 and 0.917 of frame 1.
std::vector<SyntheticFilm::Share> FilmTiming::Weights(int field) const {
  if (field < 0 || field >= output_fields_) throw std::out_of_range("SyntheticFilm: no such field");
  std::vector<SyntheticFilm::Share> shares;
  const double start = ConvertedField(field), end = start + 1.0;
  // Starts one frame early in case rounding put the estimate too high; a frame that does not
  // overlap is dropped below.
  int k = std::max(0, static_cast<int>(std::floor(start / period_ + phase_)) - 1);
  for (; k < film_count_ && Boundary(k) < end; ++k) {
    const double overlap = std::min(end, Boundary(k + 1)) - std::max(start, Boundary(k));
    if (overlap > kNegligibleShare) shares.push_back({k, overlap});
  }
  return shares;
}

// The last film frame that starts at or before t. The division is only an estimate; the loops
// settle it against Boundary, so results agree with the other users of Boundary near an edge.
int FilmTiming::FrameStartingBy(double t) const {
  int k = static_cast<int>(std::floor(t / period_ + phase_));
  while (k > 0 && Boundary(k) > t) --k;
  while (Boundary(k + 1) <= t) ++k;
  return k;
}

// The film frame showing just before t. A frame starting exactly at t does not count, so the
// answer is then the one before it.
int FilmTiming::FrameEndingAt(double t) const {
  const int k = FrameStartingBy(t);
  return Boundary(k) >= t ? k - 1 : k;
}

// Positions where the film frame changes, in output fields and possibly fractional. At period 2
// and phase 0, an edit at 10 removing 3 gives 2, 4, 6, 8, then 10 for the join, then 11, which is
// converted position 14 less 3.
std::vector<double> FilmTiming::TrueBreaks() const {
  std::vector<double> breaks;
  double part_start = 0, removed = 0;
  auto add_inner_breaks = [&](double first, double end) {
    for (int k = FrameStartingBy(first) + 1; Boundary(k) < end; ++k) breaks.push_back(Boundary(k) - removed);
  };
  for (const FieldEdit& e : edits_) {
    add_inner_breaks(part_start, e.at_field);
    const double resume = static_cast<double>(e.at_field) + e.removed_fields;
    // A short cut can begin and end within one film frame; the picture then continues across the
    // join and there is no break.
    if (FrameEndingAt(e.at_field) != FrameStartingBy(resume)) breaks.push_back(e.at_field - removed);
    removed += e.removed_fields;
    part_start = resume;
  }
  add_inner_breaks(part_start, converted_fields_);
  return breaks;
}

// The first output field after each join: edits at 10 removing 3 and at 20 removing 2 give 10 and
// 17.
std::vector<int> FilmTiming::EditFields() const {
  std::vector<int> joins;
  int removed = 0;
  for (const FieldEdit& e : edits_) {
    joins.push_back(e.at_field - removed);
    removed += e.removed_fields;
  }
  return joins;
}

}  // namespace film

namespace {

constexpr size_t kCachedFilmFrames = 16;

VideoInfo Yv12(int width, int height, int frames, unsigned fps_num, unsigned fps_den, int image_type) {
  VideoInfo vi;
  vi.width = width;
  vi.height = height;
  vi.num_frames = frames;
  vi.pixel_type = VideoInfo::CS_YV12;
  vi.SetFPS(fps_num, fps_den);
  vi.image_type = image_type;
  return vi;
}

}  // namespace

// Holds the state shared by the clips. Only the cache changes after construction, and mutex_
// guards it, which is why the methods can be const.
class FilmRenderer {
 public:
  explicit FilmRenderer(const SyntheticFilmOptions& options)
      : options_(options),
        timing_(options),
        pictures_(options.material == FilmMaterial::Realistic
                      ? film::MakeRealisticPictures(options, timing_)
                      : film::MakeClassicPictures(options, timing_.film_count())),
        film_vi_(Yv12(options.width, options.height, timing_.film_count(), options.film_rate_num,
                      options.film_rate_den, 0)),
        field_vi_(Yv12(options.width, options.height / 2, options.fields, 50, 1,
                       VideoInfo::IT_FIELDBASED | VideoInfo::IT_TFF)) {}

  const SyntheticFilmOptions& options() const { return options_; }
  const film::FilmTiming& timing() const { return timing_; }
  const film::FilmPictures& pictures() const { return *pictures_; }
  int film_count() const { return timing_.film_count(); }
  const VideoInfo& film_vi() const { return film_vi_; }
  const VideoInfo& field_vi() const { return field_vi_; }

  std::vector<SyntheticFilm::Share> Weights(int field) const { return timing_.Weights(field); }

  // The lock is held while rendering, so threads asking for the same frame draw it once, but
  // different frames are also drawn one at a time. Numbers outside the film get the nearest frame.
  PVideoFrame FilmFrame(int k) const {
    k = std::clamp(k, 0, film_count() - 1);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->first == k) {
        std::rotate(cache_.begin(), it, it + 1);  // most recent first
        return cache_.front().second;
      }
    }
    PVideoFrame frame = AllocateFrameToOverwrite(film_vi_);
    pictures_->Render(k, frame);
    // The back is the least recently used frame, because hits are rotated to the front and new
    // frames go in there.
    if (cache_.size() == kCachedFilmFrames) cache_.pop_back();
    cache_.insert(cache_.begin(), {k, frame});
    return frame;
  }

  PVideoFrame Field(int j) const {
    j = std::clamp(j, 0, options_.fields - 1);
    const std::vector<SyntheticFilm::Share> shares = Weights(j);
    std::vector<PVideoFrame> sources;
    for (const SyntheticFilm::Share& s : shares) sources.push_back(FilmFrame(s.film_frame));

    PVideoFrame field = AllocateFrameToOverwrite(field_vi_);
    // Seeded from the field number, not from a running state, so a field's noise does not depend
    // on the order in which fields are requested.
    uint64_t noise_state = film::Hash(options_.seed, static_cast<uint64_t>(j), 0xF1E1D);
    const film::GaussianTable& gaussians = film::Gaussians();
    const int parity = j % 2;
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      unsigned char* out = field->GetWritePtr(plane);
      const int rows = field->GetHeight(plane), width = field->GetRowSize(plane);
      const ptrdiff_t out_pitch = field->GetPitch(plane);
      for (int r = 0; r < rows; ++r) {
        // Even fields take the even film rows and odd fields the odd ones, in chroma planes too:
        // row 0 of field 3 is film row 1.
        const int film_row = 2 * r + parity;
        const size_t used = std::min<size_t>(sources.size(), 3);  // a field meets at most two film frames
        const unsigned char* source_rows[3] = {};
        for (size_t s = 0; s < used; ++s)
          source_rows[s] = sources[s]->GetReadPtr(plane) + film_row * static_cast<ptrdiff_t>(sources[s]->GetPitch(plane));
        uint64_t bits = 0;
        for (int x = 0; x < width; ++x) {
          // Accumulated in ascending film frame, the order FieldWeights lists them.
          double value = 0;
          for (size_t s = 0; s < used; ++s) value += shares[s].weight * source_rows[s][x];
          if (options_.noise_sigma > 0) {
            // One 64-bit draw serves four pixels, 16 bits being shifted out after each. Every row
            // starts with a fresh draw.
            if (x % 4 == 0) bits = film::SplitMix(noise_state);
            value += options_.noise_sigma * gaussians[bits];
            bits >>= 16;
          }
          // value + 0.5 truncated is floor(value + 0.5) once clamped to be positive.
          out[r * out_pitch + x] = static_cast<unsigned char>(std::clamp(value + 0.5, 0.0, 255.5));
        }
      }
    }
    return field;
  }

 private:
  SyntheticFilmOptions options_;
  // Must stay declared after options_ and before pictures_ and the two VideoInfos, whose
  // initialisers use it.
  film::FilmTiming timing_;
  std::unique_ptr<film::FilmPictures> pictures_;
  VideoInfo film_vi_;
  VideoInfo field_vi_;
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<int, PVideoFrame>> cache_;
};

namespace {

// Presents the renderer as either the field clip or the film clip. Sharing ownership lets a clip
// outlive the SyntheticFilm it came from.
class RenderedClip : public IClip {
 public:
  RenderedClip(std::shared_ptr<const FilmRenderer> renderer, bool fields)
      : renderer_(std::move(renderer)), fields_(fields), vi_(fields_ ? renderer_->field_vi() : renderer_->film_vi()) {}

  PVideoFrame GetFrame(int n, IScriptEnvironment*) override {
    return fields_ ? renderer_->Field(n) : renderer_->FilmFrame(n);
  }
  // Requests outside the clip are answered with the nearest field, so its parity is reported.
  bool GetParity(int n) override { return fields_ ? std::clamp(n, 0, vi_.num_frames - 1) % 2 == 0 : false; }
  void GetAudio(void*, int64_t, int64_t, IScriptEnvironment*) override {}
  void SetCacheHints(int, int) override {}
  const VideoInfo& GetVideoInfo() override { return vi_; }

 private:
  std::shared_ptr<const FilmRenderer> renderer_;
  bool fields_;
  VideoInfo vi_;
};

}  // namespace

SyntheticFilm::SyntheticFilm(const SyntheticFilmOptions& options)
    : renderer_(std::make_shared<FilmRenderer>(options)) {}

PClip SyntheticFilm::Fields() const { return PClip(new RenderedClip(renderer_, true)); }

// Top first matches the fields, where even numbers carry the top rows.
PClip SyntheticFilm::Interlaced() const { return WeaveFields(Fields(), FieldOrder::TopFirst); }

PClip SyntheticFilm::Film() const { return PClip(new RenderedClip(renderer_, false)); }

int SyntheticFilm::FilmFrameCount() const { return renderer_->film_count(); }

std::vector<SyntheticFilm::Share> SyntheticFilm::FieldWeights(int field) const { return renderer_->Weights(field); }

std::vector<double> SyntheticFilm::TrueBreaks() const { return renderer_->timing().TrueBreaks(); }

std::vector<int> SyntheticFilm::EditFields() const { return renderer_->timing().EditFields(); }

std::vector<SyntheticFilm::Event> SyntheticFilm::Events() const { return renderer_->pictures().Events(); }

int SyntheticFilm::SceneCutFilmFrame() const { return renderer_->pictures().SceneCut(); }

std::pair<int, int> SyntheticFilm::StillFilmFrames() const { return renderer_->pictures().Still(); }

const SyntheticFilmOptions& SyntheticFilm::Options() const { return renderer_->options(); }

}  // namespace frameserver
