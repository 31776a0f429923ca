// The classic material: two textured scenes panning fast under a moving disc,
// low-passed vertically.
#include <algorithm>
#include <cmath>
#include <iterator>

#include "film_material.h"
#include "film_random.h"

namespace frameserver::film {
namespace {

constexpr double kPanPerFrame = 3.1;                  // px per film frame, leftwards
constexpr double kObjectStepX = 5.6;                  // px per film frame
constexpr double kObjectStepY = 1.3;
// Vertical low-pass of every film frame, as interlaced production applies it
// before splitting the picture into fields: without it, detail one or two
// rows high makes the two fields of one picture look different.
constexpr double kVerticalLowPass[] = {1 / 16.0, 4 / 16.0, 6 / 16.0, 4 / 16.0, 1 / 16.0};
constexpr int kStillLength = 24;  // one second of film

// A square, seamlessly tiling grey picture of side a power of two, sampled
// with bilinear interpolation.
class Texture {
 public:
  // Smooth random detail about cell_x pixels across and cell_y pixels high.
  struct Octave {
    int cell_x, cell_y;
    double amplitude;  // code values
  };

  Texture(int side, uint64_t seed, double base, const std::vector<Octave>& octaves) : side_(side), pixels_(side * side) {
    for (double& p : pixels_) p = base;
    for (size_t o = 0; o < octaves.size(); ++o)
      AddValueNoise(seed + o, std::min(octaves[o].cell_x, side), std::min(octaves[o].cell_y, side), octaves[o].amplitude);
  }

  int WrapIndex(int v) const { return Wrap(v); }
  const double* Row(int y) const { return &pixels_[static_cast<size_t>(Wrap(y)) * side_]; }
  double& at(int x, int y) { return pixels_[static_cast<size_t>(Wrap(y)) * side_ + Wrap(x)]; }
  double at(int x, int y) const { return pixels_[static_cast<size_t>(Wrap(y)) * side_ + Wrap(x)]; }

  double Sample(double x, double y) const {
    const double fx = std::floor(x), fy = std::floor(y);
    const int ix = static_cast<int>(fx), iy = static_cast<int>(fy);
    const double ax = x - fx, ay = y - fy;
    const double top = at(ix, iy) * (1 - ax) + at(ix + 1, iy) * ax;
    const double bottom = at(ix, iy + 1) * (1 - ax) + at(ix + 1, iy + 1) * ax;
    return top * (1 - ay) + bottom * ay;
  }

  void Clamp(double low, double high) {
    for (double& p : pixels_) p = std::clamp(p, low, high);
  }

 private:
  int Wrap(int v) const { return v & (side_ - 1); }

  // Smoothly interpolated random lattice values.
  void AddValueNoise(uint64_t seed, int cell_x, int cell_y, double amplitude) {
    const int columns = side_ / cell_x, rows = side_ / cell_y;
    std::vector<double> knots(static_cast<size_t>(columns) * rows);
    for (size_t i = 0; i < knots.size(); ++i) knots[i] = (Hash(seed, i, 7) >> 11) * 0x1.0p-53 * 2 - 1;
    auto knot = [&](int i, int j) { return knots[static_cast<size_t>(j % rows) * columns + i % columns]; };
    auto smoothstep = [](int i, int cell) {
      const double t = (i + 0.5) / cell;
      return t * t * (3 - 2 * t);
    };
    std::vector<double> smooth_x(cell_x);
    for (int i = 0; i < cell_x; ++i) smooth_x[i] = smoothstep(i, cell_x);
    for (int y = 0; y < side_; ++y) {
      const int j = y / cell_y;
      const double sy = smoothstep(y % cell_y, cell_y);
      for (int x = 0; x < side_; ++x) {
        const int i = x / cell_x;
        const double sx = smooth_x[x % cell_x];
        const double top = knot(i, j) * (1 - sx) + knot(i + 1, j) * sx;
        const double bottom = knot(i, j + 1) * (1 - sx) + knot(i + 1, j + 1) * sx;
        pixels_[static_cast<size_t>(y) * side_ + x] += amplitude * (top * (1 - sy) + bottom * sy);
      }
    }
  }

