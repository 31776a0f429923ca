// Seeded random numbers for the synthetic film: hashes of (seed, position),
// so every value depends only on where it is used, never on the order of
// requests.
#ifndef FRAMESERVER_SRC_FILM_RANDOM_H
#define FRAMESERVER_SRC_FILM_RANDOM_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace frameserver::film {

constexpr double kPi = 3.14159265358979323846;

inline uint64_t SplitMix(uint64_t& state) {
  uint64_t z = (state += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

inline uint64_t Hash(uint64_t a, uint64_t b, uint64_t c) {
  uint64_t state = a * 0x100000001B3ull ^ (b << 32) ^ c;
  SplitMix(state);
  return SplitMix(state);
}

// Uniform in [0, 1).
inline double UnitInterval(uint64_t bits) { return (bits >> 11) * 0x1.0p-53; }

// Gaussian deviates, drawn once; noise picks from them with random indices,
// which keeps rendering cheap and the result independent of request order.
class GaussianTable {
 public:
  static constexpr size_t kSize = 1 << 16;
  GaussianTable() : values_(kSize) {
    uint64_t state = 0x5EEDull;
    for (size_t i = 0; i < kSize; i += 2) {
      const double u1 = ((SplitMix(state) >> 11) + 1) * 0x1.0p-53;  // (0, 1]
      const double u2 = (SplitMix(state) >> 11) * 0x1.0p-53;
      const double radius = std::sqrt(-2 * std::log(u1));
      values_[i] = radius * std::cos(2 * kPi * u2);
      values_[i + 1] = radius * std::sin(2 * kPi * u2);
    }
  }
  double operator[](uint64_t index) const { return values_[index & (kSize - 1)]; }

 private:
  std::vector<double> values_;
};

inline const GaussianTable& Gaussians() {
  static const GaussianTable table;
  return table;
}

}  // namespace frameserver::film

#endif
