// Householder QR in place over caller-owned storage, as Eigen's HouseholderQR computes it.
//
// HouseholderQR<Ref<MatrixXd>> factors a matrix in place, yet still takes blocks of the
// matrix's length from Eigen's heap (the C library): each reflection of the columns to its right
// forms tau times the reflector in a temporary, and the blocked updates pack their operands in
// blocks that grow with the rows up to a few hundred KB. These functions take the same steps
// with that working storage in the pool: Eigen 3.4's algorithm and blocking (panels of 48
// columns, each reflected onto the columns to its right as a block reflector; a reflector
// sequence applied by blocks when it has 48 reflectors and more and the target several columns)
// and Eigen's own kernels, so that every factor and product is bit for bit Eigen's.
#pragma once

#include "numeric/eigen.hpp"

namespace lg::num {

// The QR of `a` in place: R on and above the diagonal, below it the essential parts of the
// reflectors H_0 .. H_{p-1} (p = min(rows, cols)), whose coefficients go to `tau`. Q = H_0 ...
// H_{p-1}.
[[gnu::visibility("hidden")]] void householder_qr(Eigen::Ref<Eigen::MatrixXd> a,
                                                  Eigen::VectorXd &tau);

// c = Q^T c (`transposed`) or c = Q c, in place, for the Q of householder_qr(a, tau): as Eigen's
// householderQ().transpose() * c and householderQ() * c.
[[gnu::visibility("hidden")]] void apply_householder_q(Eigen::Ref<Eigen::MatrixXd> a,
                                                       const Eigen::VectorXd &tau,
                                                       Eigen::Ref<Eigen::MatrixXd> c,
                                                       bool transposed);

} // namespace lg::num
