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
// holds NaN or infinity (numpy's solver then reports that the SVD did not converge), or when the
// SVD reports a failure (numpy's answer to that too). With m == 0 the solution is zero; with
// n == 0 it is empty and the residuals are the column sums of squares of B.
//
// Tall problems are reduced by a Householder QR to the n by n triangle, whose SVD gives the
// singular values, the rank and the solution; the squared norms of the rows n..m-1 of Q^T B are
// the residuals, as the LAPACK driver numpy calls forms them. Wide problems go through the QR of
// A^T the same way.
//
// Any finite A and B are answered: a matrix or right side whose largest magnitude lies outside
// the range where the QR's squared norms stay finite and normal is first scaled by a power of
// two (exactly, as lstsq_scale_exponent() tells), and the answer is scaled back. Entries of the
// answer beyond the largest double become infinite, those below the smallest subnormal zero.
bool lstsq(const double *a, std::int64_t m, std::int64_t n, const double *b, std::int64_t k,
           double rcond, LstsqResult &out);

// The last step of the tall case on its own: the minimum-norm solution y (n by k) of T y = c for
// a square T (n by n), through the SVD of T with singular values at or below rcond * s_max
// counted as zero. T, c and y are column-major; s receives the singular values, descending.
// Returns the rank, or -1 (y and s unspecified) where the SVD fails: T holds NaN or infinity.
std::int64_t lstsq_square(const double *t, std::int64_t n, const double *c, std::int64_t k,
                          double rcond, double *y, pooled_vector<double> &s);

// The solvers' range: the largest magnitude of a matrix (or right side) in [2^-400, 2^401).
// There the squared column norms of up to 2^200 rows stay below the largest double, and the
// squares of entries down to 2^-111 of the largest stay normal, so that the QR, the Gram
// matrices and the double-double sums lose nothing to overflow or underflow.
inline constexpr int lstsq_range_exponent = 400;

// The power of two e by which a matrix or right side whose largest magnitude is `max_abs` is
// divided before it is solved: 0 within the solvers' range (and for 0, NaN or infinity), else
// the exponent that brings max_abs to [1, 2).
int lstsq_scale_exponent(double max_abs);

// The largest |v[i]| of n values, infinity where one is NaN or infinite: the one pass over a
// side of a problem that tells whether it can be solved and whether it needs scaling.
double lstsq_max_magnitude(const double *v, std::int64_t n);

// v[0 .. n) times 2^-e, exact but for values that fall below the subnormals: v itself for e = 0,
// else the scaled values, in `storage`.
const double *lstsq_scaled(const double *v, std::int64_t n, int e, pooled_vector<double> &storage);

// Scales back the answer of the problem (A 2^-ea, B 2^-eb): x by 2^(eb - ea), the singular
// values by 2^ea, the residuals by 2^(2 eb).
void lstsq_unscale(LstsqResult &out, int ea, int eb);

} // namespace lg::num
