/*
 * Fits a separate weighted line at each evaluation point, refilling the same two buffers of
 * weights and shifts, so the cost grows with training points times evaluation points.
 */
#include "numeric/kernel_regression.hpp"
#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"

#include <cmath>
#include <cstddef>
#include <vector>

namespace lg::num {

void local_linear_regression(std::span<const double> x_train, std::span<const double> y_train,
                             std::span<const double> x_eval, double bandwidth,
                             std::span<double> out) {
  const auto n = static_cast<std::ptrdiff_t>(x_train.size());
  const double *x = x_train.data();
  const double *y = y_train.data();
  pooled_vector<double> w(x_train.size()), xs(x_train.size());
  const double *pw = w.data();
  const double *ps = xs.data();
  // np.sum: the reduction starts from its identity 0.0.
  auto sum = [n](auto &&f) { return 0.0 + pairwise_sum_of(f, 0, n); };
  // The fallback mean does not depend on x0, so it is computed at most once, when first needed.
  bool have_mean = false;
  double y_mean = 0.0;
  for (std::size_t k = 0; k < x_eval.size(); ++k) {
    const double x0 = x_eval[k];
    bool all_zero = true;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
      const double u = (x[i] - x0) / bandwidth;
      w[i] = std::exp(-0.5 * u * u);
      all_zero = all_zero && w[i] == 0.0;
    }
    // Far from the training points the weights underflow: |u| = 50 gives exp(-1250) = 0, and T0 /
    // S0 would be 0 / 0.
    if (all_zero) {
      if (!have_mean) {
        y_mean = mean(y_train);
        have_mean = true;
      }
      out[k] = y_mean;
      continue;
    }
    for (std::ptrdiff_t i = 0; i < n; ++i)
      xs[i] = x[i] - x0;
    const double S0 = sum([pw](std::ptrdiff_t i) { return pw[i]; });
    const double S1 = sum([pw, ps](std::ptrdiff_t i) { return pw[i] * ps[i]; });
    const double S2 = sum([pw, ps](std::ptrdiff_t i) { return pw[i] * (ps[i] * ps[i]); });
    const double T0 = sum([pw, y](std::ptrdiff_t i) { return pw[i] * y[i]; });
    const double T1 = sum([pw, ps, y](std::ptrdiff_t i) { return pw[i] * ps[i] * y[i]; });
    const double det = S0 * S2 - S1 * S1;
    // One training point has no slope: weight 0.5 at shift 2 gives S0 = 0.5, S1 = 1, S2 = 2, det =
    // 0, leaving the weighted mean.
    out[k] = std::fabs(det) < 1e-12 ? T0 / S0 : (T0 * S2 - T1 * S1) / det;
  }
}

} // namespace lg::num
