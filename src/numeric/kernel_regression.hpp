// Local linear (first-order) kernel regression with a Gaussian kernel, one input and one output,
// with numpy's arithmetic step by step.
#pragma once

#include <span>

namespace lg::num {

// For each evaluation point x0 = x_eval[k]: u = (x_train - x0) / bandwidth, weights
// w = exp((-0.5*u)*u) (peak 1, not normalised). When every weight is 0 the fit is the plain mean
// of y_train (NaN for no training point). Otherwise, with x_shift = x_train - x0 and numpy's
// pairwise sums S0 = sum(w), S1 = sum(w*x_shift), S2 = sum(w*(x_shift*x_shift)),
// T0 = sum(w*y), T1 = sum((w*x_shift)*y) and det = S0*S2 - S1*S1, the fit is T0/S0 when
// |det| < 1e-12 and (T0*S2 - T1*S1)/det otherwise: the weighted least-squares line at x0.
// x_train and y_train have one length; out has the length of x_eval.
void local_linear_regression(std::span<const double> x_train, std::span<const double> y_train,
                             std::span<const double> x_eval, double bandwidth,
                             std::span<double> out);

} // namespace lg::num
