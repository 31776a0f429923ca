#include "cadence/motion_search.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>


namespace morvane {
namespace motion {
namespace {

constexpr int kWindow = 16;         // matching window at every pyramid level, centred on the block
constexpr int kLevels = 3;          // the coarsest level is a quarter of the picture each way
constexpr int kCoarseRange = 5;     // integer search at the coarsest level: 20 px per film frame
constexpr int kRefineRange = 2;     // integer search around the coarser vector at the finer levels
constexpr double kFinestStep = 1.0 / 16;
// A mean absolute difference of the matched references (luma code values)
// up to kTrusted leaves the motion's picture, from kDistrusted on the tie's.
constexpr float kTrusted = 4.0f, kDistrusted = 10.0f;
// A change of brightness is taken where the blocks' mean moves by at least
// kLeastChange code values and the fit leaves at most kExplained of their
// squared differences; blocks beyond kFarOff
// times the median distance from the fit are not the fade's.
constexpr double kLeastChange = 1.0, kExplained = 0.25, kFarOff = 3.0;
// A first fit through a search the fade biased is taken as a guess from
// this share on.
constexpr double kGuessExplained = 0.5;
constexpr int kFadePasses = 3;
constexpr int kTaps = 6;
constexpr int kPhases = 64;
constexpr int kBefore = kTaps / 2 - 1;  // taps before the sample's own pixel
constexpr double kPi = 3.14159265358979323846;

// Six taps per phase, stored in eight floats (the last two zero) so that a
// sample reads whole 8-float rows, which the compiler vectorises.
constexpr int kStoredTaps = 8;
class LanczosTable {
 public:
  LanczosTable() {
    for (int p = 0; p < kPhases; ++p) {
      const double f = static_cast<double>(p) / kPhases;
      double w[kTaps], sum = 0.0;
      for (int i = 0; i < kTaps; ++i) {
        const double x = (i - kBefore) - f;
        w[i] = sinc(x) * sinc(x / 3.0);
        sum += w[i];
      }
      // Phase 0 is the pixel itself, exactly.
      for (int i = 0; i < kTaps; ++i) {
        taps_[static_cast<size_t>(p)][static_cast<size_t>(i)] =
            p == 0 ? (i == kBefore ? 1.0f : 0.0f) : static_cast<float>(w[i] / sum);
      }
    }
  }
  const float* operator[](int phase) const { return taps_[static_cast<size_t>(phase)].data(); }