  int side_;
  std::vector<double> pixels_;
};

int TextureSide(int width, int height) {
  int side = 64;
  while (side < width || side < height) side *= 2;
  return side;
}

// First scene: noise at several scales, a checkerboard and thin diagonal
// lines. The finest detail is finer across than high, as in most filmed
// scenes; the vertical low-pass of the film frames removes the rest.
Texture FirstScene(int side, uint64_t seed) {
  Texture t(side, seed, 128, {{128, 128, 55}, {32, 32, 30}, {8, 16, 24}, {4, 16, 24}, {2, 8, 16}});
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      t.at(x, y) += ((x / 32 + y / 32) % 2 == 0) ? 18 : -18;
      if ((x + y) % 64 < 4) t.at(x, y) += 35;
    }
  t.Clamp(16, 235);
  return t;
}

// Second scene: different noise, rings and fine vertical stripes.
Texture SecondScene(int side, uint64_t seed) {
  Texture t(side, seed, 110, {{128, 128, 50}, {32, 32, 35}, {8, 16, 24}, {4, 16, 18}, {2, 8, 16}});
  const double centre = side / 2.0;
  for (int y = 0; y < side; ++y)
    for (int x = 0; x < side; ++x) {
      const double r = std::hypot(x - centre, y - centre);
      t.at(x, y) += (static_cast<int>(r / 12) % 2 == 0) ? 22 : -22;
      t.at(x, y) += (x % 16 < 3) ? 16 : 0;
    }
  t.Clamp(16, 235);
  return t;
}

class ClassicPictures : public FilmPictures {
 public:
  ClassicPictures(const SyntheticFilmOptions& options, int film_count)
      : options_(options),
        film_count_(film_count),
        scene_cut_(std::max(1, film_count_ * 2 / 5)),
        still_first_(std::max(scene_cut_ + 1, film_count_ * 7 / 10)),
        still_end_(std::min(film_count_, still_first_ + std::min(kStillLength, std::max(2, film_count_ / 10)))),
        first_scene_(FirstScene(TextureSide(options.width, options.height), options.seed * 2 + 11)),
        second_scene_(SecondScene(TextureSide(options.width, options.height), options.seed * 2 + 12)) {}

  void Render(int k, const PVideoFrame& frame) const override {
    const Texture& scene = k < scene_cut_ ? first_scene_ : second_scene_;
    const double t = MotionTime(k);
    const double pan = kPanPerFrame * t;
    const int width = options_.width, height = options_.height;
    const double radius = std::max(2.0, height / 6.0);
    // The disc starts inside the picture and re-enters on the far side when it leaves.
    const double centre_x = std::fmod(width * 0.2 + radius + kObjectStepX * t, width + 2 * radius) - radius;
    const double centre_y = std::fmod(height * 0.3 + radius + kObjectStepY * t, height + 2 * radius) - radius;

    struct PlaneLook {
      int plane, scale;  // scale: luma pixels per sample
      double offset_x, offset_y, gain, object_level;
      // Chroma follows the texture at reduced contrast, with its own sign.
      double Map(double luma) const { return plane == PLANAR_Y ? luma : 128 + gain * (luma - 128); }
    };
    const PlaneLook looks[] = {{PLANAR_Y, 1, 0, 0, 1.0, 0},
                               {PLANAR_U, 2, 37, 11, 0.45, 96},
                               {PLANAR_V, 2, 101, 53, -0.4, 172}};
    std::vector<double> values;
    for (const PlaneLook& look : looks) {
      unsigned char* out = frame->GetWritePtr(look.plane);
      const ptrdiff_t pitch = frame->GetPitch(look.plane);
      const int rows = frame->GetHeight(look.plane), columns = frame->GetRowSize(look.plane);
      const double centring = (look.scale - 1) * 0.5;  // luma position of a sample's centre
      // The whole picture moves by one offset, so the interpolation weights are
      // the same for every sample of a row.
      const double x0 = centring + pan + look.offset_x;
      const double ix0 = std::floor(x0), ax = x0 - ix0;
      values.resize(static_cast<size_t>(rows) * columns);
      for (int y = 0; y < rows; ++y) {
        double* row = &values[static_cast<size_t>(y) * columns];
        const double ly = y * look.scale + centring;
        const double sy = ly + look.offset_y, iy = std::floor(sy), ay = sy - iy;
        const double* above = scene.Row(static_cast<int>(iy));
        const double* below = scene.Row(static_cast<int>(iy) + 1);
        for (int x = 0; x < columns; ++x) {
          const int i = scene.WrapIndex(static_cast<int>(ix0) + x * look.scale);
          const int j = scene.WrapIndex(i + 1);
          row[x] = look.Map((above[i] * (1 - ax) + above[j] * ax) * (1 - ay) + (below[i] * (1 - ax) + below[j] * ax) * ay);
        }
        const double dy = ly - centre_y;
        if (std::abs(dy) < radius + 1) {
          // Only the samples near the disc pay for it.
          const double half = std::sqrt((radius + 1) * (radius + 1) - dy * dy);
          const int first = std::max(0, static_cast<int>(std::floor((centre_x - half - centring) / look.scale)));
          const int last = std::min(columns - 1, static_cast<int>(std::ceil((centre_x + half - centring) / look.scale)));
          for (int x = first; x <= last; ++x) {
            const double dx = x * look.scale + centring - centre_x;
            const double distance = std::sqrt(dx * dx + dy * dy);
            // Anti-aliased edge, so sub-pixel motion shows as graded edge pixels.
            const double cover = std::clamp(radius + 0.5 - distance, 0.0, 1.0);
            double inside = look.Map(255.0 - first_scene_.Sample(dx * 0.5 + 300, dy * 0.5 + 300));
            if (look.plane != PLANAR_Y) inside = 0.5 * inside + 0.5 * look.object_level;  // a tinted disc
            row[x] = row[x] * (1 - cover) + inside * cover;
          }
        }
      }
      LowPassVertically(values, rows, columns, out, pitch);
    }
  }

