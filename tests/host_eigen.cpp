// A host's own native library built from the system's Eigen headers, with plain malloc: its
// template instances (the decompositions the package also uses) and their static locals are
// exported, as any library built with default visibility exports them. test_processes.py builds
// it and loads it into the process's global symbol scope before the package.
#include <Eigen/Dense>

// Runs the decompositions on a random problem of n columns after tuning Eigen's product blocking
// for small caches, as a host may.
extern "C" double host_eigen_work(int n) {
  using Eigen::MatrixXd;
  Eigen::setCpuCacheSizes(4 << 10, 64 << 10, 512 << 10);
  const MatrixXd a = MatrixXd::Random(40 * n, n), b = MatrixXd::Random(40 * n, 2);
  const MatrixXd g = a.transpose() * a;
  Eigen::HouseholderQR<MatrixXd> qr(a);
  const MatrixXd qtb = qr.householderQ().transpose() * b;
  Eigen::JacobiSVD<MatrixXd> jacobi(g, Eigen::ComputeFullU | Eigen::ComputeFullV);
  Eigen::BDCSVD<MatrixXd> bdc(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
  Eigen::LLT<MatrixXd> llt(g);
  Eigen::SelfAdjointEigenSolver<MatrixXd> eig(g, Eigen::EigenvaluesOnly);
  return qtb(0, 0) + jacobi.singularValues()(0) + bdc.singularValues()(0) +
         llt.solve(qtb.topRows(n))(0, 0) + eig.eigenvalues()(0);
}