 private:
  static double sinc(double x) {
    if (std::fabs(x) < 1e-12) return 1.0;
    const double a = kPi * x;
    return std::sin(a) / a;
  }
  std::array<std::array<float, kStoredTaps>, kPhases> taps_{};
};

const LanczosTable& lanczos() {
  static const LanczosTable table;
  return table;
}

// A coordinate as a whole pixel and the nearest of kPhases phases past it.
struct TapPosition {
  int whole = 0;
  int phase = 0;
};

TapPosition tapPosition(double x) {
  const double f = std::floor(x);
  TapPosition at{static_cast<int>(f), 0};
  // Rounded half up, as std::lround rounds a value that is not negative.
  const double scaled = (x - f) * kPhases;
  at.phase = static_cast<int>(scaled);
  if (scaled - at.phase >= 0.5) ++at.phase;
  if (at.phase == kPhases) at.phase = 0, ++at.whole;
  return at;
}

// The pixels [x0, x1) x [y0, y1) of img moved by (mx, my), row by row into
// out. A motion vector is a whole number of sixteenths of a pixel, so every
// pixel of the rectangle shares its phases: each row goes through the
// horizontal taps once for all the rows below it that read it.
void lanczosMoved(const Image& img, double mx, double my, int x0, int x1, int y0, int y1, std::vector<float>& rows,
                  std::vector<float>& out) {
  const int w = x1 - x0, h = y1 - y0;
  out.resize(static_cast<size_t>(w) * static_cast<size_t>(h));
  if (w <= 0 || h <= 0) return;
  const TapPosition px = tapPosition(x0 + mx), py = tapPosition(y0 + my);
  const float* tx = lanczos()[px.phase];
  const float* ty = lanczos()[py.phase];
  const int firstColumn = px.whole - kBefore, firstRow = py.whole - kBefore;
  const int passRows = h + kTaps - 1;
  rows.resize(static_cast<size_t>(passRows) * static_cast<size_t>(w));
  const bool columnsInside = firstColumn >= 0 && firstColumn + w + kTaps - 1 <= img.width;
  std::vector<float> line(static_cast<size_t>(w + kTaps - 1));
  for (int r = 0; r < passRows; ++r) {
    const int y = firstRow + r;
    const float* q = line.data();
    if (columnsInside && y >= 0 && y < img.height) {
      q = &img.px[static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(firstColumn)];
    } else {
      for (int i = 0; i < w + kTaps - 1; ++i) line[static_cast<size_t>(i)] = img.at(firstColumn + i, y);
    }
    float* pass = &rows[static_cast<size_t>(r) * static_cast<size_t>(w)];
    for (int x = 0; x < w; ++x) {
      float sum = 0.0f;
      for (int i = 0; i < kTaps; ++i) sum += tx[i] * q[x + i];
      pass[x] = sum;
    }
  }
  for (int y = 0; y < h; ++y) {
    float* o = &out[static_cast<size_t>(y) * static_cast<size_t>(w)];
    for (int x = 0; x < w; ++x) o[x] = 0.0f;
    for (int j = 0; j < kTaps; ++j) {
      const float* pass = &rows[static_cast<size_t>(y + j) * static_cast<size_t>(w)];
      for (int x = 0; x < w; ++x) o[x] += ty[j] * pass[x];
    }
  }
}

// Block `block` of each reference, carried through the block's vector
// t1 and t2 frames on.
void movedBlocks(const Image& r1, const Image& r2, int t1, int t2, const VectorField& field, int32_t block,
                 std::vector<float>& a, std::vector<float>& b) {
  const int by = block / field.columns, bx = block % field.columns;
  const Vec v = field.at(bx, by);
  const int x0 = bx * kBlock, x1 = std::min((bx + 1) * kBlock, r1.width);
  const int y0 = by * kBlock, y1 = std::min((by + 1) * kBlock, r1.height);
  std::vector<float> rows;
  lanczosMoved(r1, t1 * v.x, t1 * v.y, x0, x1, y0, y1, rows, a);
  lanczosMoved(r2, t2 * v.x, t2 * v.y, x0, x1, y0, y1, rows, b);
}

// A pyramid level as 8-bit means over its 2^level-pixel squares, rounded,
// stored with kPad pixels of its edges repeated all round, so that a window
// moved partly off the picture reads the held edge without a clamp per
// pixel. Bytes let the compiler match 16 pixels in one instruction.
constexpr int kPad = 32;
struct PyramidLevel {
  int width = 0, height = 0;
  std::vector<uint8_t> px;  // (width + 2 kPad) x (height + 2 kPad)