  std::vector<SyntheticFilm::Event> Events() const override {
    std::vector<SyntheticFilm::Event> events = {{"pan", 0, scene_cut_}, {"cut", scene_cut_, scene_cut_ + 1}};
    if (still_first_ > scene_cut_) events.push_back({"pan", scene_cut_, still_first_});
    if (still_end_ > still_first_) events.push_back({"hold", still_first_, still_end_});
    if (film_count_ > still_end_) events.push_back({"pan", still_end_, film_count_});
    return events;
  }
  int SceneCut() const override { return scene_cut_; }
  std::pair<int, int> Still() const override { return {still_first_, still_end_}; }

 private:
  // Film frames of the still stretch all show the moment of its first frame.
  double MotionTime(int k) const {
    if (k < still_first_) return k;
    if (k < still_end_) return still_first_;
    return k - (still_end_ - still_first_ - 1);
  }

  // Filters the rows x columns plane `values` with kVerticalLowPass (edge rows
  // repeated) and writes it rounded into out.
  static void LowPassVertically(const std::vector<double>& values, int rows, int columns, unsigned char* out,
                                ptrdiff_t pitch) {
    constexpr int taps = static_cast<int>(std::size(kVerticalLowPass)), reach = taps / 2;
    std::vector<double> sum(static_cast<size_t>(columns));
    for (int y = 0; y < rows; ++y) {
      std::fill(sum.begin(), sum.end(), 0.0);
      for (int t = 0; t < taps; ++t) {
        const double* source = &values[static_cast<size_t>(std::clamp(y + t - reach, 0, rows - 1)) * columns];
        for (int x = 0; x < columns; ++x) sum[x] += kVerticalLowPass[t] * source[x];
      }
      unsigned char* line = out + y * pitch;
      for (int x = 0; x < columns; ++x) line[x] = static_cast<unsigned char>(std::clamp(sum[x], 16.0, 240.0) + 0.5);
    }
  }

  SyntheticFilmOptions options_;
  int film_count_;
  int scene_cut_;
  int still_first_;
  int still_end_;
  Texture first_scene_;
  Texture second_scene_;
};

}  // namespace

std::unique_ptr<FilmPictures> MakeClassicPictures(const SyntheticFilmOptions& options, int film_count) {
  return std::make_unique<ClassicPictures>(options, film_count);
}

}  // namespace frameserver::film
