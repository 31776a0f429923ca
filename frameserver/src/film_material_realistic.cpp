// The realistic material: procedural scenes with the statistics of filmed
// pictures, moved by a camera as film is moved, following a script of shots.
//
// Each shot has a world: a picture larger than the frame, drawn once (when a
// frame of the shot is first asked for) at the frame's pixel pitch, with
// everything that real pictures hold and that makes fields hard to tell
// apart: overlapping shapes of every size with hard, anti-aliased edges
// (a dead-leaves picture, whose spectrum falls as 1/f like natural images),
// graded and textured fills, patches of thin lines down to one line apart,
// grain fixed to the picture, and only a light isotropic blur (lens and
// aperture), no vertical low-pass. A film frame is the world seen through
// the shot's camera at that moment: shifted by sub-pixel amounts or scaled,
// resampled with a Lanczos-3 kernel from a table of phases.
#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <utility>

#include "film_material.h"
#include "film_random.h"
#include "frameserver/environment.h"
#include "frameserver/errors.h"
#include "frameserver/y4m_reader.h"

namespace frameserver::film {
namespace {

// Script, for the film frames of one cycle [a, b): fractions of its length.
constexpr double kFirstCut = 0.16;
constexpr double kHoldStart = 0.30;
constexpr double kHoldShare = 0.09;
constexpr int kHoldLongest = 26;  // a little over a second of film
constexpr double kSecondCut = 0.62;
constexpr double kFadeStart = 0.74;
constexpr double kBlackStart = 0.82;
constexpr double kCutOutOfBlack = 0.88;
// Longer clips repeat the script with new scenes every so many film frames
// (600 fields of 24 frames/s film), as a film goes on from shot to shot.
constexpr int kCycleFilmFrames = 288;

// Camera motion, per film frame.
constexpr double kSlowPanX = 0.45;      // px, first shot
constexpr double kSlowTiltY = 0.2;      // px, second shot
constexpr double kFastPanX = 14.0;      // px, second shot after its hold
constexpr double kZoomStep = 1.01;      // magnification per film frame, third shot
constexpr double kDiagonalPanX = -0.3;  // px, fourth shot (fading out)
constexpr double kDiagonalPanY = 0.2;
constexpr double kLastPanX = 0.2;  // px, the shot after black

// Things that move on their own, in front of the first, second and last
// shots: where they start (fractions of the shot's first view) and their
// step in world px per film frame (the camera's motion comes on top).
struct MoverPath {
  int shot;
  double start_x, start_y, step_x, step_y;
};
constexpr MoverPath kMovers[] = {{0, 0.25, 0.55, 1.1, 0.35}, {1, 0.6, 0.3, -0.8, 0.5}, {4, 0.7, 0.4, -0.6, 0.25}};

// Picture content, calibrated so that a field brought to full height by
// repeating its lines scores about 35 dB against its film frame (real film
// transfers: 38-39 dB) and two fields of one film frame, bobbed, differ by
// 5.5 to 6 RMS: most of that comes from detail at the line rate (grain, thin
// lines one line apart), the rest from edges.
constexpr double kSizeExponent = 2.2;   // shape radii have density r^-2.2: large shapes cover most of the picture
constexpr double kShapeCoverage = 2.6;  // layers of shapes over the world, on average
constexpr double kShapeContrast = 15;   // code values: largest step of a shape's own luma from mid grey
constexpr double kFlatBelow = 20;       // px: shapes smaller than this have their grading scaled down
constexpr double kTextureGain = 0.5;    // of the texture in textured fills
constexpr double kBackground = 30;      // code values of the background's 1/f detail
constexpr double kPatchRate = 1.0;      // of a style's line patches
constexpr double kGrainSigma = 3.5;     // code values of luma grain per world pixel, before the blur
constexpr double kLensSigma = 0.35;     // px, isotropic blur of every world plane
constexpr int kWorldMargin = 10;        // px around the camera's view: the resampling kernel's reach
constexpr double kBlackLuma = 16, kBlackChroma = 128;

// Lanczos-3 weights for kPhases sub-pixel positions, each set summing to 1.
constexpr int kTaps = 6;
constexpr int kPhases = 1024;

class LanczosTable {
 public:
  LanczosTable() {
    for (int p = 0; p < kPhases; ++p) {
      const double frac = static_cast<double>(p) / kPhases;
      double sum = 0;
      std::array<double, kTaps> w{};
      for (int t = 0; t < kTaps; ++t) {
        const double x = frac + 2 - t;  // distance from tap t to the sample point
        w[t] = Lanczos3(x);
        sum += w[t];
      }
      for (int t = 0; t < kTaps; ++t) weights_[p][t] = static_cast<float>(w[t] / sum);
    }
  }
  const std::array<float, kTaps>& operator[](int phase) const { return weights_[phase]; }

 private:
  static double Lanczos3(double x) {
    if (std::abs(x) < 1e-12) return 1;
    if (std::abs(x) >= 3) return 0;
    const double px = kPi * x;
    return 3 * std::sin(px) * std::sin(px / 3) / (px * px);
  }
  std::array<std::array<float, kTaps>, kPhases> weights_;
};

const LanczosTable& Lanczos() {
  static const LanczosTable table;
  return table;
}

// Samples of a plane; large ones in pages of their own, straight from the
// kernel. A world's planes are large, live for a shot and differ in size from
// shot to shot: left to malloc, they fragment its heaps, which over an hour
// of film hold several megabytes more than the worlds kept. Unmapped, a plane
// gives all of its memory back.
class Samples {
 public:
  Samples() = default;
  Samples(const Samples& other) {
    assign(other.size_, 0.0f);
    std::copy(other.begin(), other.end(), begin());
  }
  Samples(Samples&& other) noexcept { swap(other); }
  Samples& operator=(Samples other) noexcept {
    swap(other);
    return *this;
  }
  ~Samples() { release(); }

