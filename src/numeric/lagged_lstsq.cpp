#include "numeric/lagged_lstsq.hpp"

#include "numeric/ddouble.hpp"

#include "numeric/eigen.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

// The inner loops, for the baseline and, on x86-64, for AVX (see lag_kernels.hpp).
#define LG_LAG_ISA lag_baseline
#define LG_LAG_WIDE 0
#define LG_LAG_GROUP 4
#define LG_LAG_ROWS 8
#include "numeric/lag_kernels.hpp"
#undef LG_LAG_ISA
#undef LG_LAG_WIDE
#undef LG_LAG_GROUP
#undef LG_LAG_ROWS
#if defined(__x86_64__) && defined(__GNUC__)
#define LG_LAG_AVX 1
#pragma GCC push_options
#pragma GCC target("avx")
#define LG_LAG_ISA lag_avx
#define LG_LAG_WIDE 1
#define LG_LAG_GROUP 8
#define LG_LAG_ROWS 16
#include "numeric/lag_kernels.hpp"
#undef LG_LAG_ISA
#undef LG_LAG_WIDE
#undef LG_LAG_GROUP
#undef LG_LAG_ROWS
#pragma GCC pop_options
#endif

namespace lg::num {

namespace {

struct LagKernels {
  void (*lag_residual)(const double *, const double *, std::int64_t, std::int64_t, const double *,
                       std::int64_t, double *);
  void (*add_lag_dots1)(const double *, std::int64_t, const double *const (&)[1], std::int64_t,
                        std::int64_t, double *const (&)[1]);
  void (*add_lag_dots2)(const double *, std::int64_t, const double *const (&)[2], std::int64_t,
                        std::int64_t, double *const (&)[2]);
  double (*dot)(const double *, const double *, std::int64_t);
};

const LagKernels baseline_lag_kernels = {lag_baseline::lag_residual, lag_baseline::add_lag_dots1,
                                         lag_baseline::add_lag_dots2, lag_baseline::dot};

LagKernels pick_lag_kernels() {
#ifdef LG_LAG_AVX
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx"))
    return {lag_avx::lag_residual, lag_avx::add_lag_dots1, lag_avx::add_lag_dots2, lag_avx::dot};
#endif
  return baseline_lag_kernels;
}
// Picked when the library loads: a static local would be initialised by the first threads that
// solve, under a guard that a fork could leave taken.
const LagKernels lag_kernels = pick_lag_kernels();

using Mat = Eigen::MatrixXd;
using Vec = Eigen::VectorXd;
using CMap = Eigen::Map<const Vec>;

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Rows per pass over the series: a chunk of the residual and its window of u stay in L1.
constexpr std::int64_t kChunk = 1024;
// Streamed QR: rows per block (a block of 50 taps stays in L2) and columns per panel of
// reflections applied together.
constexpr std::int64_t kBlock = 512;
constexpr Eigen::Index kPanel = 8;
// Largest cond(A^T A) the automatic path solves by normal equations (cond(A) about 3e6). The
// Cholesky solve of G is off by about cond(G) * 1e-16 relative, so each refinement shrinks the
// error by that factor: three orders of magnitude here, and refinement reaches (mostly
// passes) the QR answer in four to six steps. Near cond(G) = 1e15 it stops converging.
constexpr double kMaxGramCond = 1e13;
// Refinement: at most this many corrections. The automatic path accepts the result only when
// the corrections stopped shrinking (or reached rounding level) within them and the last one
// applied was at most kSettled relative to x; else it takes the QR.
constexpr int kMaxRefinements = 20;
// A correction this small relative to x is at rounding level: refinement stops once the next
// one is expected below it.
constexpr double kConverged = 8 * kEps;
constexpr double kSettled = 1e-8;
// The Gram matrix formed in double-double is off by well under 1e-24 of its norm, so the
// triangle factored from it is as good as the QR's up to cond(A) of about 1e10; the automatic
// path takes it up to 1e8 (cond(A) = s_max / s_min of the triangle), the QR beyond.
constexpr double kPreciseMaxCond = 1e8;
// Sums of double-double products are formed while they stay this far from overflow.
constexpr double kPreciseMaxSum = 0x1p1000;

// The rows of one run.
struct RunRows {
  std::int64_t first, end; // rows are the samples first .. end - 1
  std::int64_t start;      // first sample that enters a row
};

pooled_vector<RunRows> run_rows(std::span<const LagRun> runs, std::int64_t nb, std::int64_t size) {
  pooled_vector<RunRows> out;
  const std::int64_t lag = nb > 0 ? nb - 1 : 0;
  for (const LagRun &r : runs) {
    const std::int64_t s = std::min(r.start, size), e = std::min(std::max(r.end, s), size);
    if (e - s > lag)
      out.push_back({s + lag, e, s});
  }
  return out;
}

// Raises `largest` to the largest |p[i]| of the n values; false where one is NaN or infinite.
bool finite_max(const double *p, std::int64_t n, double &largest) {
  const double m = lstsq_max_magnitude(p, n);
  largest = std::max(largest, m);
  return std::isfinite(m);
}

// Few rows: build them and solve densely.
bool solve_dense(const double *u, const double *y, const pooled_vector<RunRows> &rows,
                 std::int64_t M, std::int64_t nb, LstsqResult &out) {
  pooled_vector<double> a(static_cast<std::size_t>(M * nb)), b(static_cast<std::size_t>(M));
  std::int64_t i = 0;
  for (const RunRows &r : rows)
    for (std::int64_t m = r.first; m < r.end; ++m, ++i) {
      for (std::int64_t j = 0; j < nb; ++j)
        a[std::size_t(i * nb + j)] = u[m - j];
      b[std::size_t(i)] = y[m];
    }
  return lstsq(a.data(), M, nb, b.data(), 1, lstsq_default_rcond(M, nb), out);
}

// ---------------------------------------------------------------------------------------------
// Normal equations

// A^T A (both triangles) and A^T y. Per run, the first row of the run's Gram block is nb dot
// products over its rows; row i + 1 follows from row i by moving the window one sample back:
//   G(i+1, i+1+d) = G(i, i+d) + u(lo-1) u(lo-1-d) - u(hi) u(hi-d),
// where row i sums u(t) u(t-d) over t = lo .. hi.
void gram(const double *u, const double *y, const pooled_vector<RunRows> &rows, std::int64_t nb,
          Mat &G, Vec &c) {
  G.setZero(nb, nb);
  c.setZero(nb);
  Vec h(nb), hc(nb), prev(nb), next(nb);
  for (const RunRows &r : rows) {
    h.setZero();
    hc.setZero();
    for (std::int64_t m0 = r.first; m0 < r.end; m0 += kChunk) {
      const std::int64_t len = std::min(kChunk, r.end - m0);
      const double *const targets[2] = {u + m0, y + m0};
      double *const acc[2] = {h.data(), hc.data()};
      lag_kernels.add_lag_dots2(u, m0, targets, len, nb, acc);
    }
    c += hc;
    prev = h;
    for (std::int64_t d = 0; d < nb; ++d)
      G(0, d) += prev[d];
    std::int64_t lo = r.first, hi = r.end - 1;
    for (std::int64_t i = 1; i < nb; ++i, --lo, --hi) {
      for (std::int64_t d = 0; d < nb - i; ++d) {
        next[d] = prev[d] + u[lo - 1] * u[lo - 1 - d] - u[hi] * u[hi - d];
        G(i, i + d) += next[d];
      }
      std::swap(prev, next);
    }
  }
  G.triangularView<Eigen::StrictlyLower>() = G.transpose();
}

// g = A^T (y - A x); returns the squared norm of y - A x.
double residual_gram(const double *u, const double *y, const pooled_vector<RunRows> &rows,
                     std::int64_t nb, const Vec &x, Vec &g, Vec &r) {
  g.setZero(nb);
  double rss = 0.0;
  for (const RunRows &rr : rows)
    for (std::int64_t m0 = rr.first; m0 < rr.end; m0 += kChunk) {
      const std::int64_t len = std::min(kChunk, rr.end - m0);
      lag_kernels.lag_residual(u, y, m0, len, x.data(), nb, r.data());
      rss += lag_kernels.dot(r.data(), r.data(), len);
      const double *const res[1] = {r.data()};
      double *const acc[1] = {g.data()};
      lag_kernels.add_lag_dots1(u, m0, res, len, nb, acc);
    }
  return rss;
}

// The normal-equations solve with refinement. Returns false where the automatic path must take
// the QR instead (with `gated`; a forced solve only gives up where it cannot solve at all).
bool solve_normal(const double *u, const double *y, const pooled_vector<RunRows> &rows,
                  std::int64_t M, std::int64_t nb, bool gated, LstsqResult &out,
                  LagSolveInfo &info) {
  Mat G;
  Vec c;
  gram(u, y, rows, nb, G, c);
  if (!G.allFinite() || !c.allFinite())
    return false;
  Eigen::SelfAdjointEigenSolver<Mat> eig(G, Eigen::EigenvaluesOnly);
  if (eig.info() != Eigen::Success)
    return false;
  const Vec &lam = eig.eigenvalues(); // ascending
  const double lmin = lam[0], lmax = lam[nb - 1];
  info.gram_cond = lmin > 0.0 ? lmax / lmin : std::numeric_limits<double>::infinity();
  // numpy's rank rule on s = sqrt(lambda): full rank needs s_min > eps * max(M, nb) * s_max.
  const double rcond = lstsq_default_rcond(M, nb);
  if (!(lmin > 0.0) || !(std::sqrt(lmin) > 16.0 * rcond * std::sqrt(lmax)))
    return false;
  if (gated && !(info.gram_cond <= kMaxGramCond))
    return false;
  Eigen::LLT<Mat> llt(G);
  if (llt.info() != Eigen::Success)
    return false;

  Vec x = llt.solve(c), g(nb), dx(nb), r(std::min(kChunk, M));
  // Each correction shrinks the error by a factor of at most about cond(G) * eps (a bound
  // taken with nb * eps), and of about the observed shrinking: the first correction against x,
  // then each against the one before.
  const double rho_bound = info.gram_cond * double(nb) * kEps;
  double last = std::numeric_limits<double>::infinity(), rss = 0.0;
  bool settled = false; // the corrections stopped shrinking, or reached rounding level
  for (int it = 0; it < kMaxRefinements; ++it) {
    rss = residual_gram(u, y, rows, nb, x, g, r);
    dx = llt.solve(g);
    const double nd = dx.norm();
    if (!std::isfinite(nd))
      return false;
    if (nd >= last) { // stopped shrinking: x is as good as the residual can tell
      settled = true;
      break;
    }
    const double shrink = std::max(rho_bound, it == 0 ? nd / x.norm() : nd / last);
    x += dx;
    last = nd;
    ++info.refinements;
    // The next correction would be at rounding level: nothing left to refine.
    if (shrink * nd <= kConverged * x.norm()) {
      settled = true;
      break;
    }
  }
  if (gated && !(settled && last <= kSettled * x.norm()))
    return false;

  out.x.assign(x.data(), x.data() + nb);
  out.rank = nb;
  out.s.resize(std::size_t(nb));
  for (std::int64_t i = 0; i < nb; ++i)
    out.s[std::size_t(i)] = std::sqrt(lam[nb - 1 - i]);
  out.residuals.clear();
  if (M > nb)
    out.residuals.push_back(rss);
  info.taken = LagPath::fast;
  return true;
}

// ---------------------------------------------------------------------------------------------
// The triangle of [A y] and numpy's answer from it

// numpy's answer from the triangle [R qtb; 0 rho] of [A y] (nb + 1 columns): the SVD of R with
// numpy's rank rule, as lstsq() does for a tall matrix; the residual rho^2 when full rank and
// M > nb. False where the SVD fails (R holds NaN or infinity).
bool solve_triangle(const Mat &R, std::int64_t M, std::int64_t nb, LstsqResult &out) {
  const double rcond = lstsq_default_rcond(M, nb);
  Mat R11 = R.topLeftCorner(nb, nb);
  Vec qtb = R.col(nb).head(nb);
  out.x.assign(std::size_t(nb), 0.0);
  out.rank = lstsq_square(R11.data(), nb, qtb.data(), 1, rcond, out.x.data(), out.s);
  if (out.rank < 0)
    return false;
  out.residuals.clear();
  if (out.rank == nb && M > nb)
    out.residuals.push_back(R(nb, nb) * R(nb, nb));
  return true;
}

// ---------------------------------------------------------------------------------------------
// Gram matrix in double-double

// Largest |v| over v[0 .. n).
double max_abs(const double *v, std::int64_t n) {
  double m = 0.0;
  for (std::int64_t i = 0; i < n; ++i)
    m = std::max(m, std::fabs(v[i]));
  return m;
}

// The triangle of [A y] as the upper Cholesky factor F of its Gram matrix [A y]^T [A y], the
// matrix formed (with the sliding updates of gram()) and factored in double-double: the
// triangle the streamed QR folds, up to the signs of its rows, at O(M nb) cost. F is
// (nb + 1) x (nb + 1), row-major. False where a sum could overflow or a pivot of A's columns is
// not positive (A's columns dependent to this precision); a last pivot at or below 0 (y in the
// span of A's columns) leaves its entry 0.
bool gram_triangle(const double *u, const double *y, const pooled_vector<RunRows> &rows,
                   std::int64_t nb, pooled_vector<DD> &f) {
  const std::int64_t nc = nb + 1;
  pooled_vector<DD> g((std::size_t)(nc * nc));
  auto at = [&](std::int64_t i, std::int64_t j) -> DD & { return g[std::size_t(i * nc + j)]; };
  const auto taps = (std::size_t)nb;
  pooled_vector<DD> h(taps), hc(taps), prev(taps), next(taps);
  for (const RunRows &r : rows) {
    std::fill(h.begin(), h.end(), DD{});
    std::fill(hc.begin(), hc.end(), DD{});
    DD yy{};
    for (std::int64_t m0 = r.first; m0 < r.end; m0 += kChunk) {
      const std::int64_t len = std::min(kChunk, r.end - m0);
      const double mu = max_abs(u + m0 - (nb - 1), len + nb - 1), my = max_abs(y + m0, len);
      const double largest = std::max(mu, my);
      if (!(2.0 * (double)len * largest * largest < kPreciseMaxSum))
        return false;
      for (std::int64_t j = 0; j < nb; ++j) {
        h[std::size_t(j)] =
            dd_add(h[std::size_t(j)], product_sum(u + m0 - j, u + m0, len, mu * mu));
        hc[std::size_t(j)] =
            dd_add(hc[std::size_t(j)], product_sum(u + m0 - j, y + m0, len, mu * my));
      }
      yy = dd_add(yy, product_sum(y + m0, y + m0, len, my * my));
    }
    prev = h;
    for (std::int64_t d = 0; d < nb; ++d)
      at(0, d) = dd_add(at(0, d), prev[std::size_t(d)]);
    std::int64_t lo = r.first, hi = r.end - 1;
    for (std::int64_t i = 1; i < nb; ++i, --lo, --hi) {
      for (std::int64_t d = 0; d < nb - i; ++d) {
        next[std::size_t(d)] =
            dd_sub(dd_add(prev[std::size_t(d)], two_prod(u[lo - 1], u[lo - 1 - d])),
                   two_prod(u[hi], u[hi - d]));
        at(i, i + d) = dd_add(at(i, i + d), next[std::size_t(d)]);
      }
      std::swap(prev, next);
    }
    for (std::int64_t j = 0; j < nb; ++j)
      at(j, nb) = dd_add(at(j, nb), hc[std::size_t(j)]);
    at(nb, nb) = dd_add(at(nb, nb), yy);
  }

  // g = F^T F, row by row.
  f.assign((std::size_t)(nc * nc), DD{});
  auto fat = [&](std::int64_t i, std::int64_t j) -> DD & { return f[std::size_t(i * nc + j)]; };
  for (std::int64_t k = 0; k < nc; ++k) {
    DD d = at(k, k);
    for (std::int64_t i = 0; i < k; ++i)
      d = dd_sub(d, dd_mul(fat(i, k), fat(i, k)));
    if (!(d.hi > 0.0)) {
      if (k < nb)
        return false;
      continue; // y in the span of A's columns: no residual
    }
    const DD fkk = dd_sqrt(d);
    fat(k, k) = fkk;
    for (std::int64_t j = k + 1; j < nc; ++j) {
      DD v = at(k, j);
      for (std::int64_t i = 0; i < k; ++i)
        v = dd_sub(v, dd_mul(fat(i, k), fat(i, j)));
      fat(k, j) = dd_div(v, fkk);
    }
  }
  for (const DD &v : f)
    if (!std::isfinite(v.hi) || !std::isfinite(v.lo))
      return false;
  return true;
}

// The solve from the double-double triangle [F11 f; 0 rho]: s and the rank from the SVD of F11
// rounded to double (numpy's rank rule, as the QR's last step applies it); for full rank, x by
// back substitution in double-double, rounded once, and the residual rho^2. Returns false where
// the QR must answer instead: numpy's minimum-norm rules (rank below nb), or, on the automatic
// path (`gated`), cond(A) beyond kPreciseMaxCond.
bool solve_precise(const double *u, const double *y, const pooled_vector<RunRows> &rows,
                   std::int64_t M, std::int64_t nb, bool gated, LstsqResult &out,
                   LagSolveInfo &info) {
  pooled_vector<DD> f;
  if (!gram_triangle(u, y, rows, nb, f))
    return false;
  const std::int64_t nc = nb + 1;
  auto fat = [&](std::int64_t i, std::int64_t j) { return f[std::size_t(i * nc + j)]; };
  Mat R11 = Mat::Zero(nb, nb);
  for (std::int64_t i = 0; i < nb; ++i)
    for (std::int64_t j = i; j < nb; ++j)
      R11(i, j) = fat(i, j).hi;
  Eigen::BDCSVD<Mat> svd(R11);
  if (svd.info() != Eigen::Success)
    return false;
  const Vec &sv = svd.singularValues();
  const double cutoff = lstsq_default_rcond(M, nb) * sv[0];
  std::int64_t rank = 0;
  while (rank < nb && sv[rank] > cutoff)
    ++rank;
  if (rank < nb)
    return false;
  if (gated && !(sv[nb - 1] * kPreciseMaxCond >= sv[0]))
    return false;

  pooled_vector<DD> x((std::size_t)nb);
  for (std::int64_t i = nb - 1; i >= 0; --i) {
    DD v = fat(i, nb);
    for (std::int64_t j = i + 1; j < nb; ++j)
      v = dd_sub(v, dd_mul(fat(i, j), x[std::size_t(j)]));
    x[std::size_t(i)] = dd_div(v, fat(i, i));
  }
  out.x.resize(std::size_t(nb));
  for (std::int64_t i = 0; i < nb; ++i)
    out.x[std::size_t(i)] = x[std::size_t(i)].hi;
  out.rank = nb;
  out.s.assign(sv.data(), sv.data() + nb);
  out.residuals.clear();
  if (M > nb)
    out.residuals.push_back(dd_mul(fat(nb, nb), fat(nb, nb)).hi);
  info.taken = LagPath::precise;
  info.refinements = 0;
  return true;
}

// ---------------------------------------------------------------------------------------------
// Streamed QR

// Folds a block of rows B into the triangle R of the rows before: R becomes the triangle of
// [R; B] (B is overwritten). Householder reflections whose vectors are e_c in R's rows and a
// column of B below, so that R's zeros are never touched; they are gathered in panels of
// kPanel columns (H_0 ... H_{p-1} = I - V T V^T) and applied to the trailing columns as two
// matrix products.
void fold_block(Mat &R, Eigen::Ref<Mat> B, Mat &T, Mat &W) {
  const Eigen::Index nc = R.cols();
  for (Eigen::Index k = 0; k < nc; k += kPanel) {
    const Eigen::Index p = std::min<Eigen::Index>(kPanel, nc - k);
    for (Eigen::Index c = k; c < k + p; ++c) {
      const double alpha = R(c, c), xn = B.col(c).squaredNorm();
      double tau = 0.0;
      if (xn != 0.0) {
        const double beta = -std::copysign(std::sqrt(alpha * alpha + xn), alpha);
        tau = (beta - alpha) / beta;
        B.col(c) *= 1.0 / (alpha - beta);
        R(c, c) = beta;
        for (Eigen::Index c2 = c + 1; c2 < k + p; ++c2) {
          const double w = (R(c, c2) + B.col(c).dot(B.col(c2))) * tau;
          R(c, c2) -= w;
          B.col(c2) -= w * B.col(c);
        }
      }
      // Column c - k of T: tau on the diagonal, -tau T V^T v_c above it.
      const Eigen::Index i = c - k;
      T(i, i) = tau;
      if (i > 0) {
        Vec z = B.middleCols(k, i).transpose() * B.col(c);
        Vec tz = T.topLeftCorner(i, i).triangularView<Eigen::Upper>() * z;
        T.col(i).head(i) = -tau * tz;
      }
    }
    const Eigen::Index t = nc - k - p;
    if (t > 0) {
      auto V = B.middleCols(k, p);
      auto C = B.rightCols(t);
      W = R.block(k, k + p, p, t);
      W.noalias() += V.transpose() * C;
      W = T.topLeftCorner(p, p).triangularView<Eigen::Upper>().transpose() * W;
      R.block(k, k + p, p, t) -= W;
      C.noalias() -= V * W;
    }
  }
}

// The triangle of [A y] block by block; then numpy's rules on the SVD of A's triangle. False
// where that SVD fails.
bool solve_qr(const double *u, const double *y, const pooled_vector<RunRows> &rows, std::int64_t M,
              std::int64_t nb, LstsqResult &out) {
  const std::int64_t nc = nb + 1;
  Mat R = Mat::Zero(nc, nc), T = Mat::Zero(kPanel, kPanel), W;
  PooledMatrix block(kBlock, nc); // 128 KB and more from 31 taps on
  Eigen::Map<Mat> &B = block.map;
  std::int64_t at = 0;
  for (const RunRows &r : rows)
    for (std::int64_t m0 = r.first; m0 < r.end;) {
      const std::int64_t len = std::min(kBlock - at, r.end - m0);
      // Column j of these rows is u(m0 - j) .. u(m0 - j + len - 1): one contiguous copy each.
      for (std::int64_t j = 0; j < nb; ++j)
        B.col(j).segment(at, len) = CMap(u + m0 - j, len);
      B.col(nb).segment(at, len) = CMap(y + m0, len);
      at += len;
      m0 += len;
      if (at == kBlock) {
        fold_block(R, B, T, W);
        at = 0;
      }
    }
  if (at > 0)
    fold_block(R, B.topRows(at), T, W);
  return solve_triangle(R, M, nb, out);
}

// ---------------------------------------------------------------------------------------------
// Series beyond the solvers' range

// The answer for u 2^-eu and y 2^-ey (exact copies but for the tiniest samples of a side scaled
// down), scaled back.
bool solve_scaled(std::span<const double> u, std::span<const double> y,
                  std::span<const LagRun> runs, std::int64_t nb, LagPath path, int eu, int ey,
                  LstsqResult &out, LagSolveInfo &info) {
  pooled_vector<double> us, ys;
  const std::span<const double> u2(lstsq_scaled(u.data(), (std::int64_t)u.size(), eu, us),
                                   u.size()),
      y2(lstsq_scaled(y.data(), (std::int64_t)y.size(), ey, ys), y.size());
  if (!lagged_lstsq(u2, y2, runs, nb, path, out, &info))
    return false;
  lstsq_unscale(out, eu, ey);
  return true;
}

} // namespace

bool lagged_lstsq(std::span<const double> u, std::span<const double> y,
                  std::span<const LagRun> runs, std::int64_t nb, LagPath path, LstsqResult &out,
                  LagSolveInfo *info) {
  LagSolveInfo local;
  LagSolveInfo &inf = info ? *info : local;
  inf = LagSolveInfo{};
  const std::int64_t size = (std::int64_t)std::min(u.size(), y.size());
  const pooled_vector<RunRows> rows = run_rows(runs, nb, size);
  std::int64_t M = 0;
  double u_max = 0.0, y_max = 0.0;
  bool targets_finite = true;
  for (const RunRows &r : rows) {
    M += r.end - r.first;
    if (!finite_max(u.data() + r.start, r.end - r.start, u_max))
      return false;
    targets_finite = targets_finite && finite_max(y.data() + r.first, r.end - r.first, y_max);
  }
  const int eu = lstsq_scale_exponent(u_max), ey = targets_finite ? lstsq_scale_exponent(y_max) : 0;
  if (eu != 0 || ey != 0)
    return solve_scaled(u, y, runs, nb, path, eu, ey, out, inf);
  out.x.assign(std::size_t(std::max<std::int64_t>(nb, 0)), 0.0);
  out.residuals.clear();
  out.s.clear();
  out.rank = 0;
  if (M == 0 && nb > 0)
    return true;
  if (nb <= 0 || M < nb)
    return solve_dense(u.data(), y.data(), rows, M, nb, out);

  if (path != LagPath::qr) {
    const bool gated = path == LagPath::automatic;
    if (targets_finite && path != LagPath::precise &&
        solve_normal(u.data(), y.data(), rows, M, nb, gated, out, inf))
      return true;
    if (targets_finite && path != LagPath::fast &&
        solve_precise(u.data(), y.data(), rows, M, nb, gated, out, inf))
      return true;
  }
  inf.taken = LagPath::qr;
  inf.refinements = 0;
  return solve_qr(u.data(), y.data(), rows, M, nb, out);
}

std::int64_t first_unfit_sample(std::span<const double> u, std::span<const double> y,
                                std::span<const LagRun> runs, std::int64_t nb) {
  const std::int64_t size = (std::int64_t)std::min(u.size(), y.size());
  std::int64_t first = -1;
  for (const RunRows &r : run_rows(runs, nb, size)) {
    const std::int64_t end = first < 0 ? r.end : std::min(r.end, first);
    for (std::int64_t i = r.start; i < end; ++i)
      if (!std::isfinite(u[std::size_t(i)])) {
        first = i;
        break;
      }
  }
  return first;
}

bool lag_products(std::string_view kernels, std::span<const double> u, std::span<const double> y,
                  std::int64_t m0, std::int64_t len, std::span<const double> x, LagProducts &out) {
  const LagKernels *k = &baseline_lag_kernels;
  if (kernels == "avx") {
    if (lag_kernels.dot == baseline_lag_kernels.dot)
      return false;
    k = &lag_kernels;
  }
  const std::int64_t nb = (std::int64_t)x.size();
  out.r.assign((std::size_t)len, 0.0);
  out.g.assign((std::size_t)nb, 0.0);
  out.h.assign((std::size_t)nb, 0.0);
  out.hc.assign((std::size_t)nb, 0.0);
  k->lag_residual(u.data(), y.data(), m0, len, x.data(), nb, out.r.data());
  out.rss = k->dot(out.r.data(), out.r.data(), len);
  const double *const res[1] = {out.r.data()};
  double *const g[1] = {out.g.data()};
  k->add_lag_dots1(u.data(), m0, res, len, nb, g);
  const double *const targets[2] = {u.data() + m0, y.data() + m0};
  double *const acc[2] = {out.h.data(), out.hc.data()};
  k->add_lag_dots2(u.data(), m0, targets, len, nb, acc);
  return true;
}

} // namespace lg::num