  PyramidLevel(int w, int h)
      : width(w), height(h), px(static_cast<size_t>(w + 2 * kPad) * static_cast<size_t>(h + 2 * kPad)) {}
  int stride() const { return width + 2 * kPad; }
  // Rows and columns from -kPad on.
  const uint8_t* row(int y) const { return &px[static_cast<size_t>(y + kPad) * static_cast<size_t>(stride()) + kPad]; }
  uint8_t* row(int y) { return &px[static_cast<size_t>(y + kPad) * static_cast<size_t>(stride()) + kPad]; }
  // Edges held, at any distance.
  uint8_t at(int x, int y) const { return row(std::clamp(y, 0, height - 1))[std::clamp(x, 0, width - 1)]; }
  // The padding, once the picture is in place.
  void holdEdges() {
    for (int y = 0; y < height; ++y) {
      uint8_t* r = row(y);
      std::fill(r - kPad, r, r[0]);
      std::fill(r + width, r + width + kPad, r[width - 1]);
    }
    for (int y = -kPad; y < 0; ++y) std::copy(row(0) - kPad, row(0) + width + kPad, row(y) - kPad);
    for (int y = height; y < height + kPad; ++y) {
      std::copy(row(height - 1) - kPad, row(height - 1) + width + kPad, row(y) - kPad);
    }
  }
};

// Whole sums over the squares of a level, from which the next is made, so
// that every level's mean is rounded once.
struct LevelSums {
  int width = 0, height = 0, pixels = 1;  // pixels summed per value
  std::vector<uint32_t> sum;
  uint32_t at(int x, int y) const {
    return sum[static_cast<size_t>(std::clamp(y, 0, height - 1)) * static_cast<size_t>(width) +
               static_cast<size_t>(std::clamp(x, 0, width - 1))];
  }
};

// The pyramid's levels are made row by row on the loop threads: on one
// thread they were a fifth of a search. The picture's own values are the
// finest level's sums, one pixel each, read where they are.
uint32_t wholeValueAt(const Image& img, int x, int y) {
  return static_cast<uint32_t>(img.at(x, y));
}

// Each value the sum of a 2x2 square of the picture, edges held.
LevelSums halvedPicture(const Image& img, LoopThreads& loops) {
  LevelSums out{(img.width + 1) / 2, (img.height + 1) / 2, 4, {}};
  out.sum.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
  loops.forEach(out.height, [&](int32_t y) {
    for (int x = 0; x < out.width; ++x) {
      out.sum[static_cast<size_t>(y) * static_cast<size_t>(out.width) + static_cast<size_t>(x)] =
          wholeValueAt(img, 2 * x, 2 * y) + wholeValueAt(img, 2 * x + 1, 2 * y) + wholeValueAt(img, 2 * x, 2 * y + 1) +
          wholeValueAt(img, 2 * x + 1, 2 * y + 1);
    }
  });
  return out;
}

// Each value the sum of a 2x2 square, edges held.
LevelSums halve(const LevelSums& in, LoopThreads& loops) {
  LevelSums out{(in.width + 1) / 2, (in.height + 1) / 2, 4 * in.pixels, {}};
  out.sum.resize(static_cast<size_t>(out.width) * static_cast<size_t>(out.height));
  loops.forEach(out.height, [&](int32_t y) {
    for (int x = 0; x < out.width; ++x) {
      out.sum[static_cast<size_t>(y) * static_cast<size_t>(out.width) + static_cast<size_t>(x)] =
          in.at(2 * x, 2 * y) + in.at(2 * x + 1, 2 * y) + in.at(2 * x, 2 * y + 1) + in.at(2 * x + 1, 2 * y + 1);
    }
  });
  return out;
}

// The finest level: the picture's values as bytes.
PyramidLevel finestLevel(const Image& img, LoopThreads& loops) {
  PyramidLevel out(img.width, img.height);
  loops.forEach(img.height, [&](int32_t y) {
    uint8_t* r = out.row(y);
    const float* in = &img.px[static_cast<size_t>(y) * static_cast<size_t>(img.width)];
    for (int x = 0; x < img.width; ++x) r[x] = static_cast<uint8_t>(static_cast<uint32_t>(in[x]));
  });
  out.holdEdges();
  return out;
}

PyramidLevel meansOf(const LevelSums& sums, LoopThreads& loops) {
  PyramidLevel out(sums.width, sums.height);
  // pixels is a power of four.
  int shift = 0;
  while ((1 << shift) < sums.pixels) ++shift;
  const uint32_t half = static_cast<uint32_t>(sums.pixels / 2);
  loops.forEach(sums.height, [&](int32_t y) {
    uint8_t* r = out.row(y);
    const uint32_t* in = &sums.sum[static_cast<size_t>(y) * static_cast<size_t>(sums.width)];
    for (int x = 0; x < sums.width; ++x) r[x] = static_cast<uint8_t>((in[x] + half) >> shift);
  });
  out.holdEdges();
  return out;
}

// The two references matched through the sliver's place at whole pixels of
// one level: r1 at x + t1 v against r2 at x + t2 v, the absolute
// differences summed over the window around (cx, cy).
struct IntegerMatcher {
  const PyramidLevel& r1;
  const PyramidLevel& r2;
  int t1, t2;