  void assign(size_t count, float value) {
    release();
    if (count > 0) {
      const size_t bytes = count * sizeof(float);
      void* block = nullptr;
      if (bytes >= kMappedFrom) {
        block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (block == MAP_FAILED) throw std::bad_alloc();
        mapped_ = true;
      } else {
        block = std::malloc(bytes);
        if (block == nullptr) throw std::bad_alloc();
      }
      data_ = static_cast<float*>(block);
      size_ = count;
    }
    std::fill_n(data_, size_, value);
  }
  float& operator[](size_t i) { return data_[i]; }
  const float& operator[](size_t i) const { return data_[i]; }
  float* begin() { return data_; }
  float* end() { return data_ + size_; }
  const float* begin() const { return data_; }
  const float* end() const { return data_ + size_; }

 private:
  static constexpr size_t kMappedFrom = size_t{256} << 10;

  void swap(Samples& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(mapped_, other.mapped_);
  }
  void release() {
    if (mapped_) {
      ::munmap(data_, size_ * sizeof(float));
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = 0;
    mapped_ = false;
  }

  float* data_ = nullptr;
  size_t size_ = 0;
  bool mapped_ = false;
};

// One plane of samples.
struct Plane {
  int width = 0, height = 0;
  Samples samples;
  void Resize(int w, int h, float value) {
    width = w;
    height = h;
    samples.assign(static_cast<size_t>(w) * h, value);
  }
  float* Row(int y) { return &samples[static_cast<size_t>(y) * width]; }
  const float* Row(int y) const { return &samples[static_cast<size_t>(y) * width]; }
};

// A photograph's planes, luma at full size and chroma at half.
struct Photograph {
  Plane luma, u, v;
};

// The first picture of a y4m file of 8-bit 4:2:0 pictures.
Photograph ReadPhotograph(const std::string& path) {
  const PClip clip = OpenY4m(path);
  const VideoInfo& vi = clip->GetVideoInfo();
  if (!vi.IsYV12() || vi.width < 2 || vi.height < 2) throw InputError(path + ": a photograph must be 8-bit 4:2:0");
  Environment env;
  const PVideoFrame frame = clip->GetFrame(0, &env);
  Photograph photo;
  auto take = [&](Plane& plane, int id) {
    plane.Resize(frame->GetRowSize(id), frame->GetHeight(id), 0);
    for (int y = 0; y < plane.height; ++y) {
      const unsigned char* row = frame->GetReadPtr(id) + static_cast<ptrdiff_t>(y) * frame->GetPitch(id);
      std::copy(row, row + plane.width, plane.Row(y));
    }
  };
  take(photo.luma, PLANAR_Y);
  take(photo.u, PLANAR_U);
  take(photo.v, PLANAR_V);
  return photo;
}

// Index i of a plane n samples long, reflected at its ends (... 2 1 0 1 2
// ... n-2 n-1 n-2 ...), so a view beyond a photograph sees it mirrored.
int Mirrored(int i, int n) {
  if (n == 1) return 0;
  const int period = 2 * (n - 1);
  i %= period;
  if (i < 0) i += period;
  return i < n ? i : period - i;
}

// What a film frame sees: world position of frame pixel (x, y) is
// (x + shift_x + (x - focus_x) * (1 / scale - 1), likewise for y).
struct Camera {
  double shift_x = 0, shift_y = 0, scale = 1, focus_x = 0, focus_y = 0;
  double WorldX(double x) const { return shift_x + focus_x + (x - focus_x) / scale; }
  double WorldY(double y) const { return shift_y + focus_y + (y - focus_y) / scale; }
};

struct FrameLook {
  int shot = 0;
  Camera camera;
  double gain = 1;        // towards black: 1 shows the picture, 0 is black
  double mover_time = 0;  // film frames the shot's mover has moved for (it stands still in a hold)
};

// Proportions of a scene's content.
struct SceneStyle {
  double rectangles;    // share of shapes that are (rotated) rectangles; the rest are ellipses
  double smallest;      // px, radius of the smallest shapes
  double textured;      // share of shapes whose fill carries texture
  double line_patches;  // patches of thin lines per 100,000 px of world
  double base_luma;     // mean of the background
};

constexpr SceneStyle kStyles[] = {
    {0.7, 1.5, 0.25, 1.6, 120},  // built things: rectangles, many line patches
    {0.25, 2.0, 0.5, 0.8, 100},  // foliage: round shapes, textured
    {0.5, 1.5, 0.35, 1.2, 135}, {0.45, 2.5, 0.4, 1.0, 110}, {0.6, 2.0, 0.3, 1.4, 125},
};

struct Shot {
  uint64_t seed;
  int style;
  double min_x, max_x, min_y, max_y;  // world extent the camera sees over the shot
  // A thing that moves on its own in front of the scene, starting this many
  // px right of and below the top left of the shot's first view, at this
  // many world px per film frame; none when both steps are 0.
  double mover_x = 0, mover_y = 0, mover_step_x = 0, mover_step_y = 0;
  double first_view_x = 0, first_view_y = 0;  // world position of the first view's top left pixel
  bool HasMover() const { return mover_step_x != 0 || mover_step_y != 0; }
};

class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  double Uniform() { return UnitInterval(SplitMix(state_)); }
  double Uniform(double low, double high) { return low + (high - low) * Uniform(); }

