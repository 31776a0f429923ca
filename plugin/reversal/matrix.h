// A dense matrix of doubles stored column-major, the layout LAPACK expects,
// so a system can be handed to the solver without conversion.
#ifndef MORVANE_REVERSAL_MATRIX_H
#define MORVANE_REVERSAL_MATRIX_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvane {

struct Matrix {
  int32_t rows = 0;  // also the leading dimension of data
  int32_t cols = 0;
  std::vector<double> data;  // element (r, c) is data[r + c * rows]

  Matrix() = default;
  // rows x cols elements, all fill. Throws std::invalid_argument for a
  // negative dimension.
  Matrix(int32_t rows, int32_t cols, double fill);

  // Bounds-checked element access: throws std::out_of_range for (r, c)
  // outside the matrix.
  double& at(int32_t r, int32_t c);
  double at(int32_t r, int32_t c) const;

 private:
  size_t indexOf(int32_t r, int32_t c) const;
};

}  // namespace morvane

#endif
