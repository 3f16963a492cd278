#include "numeric/lstsq.hpp"

#include "numeric/householder.hpp"
#include "numeric/reduce.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace lg::num {

namespace {

using Mat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic>;
using RowMat = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// Eigen sizes its product blocks from the processor's caches, which it looks up once into a
// static local: looked up when the library loads, not by the first threads that solve, so that
// a fork never meets that static's guard taken.
[[maybe_unused]] const std::ptrdiff_t l1_cache_size = Eigen::l1CacheSize();

// Minimum-norm solution of the square system T y = c through the SVD of T, whose singular
// values go to s. Returns the rank, or -1 where the SVD fails (it then writes none of its
// outputs: T holds NaN or infinity).
std::int64_t solve_square(const Mat &T, const Mat &c, double rcond, Mat &y,
                          pooled_vector<double> &s) {
  Eigen::JacobiSVD<Mat> svd(T, Eigen::ComputeFullU | Eigen::ComputeFullV);
  if (svd.info() != Eigen::Success)
    return -1;
  const auto &sv = svd.singularValues();
  const Eigen::Index r = sv.size();
  s.assign(sv.data(), sv.data() + r);
  const double cutoff = r > 0 ? rcond * sv[0] : 0.0;
  Eigen::Index rank = 0;
  while (rank < r && sv[rank] > cutoff)
    ++rank;
  // y = V_r diag(1 / s_r) U_r^T c
  Mat w = svd.matrixU().leftCols(rank).transpose() * c;
  for (Eigen::Index i = 0; i < rank; ++i)
    w.row(i) /= sv[i];
  y = svd.matrixV().leftCols(rank) * w;
  return rank;
}

// The n by k solution y into out.x, row-major.
template <class Y> void copy_rows(const Y &y, LstsqResult &out) {
  for (Eigen::Index i = 0; i < y.rows(); ++i)
    for (Eigen::Index j = 0; j < y.cols(); ++j)
      out.x[std::size_t(i * y.cols() + j)] = y(i, j);
}

} // namespace

std::int64_t lstsq_square(const double *t, std::int64_t n, const double *c, std::int64_t k,
                          double rcond, double *y, pooled_vector<double> &s) {
  Mat yy;
  const std::int64_t rank =
      solve_square(Eigen::Map<const Mat>(t, n, n), Eigen::Map<const Mat>(c, n, k), rcond, yy, s);
  if (rank >= 0)
    Eigen::Map<Mat>(y, n, k) = yy;
  return rank;
}

double lstsq_default_rcond(std::int64_t m, std::int64_t n) {
  return std::numeric_limits<double>::epsilon() * (double)(m > n ? m : n);
}

int lstsq_scale_exponent(double max_abs) {
  if (!std::isfinite(max_abs) || max_abs == 0.0)
    return 0;
  const int e = std::ilogb(max_abs);
  return e > lstsq_range_exponent || e < -lstsq_range_exponent ? e : 0;
}

double lstsq_max_magnitude(const double *v, std::int64_t n) {
  if (n == 0)
    return 0.0;
  const Extent e = extent(v, n);
  // An infinity is its own bound; a NaN makes the side unfit as an infinity does.
  return e.nan ? std::numeric_limits<double>::infinity() : std::max(-e.lo, e.hi);
}

const double *lstsq_scaled(const double *v, std::int64_t n, int e, pooled_vector<double> &storage) {
  if (e == 0)
    return v;
  storage.resize(std::size_t(n));
  for (std::int64_t i = 0; i < n; ++i)
    storage[std::size_t(i)] = std::ldexp(v[i], -e);
  return storage.data();
}

void lstsq_unscale(LstsqResult &out, int ea, int eb) {
  for (double &v : out.x)
    v = std::ldexp(v, eb - ea);
  for (double &v : out.s)
    v = std::ldexp(v, ea);
  for (double &v : out.residuals)
    v = std::ldexp(v, 2 * eb);
}

bool lstsq(const double *a, std::int64_t m, std::int64_t n, const double *b, std::int64_t k,
           double rcond, LstsqResult &out) {
  const double a_max = lstsq_max_magnitude(a, m * n);
  if (!std::isfinite(a_max))
    return false;
  const int ea = lstsq_scale_exponent(a_max),
            eb = lstsq_scale_exponent(lstsq_max_magnitude(b, m * k));
  if (ea != 0 || eb != 0) {
    // Solved within the range, where each scaled value is exact (the tiniest entries of a
    // scaled-down side round to subnormals, far below what decides the answer).
    pooled_vector<double> as, bs;
    if (!lstsq(lstsq_scaled(a, m * n, ea, as), m, n, lstsq_scaled(b, m * k, eb, bs), k, rcond, out))
      return false;
    lstsq_unscale(out, ea, eb);
    return true;
  }
  out.x.assign(std::size_t(n * k), 0.0);
  out.residuals.clear();
  out.s.clear();
  out.rank = 0;
  Eigen::Map<const RowMat> B(b, m, k);
  if (n == 0) {
    out.residuals.assign(std::size_t(k), 0.0);
    for (std::int64_t j = 0; j < k; ++j) {
      double r = 0.0;
      for (std::int64_t i = 0; i < m; ++i)
        r += B(i, j) * B(i, j);
      out.residuals[std::size_t(j)] = r;
    }
    if (m == 0)
      out.residuals.clear();
    return true;
  }
  if (m == 0) {
    return true;
  }
  Eigen::Map<const RowMat> A(a, m, n);
  Mat y;
  if (m >= n) {
    // The QR of a pooled copy of A in place, and Q^T B in place over a pooled copy of B.
    PooledMatrix qa(m, n), qtb_store(m, k);
    qa.map = A;
    Eigen::Map<Mat> &qtb = qtb_store.map;
    qtb = B;
    Eigen::VectorXd tau;
    householder_qr(qa.map, tau);
    apply_householder_q(qa.map, tau, qtb, true);
    Mat R = qa.map.topRows(n).triangularView<Eigen::Upper>();
    out.rank = solve_square(R, qtb.topRows(n), rcond, y, out.s);
    if (out.rank < 0)
      return false;
    if (out.rank == n && m > n) {
      out.residuals.assign(std::size_t(k), 0.0);
      for (std::int64_t j = 0; j < k; ++j) {
        double r = 0.0;
        for (std::int64_t i = n; i < m; ++i)
          r += qtb(i, j) * qtb(i, j);
        out.residuals[std::size_t(j)] = r;
      }
    }
  } else {
    // A^T = Q R, so A = R^T Q^T: solve with the m by m triangle, then map back through Q.
    PooledMatrix qat(n, m), full(n, k);
    qat.map = A.transpose();
    Eigen::VectorXd tau;
    householder_qr(qat.map, tau);
    Mat Rt = qat.map.topRows(m).triangularView<Eigen::Upper>();
    Rt.transposeInPlace();
    Mat ym;
    out.rank = solve_square(Rt, Mat(B), rcond, ym, out.s);
    if (out.rank < 0)
      return false;
    full.map.setZero();
    full.map.topRows(m) = ym;
    apply_householder_q(qat.map, tau, full.map, false);
    copy_rows(full.map, out);
    return true;
  }
  copy_rows(y, out);
  return true;
}

} // namespace lg::num
