#include "numeric/householder.hpp"

#include <algorithm>

namespace lg::num {

namespace {

using Eigen::Index;
using Mat = Eigen::MatrixXd;
using MatRef = Eigen::Ref<Mat>;

// Columns per panel of the QR, and reflectors per block of a reflector sequence (Eigen's
// HouseholderQR and HouseholderSequence::BlockSize).
constexpr Index kPanel = 48;

// Eigen's blocking of a triangular matrix product (block sizes from the processor's caches), the
// blocks its kernels pack the operands into in pooled arrays instead of on the stack or Eigen's
// heap.
class PooledBlocking
    : public Eigen::internal::gemm_blocking_space<Eigen::ColMajor, double, double, Eigen::Dynamic,
                                                  Eigen::Dynamic, Eigen::Dynamic, 4, false> {
public:
  PooledBlocking(Index rows, Index cols, Index depth)
      : gemm_blocking_space(rows, cols, depth, 1, false) {
    // What the product's kernel takes (kc x mc for the triangular operand, kc x cols and an
    // alignment's worth for the other).
    packed_a_.reset(std::size_t(kc() * std::min(rows, mc())));
    packed_b_.reset(std::size_t(kc() * cols + EIGEN_MAX_ALIGN_BYTES / sizeof(double)));
    this->m_blockA = packed_a_.data();
    this->m_blockB = packed_b_.data();
  }
  // The blocks are the pool's, not Eigen's to free.
  ~PooledBlocking() {
    this->m_blockA = nullptr;
    this->m_blockB = nullptr;
  }
  PooledBlocking(const PooledBlocking &) = delete;
  PooledBlocking &operator=(const PooledBlocking &) = delete;

private:
  PoolArray<double> packed_a_, packed_b_;
};

// res += alpha * L * rhs for a triangular L (Mode, stored in LhsOrder) of rows x depth, with
// rhs depth x cols and res rows x cols column-major: Eigen's triangular_product_impl as it runs
// for a TriangularView times a matrix, with pooled blocking.
template <int Mode, int LhsOrder>
void triangular_product(Index rows, Index cols, Index depth, const double *lhs, Index lhs_stride,
                        const double *rhs, Index rhs_stride, double *res, Index res_stride,
                        double alpha) {
  constexpr bool lower = (Mode & Eigen::Lower) == Eigen::Lower;
  const Index striped_rows = lower ? rows : std::min(rows, depth);
  const Index striped_depth = lower ? std::min(depth, rows) : depth;
  PooledBlocking blocking(striped_rows, cols, striped_depth);
  Eigen::internal::product_triangular_matrix_matrix<double, Index, Mode, true, LhsOrder, false,
                                                    Eigen::ColMajor, false, Eigen::ColMajor,
                                                    1>::run(striped_rows, cols, striped_depth, lhs,
                                                            lhs_stride, rhs, rhs_stride, res, 1,
                                                            res_stride, alpha, blocking);
}

// mat = (I - V T V^T) mat for the block reflector of the unit lower trapezoidal V (the
// reflectors' vectors, their coefficients `coeffs`): H_0 ... H_{b-1} (`forward`) or its
// transpose. Eigen's apply_block_householder_on_the_left, its two products with V through
// triangular_product.
template <class M, class V, class C>
void block_reflect_left(M mat, const V &vectors, const C &coeffs, bool forward) {
  const Index nvecs = vectors.cols();
  Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> T(nvecs, nvecs);
  Eigen::internal::make_block_householder_triangular_factor(T, vectors, coeffs);
  // tmp = V^T mat
  Mat tmp = Mat::Zero(nvecs, mat.cols());
  triangular_product<Eigen::UnitUpper, Eigen::RowMajor>(
      nvecs, mat.cols(), vectors.rows(), vectors.data(), vectors.outerStride(), mat.data(),
      mat.outerStride(), tmp.data(), tmp.outerStride(), 1.0);
  if (forward)
    tmp = T.template triangularView<Eigen::Upper>() * tmp;
  else
    tmp = T.template triangularView<Eigen::Upper>().adjoint() * tmp;
  // mat -= V tmp
  triangular_product<Eigen::UnitLower, Eigen::ColMajor>(
      vectors.rows(), mat.cols(), nvecs, vectors.data(), vectors.outerStride(), tmp.data(),
      tmp.outerStride(), mat.data(), mat.outerStride(), -1.0);
}

// c = H c for H = I - tau v v^T, v = [1; essential], as Eigen's applyHouseholderOnTheLeft
// computes it (workspace: c.cols() values), with tau * essential formed in `scaled` (room for
// essential's length) instead of a temporary from Eigen's heap.
template <class M, class E>
void reflect_left(M c, const E &essential, double tau, double *workspace, double *scaled) {
  if (c.rows() == 1) {
    c *= 1.0 - tau;
  } else if (tau != 0.0 && c.cols() > 0) {
    Eigen::Map<Eigen::RowVectorXd> tmp(workspace, c.cols());
    auto bottom = c.bottomRows(c.rows() - 1);
    tmp.noalias() = essential.adjoint() * bottom;
    tmp += c.row(0);
    c.row(0) -= tau * tmp;
    Eigen::Map<Eigen::VectorXd> v(scaled, essential.size());
    v = tau * essential;
    bottom.noalias() -= v * tmp;
  }
}

// The QR of a panel, one reflector per column (Eigen's householder_qr_inplace_unblocked).
template <class M, class H> void panel_qr(M mat, H coeffs, double *workspace, double *scaled) {
  const Index rows = mat.rows(), cols = mat.cols(), size = std::min(rows, cols);
  for (Index k = 0; k < size; ++k) {
    const Index remaining_rows = rows - k, remaining_cols = cols - k - 1;
    double beta;
    mat.col(k).tail(remaining_rows).makeHouseholderInPlace(coeffs.coeffRef(k), beta);
    mat.coeffRef(k, k) = beta;
    reflect_left(mat.bottomRightCorner(remaining_rows, remaining_cols),
                 mat.col(k).tail(remaining_rows - 1), coeffs.coeffRef(k), workspace + k + 1,
                 scaled);
  }
}

} // namespace

void householder_qr(MatRef a, Eigen::VectorXd &tau) {
  const Index rows = a.rows(), cols = a.cols(), size = std::min(rows, cols);
  tau.resize(size);
  Eigen::RowVectorXd workspace(cols);
  PoolArray<double> scaled(static_cast<std::size_t>(rows));
  const Index panel = std::min(kPanel, size);
  for (Index k = 0; k < size; k += panel) {
    const Index bs = std::min(size - k, panel), trailing = cols - k - bs, brows = rows - k;
    auto a11_21 = a.block(k, k, brows, bs);
    panel_qr(a11_21, tau.segment(k, bs), workspace.data(), scaled.data());
    if (trailing)
      block_reflect_left(a.block(k, k + bs, brows, trailing), a11_21, tau.segment(k, bs), false);
  }
}

void apply_householder_q(MatRef a, const Eigen::VectorXd &tau, MatRef c, bool transposed) {
  // Eigen's HouseholderSequence::applyThisOnTheLeft: Q^T takes the reflectors first to last.
  const Index length = tau.size(), rows = a.rows();
  if (length >= kPanel && c.cols() > 1) {
    const Index bsize = length < 2 * kPanel ? (length + 1) / 2 : kPanel;
    for (Index i = 0; i < length; i += bsize) {
      const Index end = transposed ? std::min(length, i + bsize) : length - i;
      const Index k = transposed ? i : std::max<Index>(0, end - bsize);
      const Index bs = end - k;
      block_reflect_left(c.block(k, 0, rows - k, c.cols()), a.block(k, k, rows - k, bs),
                         tau.segment(k, bs), !transposed);
    }
  } else {
    Eigen::RowVectorXd workspace(c.cols());
    PoolArray<double> scaled(static_cast<std::size_t>(rows));
    for (Index i = 0; i < length; ++i) {
      const Index k = transposed ? i : length - i - 1;
      reflect_left(c.bottomRows(rows - k), a.col(k).tail(rows - k - 1), tau.coeff(k),
                   workspace.data(), scaled.data());
    }
  }
}

} // namespace lg::num
