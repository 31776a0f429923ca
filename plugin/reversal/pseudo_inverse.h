// Least-squares pseudo-inverse through LAPACK's DGELSS (minimum-norm
// solution by singular value decomposition).
#ifndef MORVANE_REVERSAL_PSEUDO_INVERSE_H
#define MORVANE_REVERSAL_PSEUDO_INVERSE_H

#include "reversal/matrix.h"

namespace morvane {

// For A with M rows and N columns (M >= N), returns an M x M matrix whose
// first N rows hold the N x M pseudo-inverse of A: X minimises |A X - I| with
// the smallest norm, singular values s(i) <= rcond * s(1) counting as zero.
// For linearly independent columns X = (A^T A)^-1 A^T. Rows N to M - 1 hold
// whatever the solver leaves there.
//
// A is taken by value because the solver overwrites it. Throws
// std::runtime_error when the solver reports failure, which includes N > M
// (the identity right-hand side is then too short for the solution).
Matrix pseudoInverse(Matrix a, double rcond);

}  // namespace morvane

#endif