 private:
  uint64_t state_;
};

// Smooth random detail over a plane whose sample (i, j) sits at world
// position (x0 + pitch * i, y0 + pitch * j): value noise (random lattice
// values interpolated with smoothstep) summed over octaves of lattice cells
// from 128 px down to 2 px, amplitudes falling with the frequency (1/f) like
// the texture of natural surfaces. About -1..1.
Plane SmoothNoise(int width, int height, double x0, double y0, double pitch, uint64_t seed) {
  Plane out;
  out.Resize(width, height, 0);
  double amplitude = 1;
  int octave = 0;
  for (double cell = 128; cell >= 2; cell /= 2, amplitude *= 0.55, ++octave) {
    const int64_t first_x = static_cast<int64_t>(std::floor(x0 / cell)),
                  first_y = static_cast<int64_t>(std::floor(y0 / cell));
    const int knots_x = static_cast<int>(std::floor((x0 + pitch * width) / cell) - first_x) + 2;
    const int knots_y = static_cast<int>(std::floor((y0 + pitch * height) / cell) - first_y) + 2;
    // Lattice values hash their own position, so any window of the plane shows the same noise.
    auto knot = [&](int64_t i, int64_t j) {
      const double unit = UnitInterval(Hash(seed + octave, static_cast<uint64_t>(i), static_cast<uint64_t>(j)));
      return static_cast<float>(amplitude * (2 * unit - 1));
    };
    std::vector<float> knots(static_cast<size_t>(knots_x) * knots_y);
    for (int b = 0; b < knots_y; ++b)
      for (int a = 0; a < knots_x; ++a) knots[static_cast<size_t>(b) * knots_x + a] = knot(first_x + a, first_y + b);
    auto axis = [&](int count, double origin, int64_t first, std::vector<int>& index, std::vector<float>& blend) {
      index.resize(count);
      blend.resize(count);
      for (int n = 0; n < count; ++n) {
        const double u = (origin + pitch * n) / cell, whole = std::floor(u), t = u - whole;
        index[n] = static_cast<int>(static_cast<int64_t>(whole) - first);
        blend[n] = static_cast<float>(t * t * (3 - 2 * t));
      }
    };
    std::vector<int> ix, iy;
    std::vector<float> sx, sy;
    axis(width, x0, first_x, ix, sx);
    axis(height, y0, first_y, iy, sy);
    for (int j = 0; j < height; ++j) {
      const float* top = &knots[static_cast<size_t>(iy[j]) * knots_x];
      const float* bottom = top + knots_x;
      float* row = out.Row(j);
      for (int i = 0; i < width; ++i) {
        const float upper = top[ix[i]] + sx[i] * (top[ix[i] + 1] - top[ix[i]]);
        const float lower = bottom[ix[i]] + sx[i] * (bottom[ix[i] + 1] - bottom[ix[i]]);
        row[i] += upper + sy[j] * (lower - upper);
      }
    }
  }
  return out;
}

// An ellipse or a rotated rectangle with a graded, optionally textured fill.
struct Shape {
  bool rectangle;
  double cx, cy, a, b, cos_angle, sin_angle;
  double luma, u, v;
  double slope_x, slope_y;  // graded fill, code values per px
  double texture;           // gain of the texture in the fill
  // Signed distance in px from the outline, negative inside.
  double Distance(double x, double y) const {
    const double dx = x - cx, dy = y - cy;
    const double s = dx * cos_angle + dy * sin_angle, t = -dx * sin_angle + dy * cos_angle;
    if (rectangle) {
      const double ex = std::abs(s) - a, ey = std::abs(t) - b;
      const double outside = std::hypot(std::max(ex, 0.0), std::max(ey, 0.0));
      return outside + std::min(std::max(ex, ey), 0.0);
    }
    const double qs = s / a, qt = t / b, q = std::sqrt(qs * qs + qt * qt);
    if (q < 1e-9) return -std::min(a, b);
    const double gradient = std::sqrt(qs * qs / (a * a) + qt * qt / (b * b)) / q;
    return (q - 1) / gradient;
  }
  double Reach() const { return rectangle ? std::hypot(a, b) : std::max(a, b); }
};

// A shape moving on its own in front of the scene: motion against the
// camera's, with hard edges at sub-pixel positions. Its detail (texture and
// grain) is fixed to it.
struct Mover {
  Shape shape;            // where it is at mover time 0, world px
  double step_x, step_y;  // world px per film frame
  Plane detail;           // sample (i, j) at (i - half, j - half) px from its centre
  int half;

  double Detail(double s, double t) const {
    const double x = std::clamp(s + half, 0.0, detail.width - 1.001),
                 y = std::clamp(t + half, 0.0, detail.height - 1.001);
    const int i = static_cast<int>(x), j = static_cast<int>(y);
    const double ax = x - i, ay = y - j;
    const float* top = detail.Row(j);
    const float* bottom = detail.Row(j + 1);
    return (top[i] * (1 - ax) + top[i + 1] * ax) * (1 - ay) + (bottom[i] * (1 - ax) + bottom[i + 1] * ax) * ay;
  }
};

// A shot's picture. Luma sample (i, j) sits at world position (x0 + i, y0 + j);
// chroma sample (i, j) at (x0 + 2i + 0.5, y0 + 2j + 0.5), in luma pixels.
struct World {
  double x0 = 0, y0 = 0;
  Plane luma, u, v;
  std::optional<Mover> mover;
};

// Draws a shot's world.
class WorldPainter {
 public:
  WorldPainter(const Shot& shot, int frame_height)
      : shot_(shot), style_(kStyles[shot.style]), frame_height_(frame_height) {}