  int32_t cost(int cx, int cy, int dx, int dy) const {
    const int x0 = cx - kWindow / 2, y0 = cy - kWindow / 2;
    // Inside the padding, the held edge is already in place.
    auto padded = [&](const PyramidLevel& img, int t) {
      return x0 + t * dx >= -kPad && y0 + t * dy >= -kPad && x0 + t * dx + kWindow <= img.width + kPad &&
             y0 + t * dy + kWindow <= img.height + kPad;
    };
    int32_t sum = 0;
    if (padded(r1, t1) && padded(r2, t2)) {
      for (int y = y0; y < y0 + kWindow; ++y) {
        const uint8_t* a = r1.row(y + t1 * dy) + (x0 + t1 * dx);
        const uint8_t* b = r2.row(y + t2 * dy) + (x0 + t2 * dx);
        for (int x = 0; x < kWindow; ++x) sum += std::abs(static_cast<int32_t>(a[x]) - static_cast<int32_t>(b[x]));
      }
      return sum;
    }
    for (int y = y0; y < y0 + kWindow; ++y) {
      for (int x = x0; x < x0 + kWindow; ++x) {
        sum += std::abs(static_cast<int32_t>(r1.at(x + t1 * dx, y + t1 * dy)) -
                        static_cast<int32_t>(r2.at(x + t2 * dx, y + t2 * dy)));
      }
    }
    return sum;
  }
};

// Catmull-Rom taps of a move by `by` pixels along one axis: cheaper than
// Lanczos, and close enough to rank candidate vectors.
struct CubicTaps {
  int whole = 0;
  float w[4] = {};

  explicit CubicTaps(double by) {
    const double f = std::floor(by);
    whole = static_cast<int>(f);
    const double t = by - f, t2 = t * t, t3 = t2 * t;
    w[0] = static_cast<float>(0.5 * (-t3 + 2 * t2 - t));
    w[1] = static_cast<float>(0.5 * (3 * t3 - 5 * t2 + 2));
    w[2] = static_cast<float>(0.5 * (-3 * t3 + 4 * t2 + t));
    w[3] = static_cast<float>(0.5 * (t3 - t2));
  }
};

// The sub-pixel cost of candidate vectors for one block: both references
// moved through cubic taps and compared over the window. Every pixel of the
// window moves alike, so a reference's rows go through the horizontal taps
// once per horizontal move (a step's eight candidates share three) and are
// kept for the candidates that share it.
class SubPixelMatcher {
 public:
  SubPixelMatcher(const Image& r1, const Image& r2, int t1, int t2, int cx, int cy)
      : images_{&r1, &r2}, steps_{t1, t2}, cx_(cx), cy_(cy) {
    // Moves stay put while a cost reads them: room for every step's.
    passes_[0].reserve(16);
    passes_[1].reserve(16);
  }

  double cost(Vec v) {
    const Moved a = moved(0, v), b = moved(1, v);
    const float* pa = &a.pass->h[static_cast<size_t>(a.firstRow) * kWindow];
    const float* pb = &b.pass->h[static_cast<size_t>(b.firstRow) * kWindow];
    const float* wa = a.vertical.w;
    const float* wb = b.vertical.w;
    // Per column, so that the window's rows are summed as vectors.
    float sums[kWindow] = {};
    for (int y = 0; y < kWindow; ++y, pa += kWindow, pb += kWindow) {
      for (int x = 0; x < kWindow; ++x) {
        const float va = wa[0] * pa[x] + wa[1] * pa[x + kWindow] + wa[2] * pa[x + 2 * kWindow] + wa[3] * pa[x + 3 * kWindow];
        const float vb = wb[0] * pb[x] + wb[1] * pb[x + kWindow] + wb[2] * pb[x + 2 * kWindow] + wb[3] * pb[x + 3 * kWindow];
        sums[x] += std::fabs(va - vb);
      }
    }
    double sum = 0.0;
    for (float s : sums) sum += s;
    return sum;
  }

