// Least squares over lagged rows, without the rows x nb matrix: every row holds nb consecutive
// samples of one series u, newest first, so the matrix is a stack of sliding windows over a few
// runs of the series and everything the solvers need can be read from u directly.
//
// The answer is numpy.linalg.lstsq's (rcond=None): minimum-norm solution, singular values at or
// below eps * max(M, nb) * s_max counted as zero, residuals only when full rank and M > nb.
// Three ways to reach it:
//  - normal equations: the Gram matrix A^T A from nb dot products per run and sliding updates
//    (O(M nb)), A^T b likewise, a Cholesky solve, then refinement against the true residual
//    (r = b - A x and A^T r, again O(M nb)) until the correction stops shrinking. Exact enough
//    only while the conditioning lets the refinement converge, and only for full rank.
//  - the triangle of [A b] from its Gram matrix formed and factored in double-double (O(M nb)
//    sums of exact products, then a Cholesky factor of nb + 1 columns): the triangle the QR
//    below folds, as accurate as the QR's while cond(A) stays far below 2^50 (near-periodic
//    errors, cond(A) of 1e6 and more, where the refinement above no longer converges); then
//    the QR's last step. Only for full rank.
//  - streamed QR (TSQR): the rows of [A b] in blocks, each block built column by column from u
//    (a contiguous copy per column) and folded into the triangle of the blocks before, so that
//    only the triangle and one block are held (O(block nb) memory); then the SVD of the nb x nb
//    triangle with numpy's rank rule, as lstsq() does for a tall matrix.
#pragma once

#include "numeric/lstsq.hpp"
#include "numeric/pool.hpp"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace lg::num {

// Samples [start, end) of the series; its rows are the samples m from start + nb - 1 to end - 1:
// row m is [u(m), u(m-1), ..., u(m-nb+1)] with target y(m). No row reaches before start. Runs
// with fewer than nb samples have no row. Rows follow the runs in order, ascending within each.
struct LagRun {
  std::int64_t start, end;
};

enum class LagPath : std::uint8_t {
  automatic, // normal equations where the conditioning allows and they converge, else the
             // double-double triangle up to cond(A) 1e8, else the QR
  fast,      // normal equations without the conditioning gate and the convergence check (a
             // test's choice); rank-deficient or non-finite problems still take the QR
  precise,   // the double-double triangle without the conditioning gate (a test's choice);
             // rank-deficient or non-finite problems still take the QR
  qr,        // the streamed QR
};

// How a solve went, for tests and benchmarks.
struct LagSolveInfo {
  LagPath taken = LagPath::qr; // fast, precise or qr (qr also for the small dense cases)
  double gram_cond = 0.0;      // lambda_max / lambda_min of A^T A; infinite when not positive
                               // definite; 0 when the Gram matrix was not formed
  int refinements = 0;         // corrections applied after the first normal-equations solve
};

// Solves min ||A x - y_rows|| for the lagged rows of u over `runs` (clipped to the series; every
// run must have 0 <= start). u and y are one record each, of equal length. Returns false, like
// lstsq(), when a sample that enters a row of A is NaN or infinite (numpy raises LinAlgError),
// or where the SVD of the last step fails (numpy's answer to that too); a non-finite target
// takes the QR path and gives numpy's NaN solution. Samples beyond the solvers' range are scaled
// by a power of two as lstsq() scales them (u and the targets each by their own), whatever the
// path.
//
// Fills out.x (nb values), out.residuals, out.rank and out.s as lstsq() does. On the normal-
// equations path rank is nb, s holds the square roots of the Gram eigenvalues (accurate to about
// cond(A)^2 * eps relative to s_max) and the residual is the squared norm of the true residual
// of the solution before its last correction (a change of at most eps relative to x). The
// double-double and QR paths take s, rank and x from the SVD of the triangle and the residual
// from its last entry.
//
// With nb = 0, or fewer rows than nb, the rows are few: they are built and handed to lstsq().
bool lagged_lstsq(std::span<const double> u, std::span<const double> y,
                  std::span<const LagRun> runs, std::int64_t nb, LagPath path, LstsqResult &out,
                  LagSolveInfo *info = nullptr);

// The sample of u on which lagged_lstsq() returns false: the lowest-indexed sample that enters a
// row and is not finite; -1 when every such sample is finite.
std::int64_t first_unfit_sample(std::span<const double> u, std::span<const double> y,
                                std::span<const LagRun> runs, std::int64_t nb);

// The inner loops of the normal-equations path, by one instruction set, for tests: with
// nb = x.size() taps over rows m0 .. m0 + len - 1 (nb - 1 <= m0, m0 + len <= both lengths):
// r, the residual y - A x of those rows; rss, r . r; g, A^T r; h and hc, A^T u and A^T y over
// the same rows (the first row of the Gram matrix and the right-hand side). `kernels` is
// "baseline" or "avx"; false where this processor lacks AVX.
struct LagProducts {
  pooled_vector<double> r, g, h, hc;
  double rss = 0.0;
};
bool lag_products(std::string_view kernels, std::span<const double> u, std::span<const double> y,
                  std::int64_t m0, std::int64_t len, std::span<const double> x, LagProducts &out);

} // namespace lg::num