  // The shot's picture: painted, or where photo is given, taken from it.
  World Paint(const Photograph* photo = nullptr) const {
    World w = Empty();
    if (photo != nullptr) {
      FillFromPhotograph(*photo, w);
    } else {
      PaintBackground(w);
      PaintShapes(w);
      AddGrain(w);
      Blur(w.luma);
      Blur(w.u);
      Blur(w.v);
    }
    if (shot_.HasMover()) w.mover = MakeMover();
    return w;
  }

 private:
  // A world of the size the shot's cameras see, not yet drawn.
  World Empty() const {
    World w;
    w.x0 = std::floor(shot_.min_x) - kWorldMargin;
    w.y0 = std::floor(shot_.min_y) - kWorldMargin;
    int width = static_cast<int>(std::ceil(shot_.max_x) + kWorldMargin - w.x0) + 1;
    int height = static_cast<int>(std::ceil(shot_.max_y) + kWorldMargin - w.y0) + 1;
    width += width % 2;
    height += height % 2;
    w.luma.Resize(width, height, 0);
    w.u.Resize(width / 2, height / 2, 0);
    w.v.Resize(width / 2, height / 2, 0);
    return w;
  }

  // The photograph's middle under the world's, mirrored beyond its edges.
  // The offset is even, so its chroma lines up with its luma.
  static void FillFromPhotograph(const Photograph& photo, World& w) {
    const int x_offset = ((photo.luma.width - w.luma.width) / 2) & ~1;
    const int y_offset = ((photo.luma.height - w.luma.height) / 2) & ~1;
    auto fill = [](const Plane& from, Plane& to, int dx, int dy) {
      for (int y = 0; y < to.height; ++y) {
        const float* row = from.Row(Mirrored(y + dy, from.height));
        float* out = to.Row(y);
        for (int x = 0; x < to.width; ++x) out[x] = row[Mirrored(x + dx, from.width)];
      }
    };
    fill(photo.luma, w.luma, x_offset, y_offset);
    fill(photo.u, w.u, x_offset / 2, y_offset / 2);
    fill(photo.v, w.v, x_offset / 2, y_offset / 2);
  }

  Mover MakeMover() const {
    Random random(shot_.seed * 7 + 8);
    Mover m;
    Shape& s = m.shape;
    s.rectangle = random.Uniform() < 0.4;
    s.a = frame_height_ * random.Uniform(0.12, 0.18);
    s.b = s.a * random.Uniform(0.55, 0.9);
    const double angle = random.Uniform(0, kPi);
    s.cos_angle = std::cos(angle);
    s.sin_angle = std::sin(angle);
    s.cx = shot_.first_view_x + shot_.mover_x;
    s.cy = shot_.first_view_y + shot_.mover_y;
    s.luma = random.Uniform() < 0.5 ? random.Uniform(40, 80) : random.Uniform(170, 210);  // stands out
    s.u = 128 + random.Uniform(-30, 30);
    s.v = 128 + random.Uniform(-30, 30);
    const double grade = random.Uniform(20, 50) / (2 * s.a), direction = random.Uniform(0, 2 * kPi);
    s.slope_x = grade * std::cos(direction);
    s.slope_y = grade * std::sin(direction);
    s.texture = random.Uniform(15, 30);
    m.step_x = shot_.mover_step_x;
    m.step_y = shot_.mover_step_y;
    m.half = static_cast<int>(std::ceil(s.Reach())) + 2;
    m.detail = SmoothNoise(2 * m.half + 1, 2 * m.half + 1, 0, 0, 1, shot_.seed * 7 + 9);
    const GaussianTable& gaussians = Gaussians();
    uint64_t state = Hash(shot_.seed, 0x3077, 0x6A41);
    for (float& v : m.detail.samples) v = static_cast<float>(s.texture * v + kGrainSigma * gaussians[SplitMix(state)]);
    return m;
  }

  void PaintBackground(World& w) const {
    const Plane noise = SmoothNoise(w.luma.width, w.luma.height, w.x0, w.y0, 1, shot_.seed * 7 + 1);
    const double tilt = Random(shot_.seed * 7 + 2).Uniform(-0.08, 0.08);  // a gradient across the picture
    for (int j = 0; j < w.luma.height; ++j) {
      float* row = w.luma.Row(j);
      const float* n = noise.Row(j);
      for (int i = 0; i < w.luma.width; ++i)
        row[i] = static_cast<float>(style_.base_luma + kBackground * n[i] + tilt * (w.y0 + j));
    }
    const Plane tint_u = SmoothNoise(w.u.width, w.u.height, w.x0 + 0.5, w.y0 + 0.5, 2, shot_.seed * 7 + 3);
    const Plane tint_v = SmoothNoise(w.u.width, w.u.height, w.x0 + 0.5, w.y0 + 0.5, 2, shot_.seed * 7 + 6);
    for (int j = 0; j < w.u.height; ++j)
      for (int i = 0; i < w.u.width; ++i) {
        w.u.Row(j)[i] = 128 + 22 * tint_u.Row(j)[i];
        w.v.Row(j)[i] = 128 - 18 * tint_v.Row(j)[i];
      }
  }