 private:
  // Rows of the window's columns through one horizontal move; kPassRows
  // covers the window's rows, the vertical taps and candidates whose moves
  // start a row above or below the one the pass was made for (a step moves
  // a reference at most t * 0.5 <= 1 pixel).
  static constexpr int kMargin = 1;
  static constexpr int kPassRows = kWindow + 3 + 2 * kMargin;
  struct Pass {
    double move = 0.0;
    int firstRow = 0;
    std::array<float, static_cast<size_t>(kPassRows) * kWindow> h{};
  };
  // One reference's window moved by a candidate.
  struct Moved {
    const Pass* pass;
    int firstRow;  // pass row of window row 0's first vertical tap
    CubicTaps vertical;
  };

  Moved moved(int reference, Vec v) {
    const int t = steps_[reference];
    const double mx = t * v.x;
    const CubicTaps vertical(t * v.y);
    const int needed = cy_ - kWindow / 2 + vertical.whole - 1;
    const Pass& pass = passFor(reference, mx, needed);
    return Moved{&pass, needed - pass.firstRow, vertical};
  }

  const Pass& passFor(int reference, double mx, int neededRow) {
    for (const Pass& p : passes_[reference]) {
      if (p.move == mx && neededRow >= p.firstRow && neededRow + kWindow + 3 <= p.firstRow + kPassRows) return p;
    }
    const Image& img = *images_[reference];
    const CubicTaps across(mx);
    Pass& p = passes_[reference].emplace_back();
    p.move = mx;
    p.firstRow = neededRow - kMargin;
    const int firstColumn = cx_ - kWindow / 2 + across.whole - 1;
    const bool columnsInside = firstColumn >= 0 && firstColumn + kWindow + 3 <= img.width;
    for (int r = 0; r < kPassRows; ++r) {
      const int y = p.firstRow + r;
      float line[kWindow + 3];
      const float* q = line;
      if (columnsInside && y >= 0 && y < img.height) {
        q = &img.px[static_cast<size_t>(y) * static_cast<size_t>(img.width) + static_cast<size_t>(firstColumn)];
      } else {
        for (int i = 0; i < kWindow + 3; ++i) line[i] = img.at(firstColumn + i, y);
      }
      float* out = &p.h[static_cast<size_t>(r) * kWindow];
      for (int x = 0; x < kWindow; ++x) {
        out[x] = across.w[0] * q[x] + across.w[1] * q[x + 1] + across.w[2] * q[x + 2] + across.w[3] * q[x + 3];
      }
    }
    return p;
  }

  const Image* images_[2];
  int steps_[2];
  int cx_, cy_;
  std::vector<Pass> passes_[2];
};

// A vector's cost grows a little with its length, so flat areas keep the
// motion of their neighbours (through the median) rather than a random one.
double lengthPenalty(double dx, double dy) { return 0.5 * (std::fabs(dx) + std::fabs(dy)); }

double median9(std::array<double, 9> a) {
  std::nth_element(a.begin(), a.begin() + 4, a.end());
  return a[4];
}

void smooth(VectorField& field) {
  const VectorField in = field;
  for (int by = 0; by < field.rows; ++by) {
    for (int bx = 0; bx < field.columns; ++bx) {
      std::array<double, 9> xs{}, ys{};
      size_t i = 0;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx, ++i) {
          xs[i] = in.at(bx + dx, by + dy).x;
          ys[i] = in.at(bx + dx, by + dy).y;
        }
      }
      field.at(bx, by) = Vec{median9(xs), median9(ys)};
    }
  }
}

}  // namespace

