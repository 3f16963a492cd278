// Linear least squares as numpy.linalg.lstsq answers it: the minimum-norm solution of
// min ||A x - B|| with singular values at or below rcond * s_max counted as zero.
#pragma once

#include "numeric/pool.hpp"
#include <cstdint>
#include <vector>

namespace lg::num {

struct LstsqResult {
  pooled_vector<double> x;         // n rows by k columns, row-major
  pooled_vector<double> residuals; // k squared residual norms when rank == n and m > n, else empty
  std::int64_t rank = 0;
  pooled_vector<double> s; // min(m, n) singular values of A, descending
};

// numpy's default cutoff for rcond=None: machine epsilon times max(m, n).
double lstsq_default_rcond(std::int64_t m, std::int64_t n);

// A is m by n and B m by k, both row-major. Returns false, leaving `out` unspecified, when A
// holds NaN or infinity (numpy's solver then reports that the SVD did not converge). With
// m == 0 the solution is zero; with n == 0 it is empty and the residuals are the column sums of
// squares of B.
//
// Tall problems are reduced by a Householder QR to the n by n triangle, whose SVD gives the
// singular values, the rank and the solution; the squared norms of the rows n..m-1 of Q^T B are
// the residuals, as the LAPACK driver numpy calls forms them. Wide problems go through the QR of
// A^T the same way.
bool lstsq(const double *a, std::int64_t m, std::int64_t n, const double *b, std::int64_t k,
           double rcond, LstsqResult &out);

// The last step of the tall case on its own: the minimum-norm solution y (n by k) of T y = c for
// a square T (n by n), through the SVD of T with singular values at or below rcond * s_max
// counted as zero. T, c and y are column-major; s receives the singular values, descending.
// Returns the rank.
std::int64_t lstsq_square(const double *t, std::int64_t n, const double *c, std::int64_t k,
                          double rcond, double *y, pooled_vector<double> &s);

} // namespace lg::num