  void PaintShapes(World& w) const {
    Random random(shot_.seed * 7 + 4);
    const Plane texture = SmoothNoise(w.luma.width, w.luma.height, w.x0, w.y0, 1, shot_.seed * 7 + 5);
    const double largest = 0.4 * frame_height_, smallest = style_.smallest;
    // Radii with density r^-kSizeExponent.
    const double e = 1 - kSizeExponent;
    const double low = std::pow(smallest, e), high = std::pow(largest, e);
    auto radius = [&](double u) { return std::pow(low + u * (high - low), 1 / e); };
    double mean_area = 0;
    for (int q = 0; q < 1000; ++q) mean_area += kPi * 0.65 * std::pow(radius((q + 0.5) / 1000), 2) / 1000;
    const double area = static_cast<double>(w.luma.width) * w.luma.height;
    const int shapes = static_cast<int>(kShapeCoverage * area / mean_area);
    const int patches = static_cast<int>(kPatchRate * style_.line_patches * area / 1e5);
    // Line patches come in among the last fifth of the shapes, so some are partly covered.
    const int patches_from = shapes * 4 / 5;
    int patches_drawn = 0;
    for (int n = 0; n < shapes; ++n) {
      while (n >= patches_from && patches_drawn < patches &&
             static_cast<int64_t>(n - patches_from) * patches >=
                 static_cast<int64_t>(patches_drawn) * (shapes - patches_from)) {
        PaintLinePatch(w, random);
        ++patches_drawn;
      }
      Shape s;
      const double r = radius(random.Uniform());
      s.rectangle = random.Uniform() < style_.rectangles;
      s.a = r;
      s.b = r * random.Uniform(0.3, 1.0);
      const double angle = random.Uniform(0, kPi);
      s.cos_angle = std::cos(angle);
      s.sin_angle = std::sin(angle);
      s.cx = w.x0 + random.Uniform(-s.a, w.luma.width + s.a);
      s.cy = w.y0 + random.Uniform(-s.a, w.luma.height + s.a);
      s.luma = 124 + random.Uniform(-kShapeContrast, kShapeContrast);
      s.u = 128 + random.Uniform(-28, 28);
      s.v = 128 + random.Uniform(-28, 28);
      const double grade = random.Uniform(0, 70) / (2 * std::max(r, kFlatBelow)),
                   direction = random.Uniform(0, 2 * kPi);
      s.slope_x = grade * std::cos(direction);
      s.slope_y = grade * std::sin(direction);
      s.texture = random.Uniform() < style_.textured ? kTextureGain * random.Uniform(15, 45) : 0;
      Fill(w, s, texture);
    }
    for (; patches_drawn < patches; ++patches_drawn) PaintLinePatch(w, random);
  }

  void Fill(World& w, const Shape& s, const Plane& texture) const {
    const double reach = s.Reach() + 1.5;
    const int i0 = std::max(0, static_cast<int>(std::floor(s.cx - reach - w.x0)));
    const int i1 = std::min(w.luma.width - 1, static_cast<int>(std::ceil(s.cx + reach - w.x0)));
    const int j0 = std::max(0, static_cast<int>(std::floor(s.cy - reach - w.y0)));
    const int j1 = std::min(w.luma.height - 1, static_cast<int>(std::ceil(s.cy + reach - w.y0)));
    for (int j = j0; j <= j1; ++j) {
      float* row = w.luma.Row(j);
      const double y = w.y0 + j;
      for (int i = i0; i <= i1; ++i) {
        const double x = w.x0 + i;
        const double cover = std::clamp(0.5 - s.Distance(x, y), 0.0, 1.0);
        if (cover <= 0) continue;
        double fill = s.luma + s.slope_x * (x - s.cx) + s.slope_y * (y - s.cy);
        if (s.texture > 0) fill += s.texture * texture.Row(j)[i];
        row[i] = static_cast<float>(row[i] * (1 - cover) + fill * cover);
      }
    }
    // Chroma has half the resolution: the same outline, measured in chroma pixels.
    for (int j = std::max(0, j0 / 2 - 1); j <= std::min(w.u.height - 1, j1 / 2 + 1); ++j) {
      const double y = w.y0 + 2 * j + 0.5;
      for (int i = std::max(0, i0 / 2 - 1); i <= std::min(w.u.width - 1, i1 / 2 + 1); ++i) {
        const double x = w.x0 + 2 * i + 0.5;
        const double cover = std::clamp(0.5 - 0.5 * s.Distance(x, y), 0.0, 1.0);
        if (cover <= 0) continue;
        w.u.Row(j)[i] = static_cast<float>(w.u.Row(j)[i] * (1 - cover) + s.u * cover);
        w.v.Row(j)[i] = static_cast<float>(w.v.Row(j)[i] * (1 - cover) + s.v * cover);
      }
    }
  }

  // An upright patch of fine pattern on the pixel grid: lines one to three
  // lines apart, across or along, a one-pixel checkerboard or diagonals.
  void PaintLinePatch(World& w, Random& random) const {
    // Lines one line apart are the commonest: the detail that tells the two
    // fields of a picture apart.
    constexpr double kShare[] = {0.45, 0.1, 0.05, 0.1, 0.2, 0.05, 0.05};
    double pick = random.Uniform();
    int pattern = 0;
    while (pattern < 6 && pick >= kShare[pattern]) pick -= kShare[pattern++];
    const int pw = static_cast<int>(random.Uniform(16, 72)), ph = static_cast<int>(random.Uniform(12, 56));
    const int i0 = static_cast<int>(random.Uniform(0, std::max(1, w.luma.width - pw)));
    const int j0 = static_cast<int>(random.Uniform(0, std::max(1, w.luma.height - ph)));
    const double base = random.Uniform(50, 200), contrast = random.Uniform(12, 40);
    for (int j = j0; j < std::min(w.luma.height, j0 + ph); ++j) {
      float* row = w.luma.Row(j);
      for (int i = i0; i < std::min(w.luma.width, i0 + pw); ++i) {
        bool on = false;
        switch (pattern) {
          case 0:
            on = j % 2 == 0;
            break;  // lines one line apart
          case 1:
            on = j % 3 == 0;
            break;
          case 2:
            on = j % 4 < 2;
            break;
          case 3:
            on = i % 2 == 0;
            break;  // upright lines
          case 4:
            on = (i + j) % 2 == 0;
            break;  // one-pixel checkerboard
          case 5:
            on = (i + j) % 4 == 0;
            break;  // diagonals
          default:
            on = (i / 2 + j) % 3 == 0;
            break;
        }
        row[i] = static_cast<float>(base + (on ? contrast : -contrast));
      }
    }
  }