float lanczosSample(const Image& img, double x, double y) {
  const TapPosition px = tapPosition(x), py = tapPosition(y);
  const float* tx = lanczos()[px.phase];
  const float* ty = lanczos()[py.phase];
  const int x0 = px.whole - kBefore, y0 = py.whole - kBefore;
  // The six rows' eight columns combined down the vertical taps first, one
  // vector operation per row, then across.
  float column[kStoredTaps] = {};
  if (x0 >= 0 && x0 + kStoredTaps <= img.width && y0 >= 0 && y0 + kTaps <= img.height) {
    for (int j = 0; j < kTaps; ++j) {
      const float* row = &img.px[static_cast<size_t>(y0 + j) * static_cast<size_t>(img.width) + static_cast<size_t>(x0)];
      for (int c = 0; c < kStoredTaps; ++c) column[c] += ty[j] * row[c];
    }
  } else {
    for (int j = 0; j < kTaps; ++j) {
      for (int c = 0; c < kStoredTaps; ++c) column[c] += ty[j] * img.at(x0 + c, y0 + j);
    }
  }
  float sum = 0.0f;
  for (int c = 0; c < kTaps; ++c) sum += tx[c] * column[c];
  return sum;
}

// Each block's search reads only its own vector of the coarser level, so
// the blocks are searched on any number of threads to the same field.
VectorField estimateMotion(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops) {
  VectorField field;
  field.columns = (r1.width + kBlock - 1) / kBlock;
  field.rows = (r1.height + kBlock - 1) / kBlock;
  field.v.assign(static_cast<size_t>(field.columns) * static_cast<size_t>(field.rows), Vec{});
  std::vector<PyramidLevel> p1, p2;
  p1.push_back(finestLevel(r1, loops));
  p2.push_back(finestLevel(r2, loops));
  LevelSums s1, s2;
  for (int level = 1; level < kLevels; ++level) {
    s1 = level == 1 ? halvedPicture(r1, loops) : halve(s1, loops);
    s2 = level == 1 ? halvedPicture(r2, loops) : halve(s2, loops);
    p1.push_back(meansOf(s1, loops));
    p2.push_back(meansOf(s2, loops));
  }
  for (int level = kLevels - 1; level >= 0; --level) {
    const IntegerMatcher m{p1[static_cast<size_t>(level)], p2[static_cast<size_t>(level)], t1, t2};
    const int scale = 1 << level;
    const bool coarsest = level == kLevels - 1;
    loops.forEach(field.rows * field.columns, [&](int32_t block) {
      const int by = block / field.columns, bx = block % field.columns;
      const int cx = (bx * kBlock + kBlock / 2) / scale, cy = (by * kBlock + kBlock / 2) / scale;
      const Vec prior = field.at(bx, by);
      const int ox = coarsest ? 0 : static_cast<int>(std::lround(prior.x / scale));
      const int oy = coarsest ? 0 : static_cast<int>(std::lround(prior.y / scale));
      const int range = coarsest ? kCoarseRange : kRefineRange;
      double best = 0.0;
      int bestX = ox, bestY = oy;
      bool any = false;
      for (int dy = oy - range; dy <= oy + range; ++dy) {
        for (int dx = ox - range; dx <= ox + range; ++dx) {
          const double c = m.cost(cx, cy, dx, dy) + lengthPenalty(dx * scale, dy * scale);
          if (!any || c < best) {
            best = c;
            bestX = dx;
            bestY = dy;
            any = true;
          }
        }
      }
      field.at(bx, by) = Vec{static_cast<double>(bestX * scale), static_cast<double>(bestY * scale)};
    });
    smooth(field);
  }
  loops.forEach(field.rows * field.columns, [&](int32_t block) {
    const int by = block / field.columns, bx = block % field.columns;
    SubPixelMatcher m(r1, r2, t1, t2, bx * kBlock + kBlock / 2, by * kBlock + kBlock / 2);
    Vec v = field.at(bx, by);
    double best = m.cost(v) + lengthPenalty(v.x, v.y);
    for (double step = 0.5; step >= kFinestStep; step /= 2) {
      const Vec centre = v;
      for (int dy = -1; dy <= 1; ++dy) {
        for (int dx = -1; dx <= 1; ++dx) {
          if (dx == 0 && dy == 0) continue;
          const Vec c{centre.x + dx * step, centre.y + dy * step};
          const double cost = m.cost(c) + lengthPenalty(c.x, c.y);
          if (cost < best) {
            best = cost;
            v = c;
          }
        }
      }
    }
    field.at(bx, by) = v;
  });
  smooth(field);
  return field;
}

