#include "numeric/interp.hpp"

#include "numeric/simd.hpp"

#include <cmath>
#include <cstddef>

namespace lg::num {

namespace {

constexpr std::ptrdiff_t likely_in_cache_size = 8;

// numpy's search for the interval of key: -1 below arr[0], len above arr[len-1], else the last
// index j with arr[j] <= key, starting from the previous answer (guess).
std::ptrdiff_t binary_search_with_guess(double key, const double *arr, std::ptrdiff_t len,
                                        std::ptrdiff_t guess) {
  std::ptrdiff_t imin = 0;
  std::ptrdiff_t imax = len;

  if (key > arr[len - 1])
    return len;
  if (key < arr[0])
    return -1;

  // Short arrays: linear search (key >= arr[0] here).
  if (len <= 4) {
    std::ptrdiff_t i = 1;
    for (; i < len && key >= arr[i]; ++i) {
    }
    return i - 1;
  }

  if (guess > len - 3)
    guess = len - 3;
  if (guess < 1)
    guess = 1;

  // The most likely answers first: guess - 1, guess, guess + 1.
  if (key < arr[guess]) {
    if (key < arr[guess - 1]) {
      imax = guess - 1;
      if (guess > likely_in_cache_size && key >= arr[guess - likely_in_cache_size])
        imin = guess - likely_in_cache_size;
    } else {
      return guess - 1;
    }
  } else {
    if (key < arr[guess + 1])
      return guess;
    if (key < arr[guess + 2])
      return guess + 1;
    imin = guess + 2;
    if (guess < len - likely_in_cache_size - 1 && key < arr[guess + likely_in_cache_size])
      imax = guess + likely_in_cache_size;
  }

  while (imin < imax) {
    const std::ptrdiff_t imid = imin + ((imax - imin) >> 1);
    if (key >= arr[imid])
      imin = imid + 1;
    else
      imax = imid;
  }
  return imin - 1;
}

} // namespace

void interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
            double left, double right, std::span<double> out) {
  const double *dx = xp.data();
  const double *dy = fp.data();
  const auto lenxp = (std::ptrdiff_t)xp.size();
  const auto lenx = (std::ptrdiff_t)x.size();

  if (lenxp == 1) {
    const double xp_val = dx[0], fp_val = dy[0];
    for (std::ptrdiff_t i = 0; i < lenx; ++i) {
      const double x_val = x[i];
      out[i] = (x_val < xp_val) ? left : ((x_val > xp_val) ? right : fp_val);
    }
    return;
  }

  if (lenxp == 2) {
    // Two sample points, the search below unrolled: left, right, the last point, the first
    // point, or the line between them (with the same NaN retries).
    const double x0 = dx[0], x1 = dx[1], f0 = dy[0], f1 = dy[1];
    const double slope = (f1 - f0) / (x1 - x0);
    auto at = [&](double x_val) {
      if (std::isnan(x_val))
        return x_val;
      if (x_val > x1)
        return right;
      if (x_val < x0)
        return left;
      if (x_val >= x1)
        return f1;
      if (x0 == x_val)
        return f0;
      double r = slope * (x_val - x0) + f0;
      if (std::isnan(r)) {
        r = slope * (x_val - x1) + f1;
        if (std::isnan(r) && f0 == f1)
          r = f0;
      }
      return r;
    };
    // Two at a time: the line everywhere, then the cases above put over it from the last to
    // the first, so that the first that applies wins. A pair whose line is NaN anywhere (a NaN
    // sample, or an infinite slope or point) takes the samples one by one.
    const v2d X0 = splat2(x0), X1 = splat2(x1), F0 = splat2(f0), F1 = splat2(f1), S = splat2(slope),
              L = splat2(left), R = splat2(right);
    std::ptrdiff_t i = 0;
    for (; i + 2 <= lenx; i += 2) {
      const v2d xv = load2(x.data() + i);
      v2d r = S * (xv - X0) + F0;
      if ((r[0] != r[0]) | (r[1] != r[1])) {
        out[i] = at(xv[0]);
        out[i + 1] = at(xv[1]);
        continue;
      }
      r = xv == X0 ? F0 : r;
      r = xv >= X1 ? F1 : r;
      r = xv < X0 ? L : r;
      r = xv > X1 ? R : r;
      store2(out.data() + i, r);
    }
    for (; i < lenx; ++i)
      out[i] = at(x[i]);
    return;
  }

  std::ptrdiff_t j = 0;
  for (std::ptrdiff_t i = 0; i < lenx; ++i) {
    const double x_val = x[i];
    if (std::isnan(x_val)) {
      out[i] = x_val;
      continue;
    }
    j = binary_search_with_guess(x_val, dx, lenxp, j);
    if (j == -1) {
      out[i] = left;
    } else if (j == lenxp) {
      out[i] = right;
    } else if (j == lenxp - 1) {
      out[i] = dy[j];
    } else if (dx[j] == x_val) {
      out[i] = dy[j]; // on a sample point: no arithmetic that could turn non-finite
    } else {
      const double slope = (dy[j + 1] - dy[j]) / (dx[j + 1] - dx[j]);
      double r = slope * (x_val - dx[j]) + dy[j];
      if (std::isnan(r)) {
        r = slope * (x_val - dx[j + 1]) + dy[j + 1];
        if (std::isnan(r) && dy[j] == dy[j + 1])
          r = dy[j];
      }
      out[i] = r;
    }
  }
}

void interp(std::span<const double> x, std::span<const double> xp, std::span<const double> fp,
            std::span<double> out) {
  interp(x, xp, fp, fp.front(), fp.back(), out);
}

} // namespace lg::num