  void AddGrain(World& w) const {
    const GaussianTable& gaussians = Gaussians();
    for (int j = 0; j < w.luma.height; ++j) {
      float* row = w.luma.Row(j);
      uint64_t state = Hash(shot_.seed, static_cast<uint64_t>(j), 0x6A41);
      for (int i = 0; i < w.luma.width; ++i) row[i] += static_cast<float>(kGrainSigma * gaussians[SplitMix(state)]);
    }
  }

  // Separable Gaussian of kLensSigma px, edges repeated.
  static void Blur(Plane& p) {
    const double side = std::exp(-1 / (2 * kLensSigma * kLensSigma));
    const float edge = static_cast<float>(side / (1 + 2 * side)), centre = 1 - 2 * edge;
    std::vector<float> line(static_cast<size_t>(std::max(p.width, p.height)));
    for (int j = 0; j < p.height; ++j) {
      float* row = p.Row(j);
      std::copy(row, row + p.width, line.begin());
      for (int i = 0; i < p.width; ++i)
        row[i] = centre * line[i] + edge * (line[std::max(i - 1, 0)] + line[std::min(i + 1, p.width - 1)]);
    }
    std::vector<float> above(p.Row(0), p.Row(0) + p.width), current(p.width);
    for (int j = 0; j < p.height; ++j) {
      float* row = p.Row(j);
      std::copy(row, row + p.width, current.begin());
      const float* below = p.Row(std::min(j + 1, p.height - 1));
      for (int i = 0; i < p.width; ++i) row[i] = centre * current[i] + edge * (above[i] + below[i]);
      above.swap(current);
    }
  }

  const Shot& shot_;
  const SceneStyle& style_;
  int frame_height_;
};

// Resampling positions for one axis: for each output sample, the first of
// the kTaps source samples and their weights.
struct AxisTaps {
  std::vector<int> first;
  std::vector<const std::array<float, kTaps>*> weights;

  AxisTaps(int count, int source_size, const std::function<double(int)>& position) : first(count), weights(count) {
    for (int n = 0; n < count; ++n) {
      const double p = position(n);
      double whole = std::floor(p);
      int phase = static_cast<int>(std::lround((p - whole) * kPhases));
      if (phase == kPhases) {
        phase = 0;
        whole += 1;
      }
      first[n] = std::clamp(static_cast<int>(whole) - 2, 0, source_size - kTaps);
      weights[n] = &Lanczos()[phase];
    }
  }
};

// Writes plane `source` seen through the given column and row positions into
// out, with the fade applied, rounded and clamped to 8 bits.
void Resample(const Plane& source, const AxisTaps& columns, const AxisTaps& rows, double gain, double black,
              unsigned char* out, ptrdiff_t pitch) {
  const int width = static_cast<int>(columns.first.size()), height = static_cast<int>(rows.first.size());
  const int top = *std::min_element(rows.first.begin(), rows.first.end());
  const int bottom = *std::max_element(rows.first.begin(), rows.first.end()) + kTaps;
  std::vector<float> across(static_cast<size_t>(bottom - top) * width);
  for (int r = top; r < bottom; ++r) {
    const float* in = source.Row(r);
    float* line = &across[static_cast<size_t>(r - top) * width];
    for (int x = 0; x < width; ++x) {
      const float* s = in + columns.first[x];
      const std::array<float, kTaps>& w = *columns.weights[x];
      line[x] = w[0] * s[0] + w[1] * s[1] + w[2] * s[2] + w[3] * s[3] + w[4] * s[4] + w[5] * s[5];
    }
  }
  std::vector<float> sum(width);
  for (int y = 0; y < height; ++y) {
    const std::array<float, kTaps>& w = *rows.weights[y];
    const float* lines = &across[static_cast<size_t>(rows.first[y] - top) * width];
    for (int x = 0; x < width; ++x) {
      float v = 0;
      for (int t = 0; t < kTaps; ++t) v += w[t] * lines[static_cast<size_t>(t) * width + x];
      sum[x] = v;
    }
    unsigned char* line = out + y * pitch;
    for (int x = 0; x < width; ++x) {
      const double value = black + gain * (sum[x] - black);
      line[x] = static_cast<unsigned char>(std::clamp(value, 0.0, 255.0) + 0.5);
    }
  }
}

class RealisticPictures : public FilmPictures {
 public:
  RealisticPictures(const SyntheticFilmOptions& options, const FilmTiming& timing)
      : options_(options), looks_(timing.film_count()) {
    const int count = timing.film_count();
    const int cycles = std::max(1, static_cast<int>(std::lround(static_cast<double>(count) / kCycleFilmFrames)));
    for (int c = 0; c < cycles; ++c) WriteCycle(timing, count * c / cycles, count * (c + 1) / cycles, c);
    for (size_t s = 0; s < shots_.size(); ++s) MeasureShot(static_cast<int>(s));
    for (const std::string& path : options_.photographs) photographs_.push_back(ReadPhotograph(path));
  }