BrightnessChange BrightnessChange::repeated(double times) const {
  BrightnessChange out;
  out.gain = std::pow(gain, times);
  // offset (1 + gain + gain^2 + ...), over a fraction of steps too.
  out.offset = std::fabs(gain - 1.0) < 1e-9 ? offset * times : offset * (out.gain - 1.0) / (gain - 1.0);
  return out;
}

namespace {

// Per block, the means of the two references moved through its vector,
// and (with residuals) their mean absolute difference.
struct MovedMeans {
  std::vector<double> m1, m2, residuals;
};
MovedMeans movedMeans(const Image& r1, const Image& r2, int t1, int t2, const VectorField& field, LoopThreads& loops,
                      bool residuals) {
  const size_t blocks = field.v.size();
  MovedMeans out{std::vector<double>(blocks, 0.0), std::vector<double>(blocks, 0.0), {}};
  if (residuals) out.residuals.assign(blocks, 0.0);
  loops.forEach(field.rows * field.columns, [&](int32_t block) {
    std::vector<float> a, b;
    movedBlocks(r1, r2, t1, t2, field, block, a, b);
    double sa = 0.0, sb = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sa += a[i], sb += b[i];
    const double n = std::max<double>(static_cast<double>(a.size()), 1.0);
    out.m1[static_cast<size_t>(block)] = sa / n;
    out.m2[static_cast<size_t>(block)] = sb / n;
    if (!residuals) return;
    // As motionTrust sums them without a change of brightness.
    const BrightnessChange none{};
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - none(b[i]));
    out.residuals[static_cast<size_t>(block)] = a.empty() ? 0.0 : sum / static_cast<double>(a.size());
  });
  return out;
}

BrightnessChange fittedChange(const MovedMeans& means, double explained) {
  const std::vector<double>& m1 = means.m1;
  const std::vector<double>& m2 = means.m2;
  const size_t blocks = m1.size();
  std::vector<char> used(blocks, 1);
  BrightnessChange fit;
  for (int pass = 0; pass < 2; ++pass) {
    double n = 0.0, sx = 0.0, sy = 0.0, sxx = 0.0, sxy = 0.0;
    for (size_t i = 0; i < blocks; ++i) {
      if (!used[i]) continue;
      n += 1.0, sx += m2[i], sy += m1[i], sxx += m2[i] * m2[i], sxy += m2[i] * m1[i];
    }
    const double det = n * sxx - sx * sx;
    if (n < 2.0 || det <= 1e-9 * n * n) return BrightnessChange{};
    fit.gain = (n * sxy - sx * sy) / det;
    fit.offset = (sy - fit.gain * sx) / n;
    // Leave out the blocks beyond kFarOff times the median distance from
    // the fit.
    std::vector<double> off;
    for (size_t i = 0; i < blocks; ++i) {
      if (used[i]) off.push_back(std::fabs(m1[i] - fit(m2[i])));
    }
    std::nth_element(off.begin(), off.begin() + static_cast<ptrdiff_t>(off.size() / 2), off.end());
    const double limit = kFarOff * std::max(off[off.size() / 2], kLeastChange / 8);
    for (size_t i = 0; i < blocks; ++i) used[i] = std::fabs(m1[i] - fit(m2[i])) <= limit;
  }
  double unchanged = 0.0, changed = 0.0, shift = 0.0, n = 0.0;
  for (size_t i = 0; i < blocks; ++i) {
    if (!used[i]) continue;
    unchanged += (m1[i] - m2[i]) * (m1[i] - m2[i]);
    changed += (m1[i] - fit(m2[i])) * (m1[i] - fit(m2[i]));
    shift += m1[i] - m2[i];
    n += 1.0;
  }
  // A fade moves the picture's mean: a fit that keeps it (contrast the
  // motion's errors made up) is none.
  if (n < 2.0 || std::fabs(shift) < n * kLeastChange || changed > explained * unchanged) return BrightnessChange{};
  return fit;
}

}  // namespace

