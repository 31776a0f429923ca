/*
 * Sizes and fills a column-major matrix and sends both element accessors through one index check,
 * so a row past the end throws instead of landing on an element of the next column.
 */
#include "reversal/matrix.h"

#include <stdexcept>

namespace morvane {

Matrix::Matrix(int32_t rows, int32_t cols, double fill) : rows(rows), cols(cols) {
  if (rows < 0 || cols < 0) throw std::invalid_argument("Matrix: negative dimension");
  // Widened before multiplying, so the product cannot overflow int32_t.
  data.assign(static_cast<size_t>(rows) * static_cast<size_t>(cols), fill);
}

size_t Matrix::indexOf(int32_t r, int32_t c) const {
  if (r < 0 || r >= rows || c < 0 || c >= cols) throw std::out_of_range("Matrix: element outside the matrix");
  return static_cast<size_t>(r) + static_cast<size_t>(c) * static_cast<size_t>(rows);
}

double& Matrix::at(int32_t r, int32_t c) { return data.at(indexOf(r, c)); }

double Matrix::at(int32_t r, int32_t c) const { return data.at(indexOf(r, c)); }

}  // namespace morvane