  void Render(int k, const PVideoFrame& frame) const override {
    const FrameLook& look = looks_[k];
    if (look.gain <= 0) {
      for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
        const unsigned char level = plane == PLANAR_Y ? kBlackLuma : kBlackChroma;
        for (int y = 0; y < frame->GetHeight(plane); ++y)
          std::fill_n(frame->GetWritePtr(plane) + y * static_cast<ptrdiff_t>(frame->GetPitch(plane)),
                      frame->GetRowSize(plane), level);
      }
      return;
    }
    const std::shared_ptr<const World> world = WorldOf(look.shot);
    const Camera& cam = look.camera;
    const int width = options_.width, height = options_.height;
    const AxisTaps luma_columns(width, world->luma.width, [&](int x) { return cam.WorldX(x) - world->x0; });
    const AxisTaps luma_rows(height, world->luma.height, [&](int y) { return cam.WorldY(y) - world->y0; });
    Resample(world->luma, luma_columns, luma_rows, look.gain, kBlackLuma, frame->GetWritePtr(PLANAR_Y),
             frame->GetPitch(PLANAR_Y));
    const AxisTaps chroma_columns(width / 2, world->u.width,
                                  [&](int x) { return (cam.WorldX(2 * x + 0.5) - world->x0 - 0.5) / 2; });
    const AxisTaps chroma_rows(height / 2, world->u.height,
                               [&](int y) { return (cam.WorldY(2 * y + 0.5) - world->y0 - 0.5) / 2; });
    Resample(world->u, chroma_columns, chroma_rows, look.gain, kBlackChroma, frame->GetWritePtr(PLANAR_U),
             frame->GetPitch(PLANAR_U));
    Resample(world->v, chroma_columns, chroma_rows, look.gain, kBlackChroma, frame->GetWritePtr(PLANAR_V),
             frame->GetPitch(PLANAR_V));
    if (world->mover) DrawMover(*world->mover, look, frame);
  }

  std::vector<SyntheticFilm::Event> Events() const override { return events_; }
  int SceneCut() const override { return scene_cut_; }
  std::pair<int, int> Still() const override { return still_; }

 private:
  // Composites the mover over the resampled scene, its outline measured
  // afresh at every pixel (exact anti-aliasing at any sub-pixel position).
  void DrawMover(const Mover& m, const FrameLook& look, const PVideoFrame& frame) const {
    const Camera& cam = look.camera;
    const double offset_x = m.step_x * look.mover_time, offset_y = m.step_y * look.mover_time;
    // Screen position of its centre, and its reach on screen.
    const double centre_x = cam.focus_x + (m.shape.cx + offset_x - cam.shift_x - cam.focus_x) * cam.scale;
    const double centre_y = cam.focus_y + (m.shape.cy + offset_y - cam.shift_y - cam.focus_y) * cam.scale;
    const double reach = (m.shape.Reach() + 2) * cam.scale;
    for (int plane : {PLANAR_Y, PLANAR_U, PLANAR_V}) {
      const int scale = plane == PLANAR_Y ? 1 : 2;
      const double centring = (scale - 1) * 0.5, black = plane == PLANAR_Y ? kBlackLuma : kBlackChroma;
      const int columns = frame->GetRowSize(plane), rows = frame->GetHeight(plane);
      const int x0 = std::max(0, static_cast<int>(std::floor((centre_x - reach - centring) / scale)));
      const int x1 = std::min(columns - 1, static_cast<int>(std::ceil((centre_x + reach - centring) / scale)));
      const int y0 = std::max(0, static_cast<int>(std::floor((centre_y - reach - centring) / scale)));
      const int y1 = std::min(rows - 1, static_cast<int>(std::ceil((centre_y + reach - centring) / scale)));
      unsigned char* out = frame->GetWritePtr(plane);
      const ptrdiff_t pitch = frame->GetPitch(plane);
      for (int y = y0; y <= y1; ++y) {
        const double wy = cam.WorldY(y * scale + centring) - offset_y;
        for (int x = x0; x <= x1; ++x) {
          const double wx = cam.WorldX(x * scale + centring) - offset_x;
          const double cover = std::clamp(0.5 - m.shape.Distance(wx, wy) * cam.scale / scale, 0.0, 1.0);
          if (cover <= 0) continue;
          const double s = wx - m.shape.cx, t = wy - m.shape.cy;
          double fill;
          if (plane == PLANAR_Y)
            fill = m.shape.luma + m.shape.slope_x * s + m.shape.slope_y * t + m.Detail(s, t);
          else
            fill = plane == PLANAR_U ? m.shape.u : m.shape.v;
          fill = black + look.gain * (fill - black);
          unsigned char& pixel = out[y * pitch + x];
          pixel = static_cast<unsigned char>(std::clamp(pixel * (1 - cover) + fill * cover, 0.0, 255.0) + 0.5);
        }
      }
    }
  }