BrightnessChange brightnessChange(const Image& r1, const Image& r2, int t1, int t2, const VectorField& field,
                                  LoopThreads& loops) {
  return fittedChange(movedMeans(r1, r2, t1, t2, field, loops, false), kExplained);
}

namespace {

// The motion and change of brightness, and where the first search's
// blocks show no change, their mean absolute differences (empty
// otherwise).
VectorField searchThroughFade(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops,
                              BrightnessChange* change, std::vector<double>* unchangedResiduals) {
  VectorField field = estimateMotion(r1, r2, t1, t2, loops);
  *change = BrightnessChange{};
  // A fade biases the search (a change of brightness looks like a move
  // along the picture's gradients): the first fit is a guess, taken loosely,
  // the search is made again against r2 through it, and the change is
  // fitted again through that search's motion.
  MovedMeans first = movedMeans(r1, r2, t1, t2, field, loops, unchangedResiduals != nullptr);
  BrightnessChange guess = fittedChange(first, kGuessExplained);
  if (guess.gain == 1.0 && guess.offset == 0.0) {
    if (unchangedResiduals != nullptr) *unchangedResiduals = std::move(first.residuals);
    return field;
  }
  VectorField again;
  for (int pass = 0; pass < kFadePasses; ++pass) {
    Image through = r2;
    for (float& p : through.px) p = static_cast<float>(std::clamp(guess(p), 0.0, 255.0));
    again = estimateMotion(r1, through, t1, t2, loops);
    guess = fittedChange(movedMeans(r1, r2, t1, t2, again, loops, false),
                         pass + 1 < kFadePasses ? kGuessExplained : kExplained);
    if (guess.gain == 1.0 && guess.offset == 0.0) break;
  }
  if (guess.gain == 1.0 && guess.offset == 0.0) {
    if (unchangedResiduals != nullptr) *unchangedResiduals = std::move(first.residuals);
    return field;
  }
  *change = guess;
  return again;
}

// A block's trust from its mean absolute difference through the motion.
double trustOf(double residual) {
  return std::clamp((kDistrusted - residual) / (kDistrusted - kTrusted), 0.0, 1.0);
}

}  // namespace

VectorField estimateMotion(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops,
                           BrightnessChange* change) {
  return searchThroughFade(r1, r2, t1, t2, loops, change, nullptr);
}

TrustedMotion estimateTrustedMotion(const Image& r1, const Image& r2, int t1, int t2, LoopThreads& loops) {
  TrustedMotion out;
  out.field = searchThroughFade(r1, r2, t1, t2, loops, &out.change, &out.residuals);
  if (out.residuals.empty()) {
    out.trust = motionTrust(r1, r2, t1, t2, out.field, loops, &out.residuals, out.change);
    return out;
  }
  // Without a change, the trust reads the blocks the fit already moved.
  out.trust.resize(out.residuals.size());
  for (size_t i = 0; i < out.residuals.size(); ++i) out.trust[i] = trustOf(out.residuals[i]);
  return out;
}

std::vector<double> motionTrust(const Image& r1, const Image& r2, int t1, int t2, const VectorField& field,
                                LoopThreads& loops, std::vector<double>* residuals, BrightnessChange change) {
  std::vector<double> out(field.v.size(), 0.0);
  if (residuals != nullptr) residuals->assign(field.v.size(), 0.0);
  loops.forEach(field.rows * field.columns, [&](int32_t block) {
    std::vector<float> a, b;
    movedBlocks(r1, r2, t1, t2, field, block, a, b);
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) sum += std::fabs(a[i] - change(b[i]));
    const double mean = a.empty() ? 0.0 : sum / static_cast<double>(a.size());
    out[static_cast<size_t>(block)] = trustOf(mean);
    if (residuals != nullptr) (*residuals)[static_cast<size_t>(block)] = mean;
  });
  return out;
}

}  // namespace motion
}  // namespace morvane
