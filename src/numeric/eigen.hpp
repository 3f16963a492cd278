// Eigen's dense modules, and matrices over pooled storage for them.
//
// Eigen takes the heap blocks of its own matrices and temporaries from the C library. The
// record-long matrices of a least-squares problem must not be among them (freed through the C
// library, such a block would move its mapping threshold for the whole host), so they live in
// the pool and reach Eigen as maps and Refs, factored and transformed in place (the QR and its
// reflections: householder.hpp). What Eigen still allocates is sized by the columns (triangles
// and their SVD, Gram matrices, blocks of reflector coefficients).
#pragma once

#include "numeric/pool.hpp"

#include <Eigen/Dense>

#include <cstddef>

namespace lg::num {

// A column-major matrix of doubles in a block of the pool, its entries left uninitialised. The
// block is aligned to pool_alignment, a multiple of the alignment of Eigen's own blocks: Eigen's
// vector loops split each column as they split a column of a matrix of its own.
struct PooledMatrix {
  PooledMatrix(Eigen::Index rows, Eigen::Index cols)
      : storage(std::size_t(rows * cols)), map(storage.data(), rows, cols) {}
  PoolArray<double> storage;
  Eigen::Map<Eigen::MatrixXd> map;
};

} // namespace lg::num
