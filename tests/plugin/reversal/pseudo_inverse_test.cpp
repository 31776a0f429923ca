#include "reversal/pseudo_inverse.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <ostream>
#include <string>
#include <vector>

#include "reversal/matrix.h"

namespace morvane {
namespace {

Matrix FromRows(const std::vector<std::vector<double>>& rows) {
  Matrix m(static_cast<int32_t>(rows.size()), static_cast<int32_t>(rows.front().size()), 0.0);
  for (int32_t r = 0; r < m.rows; ++r) {
    for (int32_t c = 0; c < m.cols; ++c) m.at(r, c) = rows[static_cast<size_t>(r)][static_cast<size_t>(c)];
  }
  return m;
}

// (A B)(r, c) for A of n columns.
double ProductAt(const Matrix& a, const Matrix& b, int32_t n, int32_t r, int32_t c) {
  double sum = 0.0;
  for (int32_t k = 0; k < n; ++k) sum += a.at(r, k) * b.at(k, c);
  return sum;
}

TEST(MatrixTest, FillsColumnMajorAndChecksBounds) {
  Matrix m(2, 3, 1.5);
  EXPECT_EQ(m.data.size(), 6u);
  for (double v : m.data) EXPECT_EQ(v, 1.5);
  m.at(1, 2) = 7.0;
  EXPECT_EQ(m.data[1 + 2 * 2], 7.0);

  const Matrix copy = m;
  m.at(1, 2) = 0.0;
  EXPECT_EQ(copy.at(1, 2), 7.0) << "a copy owns its elements";

  for (auto rc : std::vector<std::pair<int32_t, int32_t>>{{2, 0}, {0, 3}, {-1, 0}, {0, -1}}) {
    EXPECT_THROW(m.at(rc.first, rc.second), std::out_of_range) << rc.first << "," << rc.second;
  }
  EXPECT_THROW(Matrix(-1, 2, 0.0), std::invalid_argument);
}

struct InverseCase {
  std::string name;
  std::vector<std::vector<double>> a;
  std::vector<std::vector<double>> expected;  // the N x M pseudo-inverse
};

// Cases print by name rather than as raw bytes.
void PrintTo(const InverseCase& c, std::ostream* os) { *os << c.name; }

class PseudoInverseTest : public testing::TestWithParam<InverseCase> {};

TEST_P(PseudoInverseTest, GivesTheKnownInverse) {
  const InverseCase& c = GetParam();
  const Matrix a = FromRows(c.a);
  const Matrix x = pseudoInverse(a, 1e-6);
  ASSERT_EQ(x.rows, a.rows);
  ASSERT_EQ(x.cols, a.rows);
  for (int32_t r = 0; r < a.cols; ++r) {
    for (int32_t col = 0; col < a.rows; ++col) {
      const double expected = c.expected[static_cast<size_t>(r)][static_cast<size_t>(col)];
      EXPECT_NEAR(x.at(r, col), expected, 1e-12 * std::max(1.0, std::abs(expected)))
          << "element (" << r << ", " << col << ")";
    }
  }
}

// Values worked out by hand from (A^T A)^-1 A^T, or from the minimum-norm
// rule where a column carries nothing.
INSTANTIATE_TEST_SUITE_P(
    Known, PseudoInverseTest,
    testing::Values(InverseCase{"single", {{4.0}}, {{0.25}}},
                    InverseCase{"two_rows_one_column", {{1.0}, {1.0}}, {{0.5, 0.5}}},
                    InverseCase{"blend_of_three",
                                {{1, 0, 0}, {0.5, 0.5, 0}, {0, 0.5, 0.5}, {0, 0, 1}},
                                {{0.9, 0.2, -0.2, 0.1}, {-0.5, 1, 1, -0.5}, {0.1, -0.2, 0.2, 0.9}}},
                    InverseCase{"zero_column", {{2, 0}, {0, 0}, {0, 0}}, {{0.5, 0, 0}, {0, 0, 0}}},
                    InverseCase{"tiny_singular_value_counts_as_zero", {{1, 0}, {0, 1e-7}}, {{1, 0}, {0, 0}}},
                    InverseCase{"singular_value_just_above_threshold", {{1, 0}, {0, 1e-5}}, {{1, 0}, {0, 1e5}}}),
    [](const testing::TestParamInfo<InverseCase>& info) { return info.param.name; });

// The four Penrose conditions hold for the pseudo-inverse and for no other
// matrix, so they check a solve without knowing its answer.
TEST(PseudoInverseTest, MeetsThePenroseConditionsOnAnUnevenSystem) {
  const Matrix a = FromRows({{0.3, 0.7, 0, 0}, {0, 0.9, 0.1, 0}, {0, 0, 1, 0}, {0, 0, 0.4, 0.6}, {0, 0, 0, 1}, {0.2, 0, 0, 0.8}});
  const Matrix full = pseudoInverse(a, 1e-6);
  Matrix x(a.cols, a.rows, 0.0);  // the meaningful N x M part
  for (int32_t r = 0; r < a.cols; ++r) {
    for (int32_t c = 0; c < a.rows; ++c) x.at(r, c) = full.at(r, c);
  }
  Matrix ax(a.rows, a.rows, 0.0), xa(a.cols, a.cols, 0.0);
  for (int32_t r = 0; r < a.rows; ++r) {
    for (int32_t c = 0; c < a.rows; ++c) ax.at(r, c) = ProductAt(a, x, a.cols, r, c);
  }
  for (int32_t r = 0; r < a.cols; ++r) {
    for (int32_t c = 0; c < a.cols; ++c) xa.at(r, c) = ProductAt(x, a, a.rows, r, c);
  }
  for (int32_t r = 0; r < a.rows; ++r) {
    for (int32_t c = 0; c < a.cols; ++c) EXPECT_NEAR(ProductAt(ax, a, a.rows, r, c), a.at(r, c), 1e-12);
    for (int32_t c = 0; c < a.rows; ++c) EXPECT_NEAR(ax.at(r, c), ax.at(c, r), 1e-12);
  }
  for (int32_t r = 0; r < a.cols; ++r) {
    for (int32_t c = 0; c < a.rows; ++c) EXPECT_NEAR(ProductAt(xa, x, a.cols, r, c), x.at(r, c), 1e-12);
    for (int32_t c = 0; c < a.cols; ++c) EXPECT_NEAR(xa.at(r, c), xa.at(c, r), 1e-12);
  }
}

TEST(PseudoInverseTest, RejectsSystemsTheSolverCannotTake) {
  // More columns than rows, and an empty system: the solver would refuse
  // them (and halt the process doing so), so they must come back as errors.
  EXPECT_THROW(pseudoInverse(FromRows({{1.0, 1.0}}), 1e-6), std::runtime_error);
  EXPECT_THROW(pseudoInverse(Matrix(0, 1, 0.0), 1e-6), std::runtime_error);
  EXPECT_THROW(pseudoInverse(Matrix(0, 0, 0.0), 1e-6), std::runtime_error);

  Matrix mismatched(2, 2, 1.0);
  mismatched.data.pop_back();
  EXPECT_THROW(pseudoInverse(mismatched, 1e-6), std::invalid_argument);
}

}  // namespace
}  // namespace morvane