  // Fills looks_ and events_ for film frames [a, b).
  void WriteCycle(const FilmTiming& timing, int a, int b, int cycle) {
    const int length = b - a;
    auto at = [&](double share, int least) {
      return std::clamp(a + static_cast<int>(std::lround(share * length)), least, b);
    };
    // A cut that would fall on a block boundary (25 fields) moves one film frame on.
    auto inside_block = [&](int k) {
      const double start = timing.Boundary(k) / 25;
      return std::abs(start - std::round(start)) < 1e-6 ? std::min(k + 1, b) : k;
    };
    const int cut1 = inside_block(at(kFirstCut, a + 1));
    const int hold = at(kHoldStart, cut1 + 1);
    const int hold_end =
        std::min(b, hold + std::clamp(static_cast<int>(std::lround(kHoldShare * length)), 2, kHoldLongest));
    // The cut on the block boundary nearest the cycle's middle.
    const double middle = (timing.Boundary(a) + timing.Boundary(b)) / 2;
    const double block_start = 25 * std::round(middle / 25);
    const int on_block = static_cast<int>(std::ceil(block_start / timing.period() + options_.phase - 1e-9));
    const int cut2 = std::clamp(on_block, std::min(b, hold_end + 1), b);
    const int cut3 = inside_block(at(kSecondCut, std::min(b, cut2 + 1)));
    const int fade = at(kFadeStart, std::min(b, cut3 + 1));
    const int black = at(kBlackStart, std::min(b, fade + 1));
    const int cut4 = at(kCutOutOfBlack, std::min(b, black + 1));

    const int first_shot = static_cast<int>(shots_.size());
    for (int s = 0; s < 5; ++s)
      shots_.push_back(
          {Hash(options_.seed, static_cast<uint64_t>(cycle), static_cast<uint64_t>(s) + 0x5107), s, 0, 0, 0, 0});
    const double w = options_.width, h = options_.height;
    for (const MoverPath& path : kMovers) {
      Shot& shot = shots_[first_shot + path.shot];
      shot.mover_x = path.start_x * w;
      shot.mover_y = path.start_y * h;
      shot.mover_step_x = path.step_x;
      shot.mover_step_y = path.step_y;
    }
    Camera camera;
    double mover_time = 0;
    for (int k = a; k < b; ++k) {
      FrameLook& look = looks_[k];
      if (k == a || k == cut1 || k == cut2 || k == cut3 || k == cut4) {
        camera = Camera{};
        mover_time = 0;
      } else if (k <= hold || k >= hold_end) {
        mover_time += 1;
      }
      look.mover_time = mover_time;
      if (k < cut1) {
        look.shot = first_shot;
        if (k > a) camera.shift_x += kSlowPanX;
      } else if (k < cut2) {
        look.shot = first_shot + 1;
        if (k > cut1 && k <= hold) camera.shift_y += kSlowTiltY;
        if (k >= hold_end) camera.shift_x += kFastPanX;
      } else if (k < cut3) {
        look.shot = first_shot + 2;
        camera.focus_x = 0.38 * w;
        camera.focus_y = 0.45 * h;
        camera.scale = std::pow(kZoomStep, k - cut2);
      } else if (k < cut4) {
        look.shot = first_shot + 3;
        if (k > cut3) {
          camera.shift_x += kDiagonalPanX;
          camera.shift_y += kDiagonalPanY;
        }
        if (k >= fade) look.gain = k >= black ? 0 : static_cast<double>(black - k) / (black - fade + 1);
      } else {
        look.shot = first_shot + 4;
        if (k > cut4) camera.shift_x += kLastPanX;
      }
      look.camera = camera;
    }

    auto add = [&](const char* kind, int first, int end) {
      if (end > first) events_.push_back({kind, first, end});
    };
    if (a > 0) add("cut", a, a + 1);
    add("pan", a, cut1);
    add("cut", cut1, std::min(b, cut1 + 1));
    add("pan", cut1, hold);
    add("hold", hold, hold_end);
    add("fast pan", hold_end, cut2);
    add("cut", cut2, std::min(b, cut2 + 1));
    add("zoom", cut2, cut3);
    add("cut", cut3, std::min(b, cut3 + 1));
    add("pan", cut3, fade);
    add("fade", fade, black);
    add("black", black, cut4);
    add("cut", cut4, std::min(b, cut4 + 1));
    add("pan", cut4, b);
    if (cycle == 0) {
      scene_cut_ = cut2;
      still_ = {hold, hold_end};
    }
  }

  void MeasureShot(int s) {
    Shot& shot = shots_[s];
    bool any = false;
    for (const FrameLook& look : looks_) {
      if (look.shot != s) continue;
      const Camera& c = look.camera;
      const double x0 = c.WorldX(0), x1 = c.WorldX(options_.width - 1);
      const double y0 = c.WorldY(0), y1 = c.WorldY(options_.height - 1);
      if (!any) {
        shot.min_x = x0, shot.max_x = x1, shot.min_y = y0, shot.max_y = y1;
        shot.first_view_x = x0;
        shot.first_view_y = y0;
        any = true;
      }
      shot.min_x = std::min(shot.min_x, x0);
      shot.max_x = std::max(shot.max_x, x1);
      shot.min_y = std::min(shot.min_y, y0);
      shot.max_y = std::max(shot.max_y, y1);
    }
    if (!any) shot.max_x = options_.width - 1, shot.max_y = options_.height - 1;
  }

  // Worlds are drawn on first use; the few most recent are kept, so long
  // clips do not hold every shot's world at once.
  std::shared_ptr<const World> WorldOf(int shot) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = worlds_.begin(); it != worlds_.end(); ++it)
      if (it->first == shot) {
        std::rotate(worlds_.begin(), it, it + 1);
        return worlds_.front().second;
      }
    const Photograph* photo =
        photographs_.empty() ? nullptr : &photographs_[static_cast<size_t>(shot) % photographs_.size()];
    auto world = std::make_shared<const World>(WorldPainter(shots_[shot], options_.height).Paint(photo));
    if (worlds_.size() == kKeptWorlds) worlds_.pop_back();
    worlds_.insert(worlds_.begin(), {shot, world});
    return world;
  }

  static constexpr size_t kKeptWorlds = 3;
  SyntheticFilmOptions options_;
  std::vector<FrameLook> looks_;
  std::vector<Shot> shots_;
  std::vector<Photograph> photographs_;
  std::vector<SyntheticFilm::Event> events_;
  int scene_cut_ = 0;
  std::pair<int, int> still_{0, 0};
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<int, std::shared_ptr<const World>>> worlds_;
};

}  // namespace

std::unique_ptr<FilmPictures> MakeRealisticPictures(const SyntheticFilmOptions& options, const FilmTiming& timing) {
  return std::make_unique<RealisticPictures>(options, timing);
}

}  // namespace frameserver::film
