#include "reversal/pseudo_inverse.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <vector>

extern "C" void dgelss_(const int* m, const int* n, const int* nrhs, double* a, const int* lda, double* b,
                        const int* ldb, double* s, const double* rcond, int* rank, double* work, const int* lwork,
                        int* info);

namespace morvane {
namespace {

// The argument checks DGELSS itself makes. The solver reports a bad argument
// through XERBLA, and the reference LAPACK's XERBLA prints a line and halts
// the whole process (with exit status 0) instead of returning INFO < 0, so
// such a call must never reach it.
bool solverRejects(int m, int n, int nrhs, int lda, int ldb, int lwork) {
  const int minmn = std::min(m, n);
  const int maxmn = std::max(m, n);
  const int64_t minWork =
      minmn > 0 ? std::max<int64_t>(3 * int64_t{minmn} + std::max({2 * minmn, maxmn, nrhs}), 5 * int64_t{minmn}) : 1;
  return m < 0 || n < 0 || nrhs < 0 || lda < std::max(1, m) || ldb < std::max(1, maxmn) || lwork < minWork;
}

}  // namespace

Matrix pseudoInverse(Matrix a, double rcond) {
  const int m = a.rows;
  const int n = a.cols;
  if (a.data.size() != static_cast<size_t>(std::max(m, 0)) * static_cast<size_t>(std::max(n, 0))) {
    throw std::invalid_argument("pseudoInverse: matrix storage does not match its dimensions");
  }

  // One identity right-hand side per row of A: the solution is A's
  // pseudo-inverse.
  Matrix b(m, m, 0.0);
  for (int i = 0; i < m; ++i) b.at(i, i) = 1.0;

  // A fixed, generous workspace (above the solver's minimum) rather than a
  // size query: the systems are a handful of frames across. The singular
  // values need only min(m, n) entries but share the workspace's size.
  const int64_t lwork64 = 5 * static_cast<int64_t>(m) * std::max(m, n);
  if (lwork64 > std::numeric_limits<int>::max()) throw std::length_error("pseudoInverse: system too large");
  const int lwork = static_cast<int>(lwork64);
  const size_t workSize = static_cast<size_t>(std::max(lwork, 1));
  std::vector<double> work(workSize);
  std::vector<double> singularValues(workSize);

  const int nrhs = m;
  const int lda = m;
  const int ldb = m;
  int rank = 0;
  int info = 0;
  if (solverRejects(m, n, nrhs, lda, ldb, lwork)) {
    info = -1;
  } else {
    dgelss_(&m, &n, &nrhs, a.data.data(), &lda, b.data.data(), &ldb, singularValues.data(), &rcond, &rank,
            work.data(), &lwork, &info);
  }
  work = {};
  singularValues = {};

  if (info < 0) throw std::runtime_error("pseudoInverse: invalid argument to the least-squares solver");
  if (info > 0) throw std::runtime_error("pseudoInverse: singular value decomposition did not converge");
  return b;
}

}  // namespace morvane
