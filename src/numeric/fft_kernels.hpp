// The FFT kernels, written once over a vector of LG_FFT_LANES doubles and compiled by each
// fft_kernels*.cpp in a namespace of its own (LG_FFT_ISA), so that the builds for different
// instruction sets never share a symbol. Every lane, and the scalar tail of every loop,
// evaluates the same expression in the same order: the results do not depend on the lane count
// or on which loop of a pass served a point.
//
// Include only from a kernel translation unit, after its standard headers; nothing here may
// instantiate a template from outside the namespace.
#if !defined(LG_FFT_ISA) || !defined(LG_FFT_LANES)
#error "define LG_FFT_ISA and LG_FFT_LANES before including fft_kernels.hpp"
#endif

// Small helpers and the per-point bodies are inlined always, so that a butterfly's points stay
// in registers.
#define LG_FFT_INLINE inline __attribute__((always_inline))

namespace lg::num::fft_engine::LG_FFT_ISA {

typedef double V __attribute__((vector_size(LG_FFT_LANES * sizeof(double))));
constexpr int W = LG_FFT_LANES;
using size = decltype(sizeof(0));

template <class T> struct Cx { T re, im; };

template <class T> LG_FFT_INLINE T load(const double *p);
template <> LG_FFT_INLINE double load<double>(const double *p) { return *p; }
template <> LG_FFT_INLINE V load<V>(const double *p) {
  V v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
LG_FFT_INLINE void store(double *p, double v) { *p = v; }
LG_FFT_INLINE void store(double *p, V v) { __builtin_memcpy(p, &v, sizeof v); }

template <class T> LG_FFT_INLINE T bcast(double x);
template <> LG_FFT_INLINE double bcast<double>(double x) { return x; }
// Lane shuffles. transposed<P> loads P * W consecutive values and hands out lane t of vector m
// as value t * P + m (P = 2 or 4): W transforms' P points each, one vector per point.
// interleave writes 2 W values, the lanes of a and b alternating.
typedef long long Mask __attribute__((vector_size(LG_FFT_LANES * sizeof(long long))));
#if LG_FFT_LANES == 2
template <> LG_FFT_INLINE V bcast<V>(double x) { return V{x, x}; }
LG_FFT_INLINE V gather(const double *p, size stride) { return V{p[0], p[stride]}; }
LG_FFT_INLINE V reversed(V v) { return V{v[1], v[0]}; }
template <int P> LG_FFT_INLINE void transposed(const double *p, V *x) {
  for (int m = 0; m < P; m += 2) {
    const V a = load<V>(p + m), b = load<V>(p + P + m);
    x[m] = __builtin_shuffle(a, b, Mask{0, 2});
    x[m + 1] = __builtin_shuffle(a, b, Mask{1, 3});
  }
}
LG_FFT_INLINE void interleave(double *p, V a, V b) {
  store(p, __builtin_shuffle(a, b, Mask{0, 2}));
  store(p + 2, __builtin_shuffle(a, b, Mask{1, 3}));
}
#elif LG_FFT_LANES == 4
template <> LG_FFT_INLINE V bcast<V>(double x) { return V{x, x, x, x}; }
LG_FFT_INLINE V gather(const double *p, size stride) {
  return V{p[0], p[stride], p[2 * stride], p[3 * stride]};
}
LG_FFT_INLINE V reversed(V v) { return V{v[3], v[2], v[1], v[0]}; }
// x[m] lane t = row t, element m, of the 4 x 4 block a, b, c, d.
LG_FFT_INLINE void transpose4(V a, V b, V c, V d, V *x) {
  const V t0 = __builtin_shuffle(a, b, Mask{0, 4, 2, 6}),
          t1 = __builtin_shuffle(a, b, Mask{1, 5, 3, 7});
  const V t2 = __builtin_shuffle(c, d, Mask{0, 4, 2, 6}),
          t3 = __builtin_shuffle(c, d, Mask{1, 5, 3, 7});
  x[0] = __builtin_shuffle(t0, t2, Mask{0, 1, 4, 5});
  x[1] = __builtin_shuffle(t1, t3, Mask{0, 1, 4, 5});
  x[2] = __builtin_shuffle(t0, t2, Mask{2, 3, 6, 7});
  x[3] = __builtin_shuffle(t1, t3, Mask{2, 3, 6, 7});
}
template <int P> LG_FFT_INLINE void transposed(const double *p, V *x) {
  if constexpr (P == 2) {
    const V a = load<V>(p), b = load<V>(p + 4);
    x[0] = __builtin_shuffle(a, b, Mask{0, 2, 4, 6});
    x[1] = __builtin_shuffle(a, b, Mask{1, 3, 5, 7});
  } else {
    for (int m = 0; m < P; m += 4)
      transpose4(load<V>(p + m), load<V>(p + P + m), load<V>(p + 2 * P + m), load<V>(p + 3 * P + m),
                 x + m);
  }
}
LG_FFT_INLINE void interleave(double *p, V a, V b) {
  const V lo = __builtin_shuffle(a, b, Mask{0, 4, 2, 6}),
          hi = __builtin_shuffle(a, b, Mask{1, 5, 3, 7});
  store(p, __builtin_shuffle(lo, hi, Mask{0, 1, 4, 5}));
  store(p + 4, __builtin_shuffle(lo, hi, Mask{2, 3, 6, 7}));
}
#else
#error "LG_FFT_LANES must be 2 or 4"
#endif
LG_FFT_INLINE void scatter(double *p, size stride, V v) {
#pragma GCC unroll 4
  for (int t = 0; t < W; ++t)
    p[t * stride] = v[t];
}

template <class T> LG_FFT_INLINE Cx<T> add(Cx<T> a, Cx<T> b) { return {a.re + b.re, a.im + b.im}; }
template <class T> LG_FFT_INLINE Cx<T> sub(Cx<T> a, Cx<T> b) { return {a.re - b.re, a.im - b.im}; }
template <class T> LG_FFT_INLINE Cx<T> mul(Cx<T> a, Cx<T> w) {
  return {a.re * w.re - a.im * w.im, a.re * w.im + a.im * w.re};
}

// ---------------------------------------------------------------------------------------------
// Butterflies: y = DFT_p(x), forward (W_p = exp(-2 pi i / p)).

template <class T> LG_FFT_INLINE void butterfly2(const Cx<T> *x, Cx<T> *y) {
  y[0] = add(x[0], x[1]);
  y[1] = sub(x[0], x[1]);
}

template <class T> LG_FFT_INLINE void butterfly4(const Cx<T> *x, Cx<T> *y) {
  const Cx<T> a = add(x[0], x[2]), b = sub(x[0], x[2]);
  const Cx<T> c = add(x[1], x[3]), d = sub(x[1], x[3]);
  y[0] = add(a, c);
  y[2] = sub(a, c);
  y[1] = {b.re + d.im, b.im - d.re}; // b - i d
  y[3] = {b.re - d.im, b.im + d.re}; // b + i d
}

// Odd p (P the compile-time p, or 0 for a p known at run time): the inputs m and p - m are
// paired, y_j = A_j - i B_j and y_(p-j) = A_j + i B_j with A_j = x_0 + sum cos(2 pi j m / p)
// (x_m + x_(p-m)) and B_j = sum sin(2 pi j m / p) (x_m - x_(p-m)).
template <int P, class T>
LG_FFT_INLINE void butterfly_odd(int p_run, const Cx<T> *x, Cx<T> *y, const double *cos_t,
                                 const double *sin_t) {
  constexpr int half_max = (P ? P : max_radix) / 2 + 1;
  const int p = P ? P : p_run;
  if (p < 3 || p > (P ? P : max_radix) || p % 2 == 0)
    __builtin_unreachable();
  const int h = (p - 1) / 2;
  Cx<T> s[half_max], d[half_max];
  Cx<T> y0 = x[0];
#pragma GCC unroll 16
  for (int m = 1; m <= h; ++m) {
    s[m] = add(x[m], x[p - m]);
    d[m] = sub(x[m], x[p - m]);
    y0 = add(y0, s[m]);
  }
  y[0] = y0;
#pragma GCC unroll 16
  for (int j = 1; j <= h; ++j) {
    const double *cj = cos_t + (j - 1) * h, *sj = sin_t + (j - 1) * h;
    T c = bcast<T>(cj[0]), sn = bcast<T>(sj[0]);
    Cx<T> a = {x[0].re + c * s[1].re, x[0].im + c * s[1].im};
    Cx<T> b = {sn * d[1].re, sn * d[1].im};
#pragma GCC unroll 16
    for (int m = 2; m <= h; ++m) {
      c = bcast<T>(cj[m - 1]);
      sn = bcast<T>(sj[m - 1]);
      a = {a.re + c * s[m].re, a.im + c * s[m].im};
      b = {b.re + sn * d[m].re, b.im + sn * d[m].im};
    }
    y[j] = {a.re + b.im, a.im - b.re};
    y[p - j] = {a.re - b.im, a.im + b.re};
  }
}

template <int P, class T>
LG_FFT_INLINE void butterfly(int p, const Cx<T> *x, Cx<T> *y, const double *cos_t,
                             const double *sin_t) {
  if constexpr (P == 2)
    butterfly2(x, y);
  else if constexpr (P == 4)
    butterfly4(x, y);
  else
    butterfly_odd<P>(p, x, y, cos_t, sin_t);
}

// ---------------------------------------------------------------------------------------------
// Passes of the complex transform (see Pass)

// The twiddles of a pass: none (ido == 1), a row for each output, or one row whose powers give
// the others (long passes: W^(j i) = (W^i)^j, formed in the order j = 2, 3, ..).
enum Twiddles { no_twiddles, twiddle_rows, twiddle_powers };

// Point i of transform k, T lanes along i (consecutive points of one transform).
template <int P, int TW, class T>
LG_FFT_INLINE void pass_point(const Pass &a, int p_run, size k, size i, const double *xr,
                              const double *xi, double *yr, double *yi) {
  constexpr int n_max = P ? P : max_radix;
  const int p = P ? P : p_run;
  if (p < 2 || p > n_max)
    __builtin_unreachable();
  const size ido = a.ido, in0 = i + ido * (size)p * k, out0 = i + ido * k, step = ido * a.l1;
  Cx<T> x[n_max], y[n_max];
#pragma GCC unroll 16
  for (int m = 0; m < p; ++m)
    x[m] = {load<T>(xr + in0 + ido * m), load<T>(xi + in0 + ido * m)};
  butterfly<P>(p, x, y, a.cos_t, a.sin_t);
  store(yr + out0, y[0].re);
  store(yi + out0, y[0].im);
  Cx<T> w1, wj;
  if constexpr (TW == twiddle_powers)
    wj = w1 = {load<T>(a.tw_re + i), load<T>(a.tw_im + i)};
#pragma GCC unroll 16
  for (int j = 1; j < p; ++j) {
    Cx<T> v = y[j];
    if constexpr (TW == twiddle_rows) {
      const size t = (size)(j - 1) * a.tw_stride + i;
      v = mul(v, Cx<T>{load<T>(a.tw_re + t), load<T>(a.tw_im + t)});
    } else if constexpr (TW == twiddle_powers) {
      if (j > 1)
        wj = mul(wj, w1);
      v = mul(v, wj);
    }
    store(yr + out0 + step * j, v.re);
    store(yi + out0 + step * j, v.im);
  }
}

// Point i of transforms k .. k + W - 1, lanes along k: for passes whose transforms are shorter
// than a vector.
template <int P, int TW>
LG_FFT_INLINE void pass_point_across(const Pass &a, int p_run, size k, size i, const double *xr,
                                     const double *xi, double *yr, double *yi) {
  constexpr int n_max = P ? P : max_radix;
  const int p = P ? P : p_run;
  if (p < 2 || p > n_max)
    __builtin_unreachable();
  const size ido = a.ido, in0 = i + ido * (size)p * k, out0 = i + ido * k, step = ido * a.l1;
  const size in_lane = ido * (size)p;
  Cx<V> x[n_max], y[n_max];
  if constexpr (TW == no_twiddles && (P == 2 || P == 4)) { // ido == 1: consecutive points
    V re[P], im[P];
    transposed<P>(xr + in0, re);
    transposed<P>(xi + in0, im);
    for (int m = 0; m < P; ++m)
      x[m] = {re[m], im[m]};
  } else {
#pragma GCC unroll 16
    for (int m = 0; m < p; ++m)
      x[m] = {gather(xr + in0 + ido * m, in_lane), gather(xi + in0 + ido * m, in_lane)};
  }
  butterfly<P>(p, x, y, a.cos_t, a.sin_t);
#pragma GCC unroll 16
  for (int j = 0; j < p; ++j) {
    Cx<V> v = y[j];
    if constexpr (TW == twiddle_rows) {
      if (j > 0) {
        const size t = (size)(j - 1) * a.tw_stride + i;
        v = mul(v, Cx<V>{bcast<V>(a.tw_re[t]), bcast<V>(a.tw_im[t])});
      }
      scatter(yr + out0 + step * j, ido, v.re);
      scatter(yi + out0 + step * j, ido, v.im);
    } else { // ido == 1: the lanes' outputs are consecutive
      store(yr + out0 + step * j, v.re);
      store(yi + out0 + step * j, v.im);
    }
  }
}

// Points i .. i + W - 1 of every transform, lanes along i: for passes of many short transforms
// (the twiddles of these points are loaded once for all of them).
template <int P, int TW>
LG_FFT_INLINE void pass_column(const Pass &a, int p_run, size i, const double *xr, const double *xi,
                               double *yr, double *yi) {
  constexpr int n_max = P ? P : max_radix;
  const int p = P ? P : p_run;
  if (p < 2 || p > n_max)
    __builtin_unreachable();
  const size ido = a.ido, l1 = a.l1, step = ido * l1, in_step = ido * (size)p;
  Cx<V> w[n_max];
  if constexpr (TW == twiddle_rows) {
#pragma GCC unroll 16
    for (int j = 1; j < p; ++j) {
      const size t = (size)(j - 1) * a.tw_stride + i;
      w[j] = {load<V>(a.tw_re + t), load<V>(a.tw_im + t)};
    }
  }
  const double *pr = xr + i, *pi = xi + i;
  double *qr = yr + i, *qi = yi + i;
  for (size k = 0; k < l1; ++k, pr += in_step, pi += in_step, qr += ido, qi += ido) {
    Cx<V> x[n_max], y[n_max];
#pragma GCC unroll 16
    for (int m = 0; m < p; ++m)
      x[m] = {load<V>(pr + ido * m), load<V>(pi + ido * m)};
    butterfly<P>(p, x, y, a.cos_t, a.sin_t);
    store(qr, y[0].re);
    store(qi, y[0].im);
#pragma GCC unroll 16
    for (int j = 1; j < p; ++j) {
      Cx<V> v = y[j];
      if constexpr (TW == twiddle_rows)
        v = mul(v, w[j]);
      store(qr + step * j, v.re);
      store(qi + step * j, v.im);
    }
  }
}

// Transforms this short or shorter run as columns (pass_column).
constexpr size column_ido = 32;

template <int P, int TW>
void run_pass_with(const Pass &arg, const double *xr, const double *xi, double *yr, double *yi) {
  const Pass a = arg; // a copy: the stores cannot change it, so its fields stay in registers
  const int p = P ? P : a.p;
  const size l1 = a.l1, ido = a.ido;
  if constexpr (TW != twiddle_powers) { // (passes with powers are long: ido >= 2048)
    if (ido >= (size)W && ido <= column_ido && ido % W == 0) {
      for (size i = 0; i < ido; i += W)
        pass_column<P, TW>(a, p, i, xr, xi, yr, yi);
      return;
    }
    if (ido < (size)W) {
      size k = 0;
      for (; k + W <= l1; k += W)
        for (size i = 0; i < ido; ++i)
          pass_point_across<P, TW>(a, p, k, i, xr, xi, yr, yi);
      for (; k < l1; ++k)
        for (size i = 0; i < ido; ++i)
          pass_point<P, TW, double>(a, p, k, i, xr, xi, yr, yi);
      return;
    }
  }
  for (size k = 0; k < l1; ++k) {
    size i = 0;
    for (; i + W <= ido; i += W)
      pass_point<P, TW, V>(a, p, k, i, xr, xi, yr, yi);
    for (; i < ido; ++i)
      pass_point<P, TW, double>(a, p, k, i, xr, xi, yr, yi);
  }
}

template <int P>
void run_pass(const Pass &a, const double *xr, const double *xi, double *yr, double *yi) {
  if (!a.tw_re)
    return run_pass_with<P, no_twiddles>(a, xr, xi, yr, yi);
  if constexpr (P != 0 && P <= powers_most) { // only these radices' plans keep powers
    if (!a.tw_stride)
      return run_pass_with<P, twiddle_powers>(a, xr, xi, yr, yi);
  }
  run_pass_with<P, twiddle_rows>(a, xr, xi, yr, yi);
}

void pass(const Pass &a, const double *xr, const double *xi, double *yr, double *yi) {
  switch (a.p) {
  case 2:
    return run_pass<2>(a, xr, xi, yr, yi);
  case 3:
    return run_pass<3>(a, xr, xi, yr, yi);
  case 4:
    return run_pass<4>(a, xr, xi, yr, yi);
  case 5:
    return run_pass<5>(a, xr, xi, yr, yi);
  case 7:
    return run_pass<7>(a, xr, xi, yr, yi);
  case 11:
    return run_pass<11>(a, xr, xi, yr, yi);
  case 13:
    return run_pass<13>(a, xr, xi, yr, yi);
  default:
    return run_pass<0>(a, xr, xi, yr, yi);
  }
}

// ---------------------------------------------------------------------------------------------
// Last step of an odd real transform (see HalfPass)

template <int P, class T>
LG_FFT_INLINE void half_point(const HalfPass &a, int p_run, size k, const double *yr,
                              const double *yi, double *fr, double *fi) {
  constexpr int n_max = P ? P : max_radix;
  const int p = P ? P : p_run;
  if (p < 2 || p > n_max)
    __builtin_unreachable();
  const size st = a.stride;
  Cx<T> x[n_max], y[n_max];
  x[0] = {load<T>(yr + k), load<T>(yi + k)};
#pragma GCC unroll 16
  for (int r = 1; r < p; ++r) {
    const size t = (size)(r - 1) * st + k;
    x[r] = mul(Cx<T>{load<T>(yr + st * r + k), load<T>(yi + st * r + k)},
               Cx<T>{load<T>(a.tw_re + t), load<T>(a.tw_im + t)});
  }
  butterfly<P>(p, x, y, a.cos_t, a.sin_t);
#pragma GCC unroll 16
  for (int q = 0; q < p; ++q) {
    store(fr + st * q + k, y[q].re);
    store(fi + st * q + k, y[q].im);
  }
}

template <int P>
void run_half_pass(const HalfPass &arg, const double *yr, const double *yi, double *fr,
                   double *fi) {
  const HalfPass a = arg;
  const int p = P ? P : a.p;
  size k = 0;
  for (; k + W <= a.count; k += W)
    half_point<P, V>(a, p, k, yr, yi, fr, fi);
  for (; k < a.count; ++k)
    half_point<P, double>(a, p, k, yr, yi, fr, fi);
}

void half_pass(const HalfPass &a, const double *yr, const double *yi, double *fr, double *fi) {
  switch (a.p) {
  case 3:
    return run_half_pass<3>(a, yr, yi, fr, fi);
  case 5:
    return run_half_pass<5>(a, yr, yi, fr, fi);
  case 7:
    return run_half_pass<7>(a, yr, yi, fr, fi);
  default:
    return run_half_pass<0>(a, yr, yi, fr, fi);
  }
}

// ---------------------------------------------------------------------------------------------
// Even real length from the half-length complex transform

// Bins k and m - k from Z[k], Z[m - k] and w = W_2m^k: with E = (Z[k] + conj Z[m-k]) / 2 and
// O = (Z[k] - conj Z[m-k]) / 2i, X[k] = E + w O and X[m - k] = conj(E - w O).
template <class T> LG_FFT_INLINE void split_pair(Cx<T> a, Cx<T> b, Cx<T> w, Cx<T> &xk, Cx<T> &xmk) {
  const T half = bcast<T>(0.5);
  const Cx<T> e = {(a.re + b.re) * half, (a.im - b.im) * half};
  const Cx<T> o = {(a.im + b.im) * half, (b.re - a.re) * half};
  const Cx<T> t = mul(o, w);
  xk = add(e, t);
  xmk = {e.re - t.re, t.im - e.im};
}

void split_real(size m, size from, size to, const double *zr, const double *zi, const double *wr,
                const double *wi, double *out) {
  if (from == 0) {
    out[0] = zr[0] + zi[0];
    out[1] = 0.0;
    out[2 * m] = zr[0] - zi[0];
    out[2 * m + 1] = 0.0;
  }
  const size last = to - 1 < m / 2 ? to - 1 : m / 2; // k = m / 2 meets itself for even m
  wr -= from; // the twiddles are those of k = from, from + 1, ..
  wi -= from;
  size k = from ? from : 1;
  for (; k + W - 1 <= last; k += W) {
    const size j = m - k - (W - 1); // the mirrored bins m - k - W + 1 .. m - k
    const Cx<V> a = {load<V>(zr + k), load<V>(zi + k)};
    const Cx<V> b = {reversed(load<V>(zr + j)), reversed(load<V>(zi + j))};
    Cx<V> xk, xmk;
    split_pair(a, b, Cx<V>{load<V>(wr + k), load<V>(wi + k)}, xk, xmk);
    interleave(out + 2 * k, xk.re, xk.im);
    interleave(out + 2 * j, reversed(xmk.re), reversed(xmk.im));
  }
  for (; k <= last; ++k) {
    Cx<double> xk, xmk;
    split_pair(Cx<double>{zr[k], zi[k]}, Cx<double>{zr[m - k], zi[m - k]}, Cx<double>{wr[k], wi[k]},
               xk, xmk);
    out[2 * k] = xk.re;
    out[2 * k + 1] = xk.im;
    out[2 * (m - k)] = xmk.re;
    out[2 * (m - k) + 1] = xmk.im;
  }
}

// The even and odd samples: zr[j] = x[2j], zi[j] = x[2j + 1] for j < m.
void deinterleave(size m, const double *x, double *zr, double *zi) {
  size j = 0;
  for (; j + W <= m; j += W) {
    V v[2];
    transposed<2>(x + 2 * j, v);
    store(zr + j, v[0]);
    store(zi + j, v[1]);
  }
  for (; j < m; ++j) {
    zr[j] = x[2 * j];
    zi[j] = x[2 * j + 1];
  }
}

// ---------------------------------------------------------------------------------------------
// Bluestein's pointwise steps

// Calls f(j, w_j) for j in [from, to), to <= w.n, lanes along j: the stored first half up to
// n / 2, its mirror image times the sign above (the sign is 1 or -1, so the product is exact).
template <class F> LG_FFT_INLINE void for_chirp(const ChirpView &w, size from, size to, F f) {
  const size n = w.n, direct = to < n / 2 + 1 ? to : n / 2 + 1;
  size j = from;
  for (; j + W <= direct; j += W)
    f(j, Cx<V>{load<V>(w.re + j), load<V>(w.im + j)});
  for (; j < direct; ++j)
    f(j, Cx<double>{w.re[j], w.im[j]});
  const V s = bcast<V>(w.sign);
  for (; j + W <= to; j += W) {
    const size r = n - j - (W - 1); // the mirrored points n - j - W + 1 .. n - j
    f(j, Cx<V>{reversed(load<V>(w.re + r)) * s, reversed(load<V>(w.im + r)) * s});
  }
  for (; j < to; ++j)
    f(j, Cx<double>{w.re[n - j] * w.sign, w.im[n - j] * w.sign});
}

void zero(double *p, size from, size to) {
  for (size j = from; j < to; ++j)
    p[j] = 0.0;
}

void chirp_real(const ChirpView &w, size m, const double *x, double *ar, double *ai) {
  for_chirp(w, 0, w.n, [&](size j, auto c) {
    using T = decltype(c.re);
    const T v = load<T>(x + j);
    store(ar + j, v * c.re);
    store(ai + j, v * c.im);
  });
  zero(ar, w.n, m);
  zero(ai, w.n, m);
}

void chirp_complex(const ChirpView &w, size m, const double *xr, const double *xi, double *ar,
                   double *ai) {
  for_chirp(w, 0, w.n, [&](size j, auto c) {
    using T = decltype(c.re);
    const Cx<T> v = mul(Cx<T>{load<T>(xr + j), load<T>(xi + j)}, c);
    store(ar + j, v.re);
    store(ai + j, v.im);
  });
  zero(ar, w.n, m);
  zero(ai, w.n, m);
}

template <class T>
LG_FFT_INLINE void conj_product_at(size j, const double *ar, const double *ai, const double *br,
                                   const double *bi, double *pr, double *pi) {
  const Cx<T> v =
      mul(Cx<T>{load<T>(ar + j), load<T>(ai + j)}, Cx<T>{load<T>(br + j), load<T>(bi + j)});
  store(pr + j, v.re);
  store(pi + j, -v.im);
}

void conj_product(size m, const double *ar, const double *ai, const double *br, const double *bi,
                  double *pr, double *pi) {
  size j = 0;
  for (; j + W <= m; j += W)
    conj_product_at<V>(j, ar, ai, br, bi, pr, pi);
  for (; j < m; ++j)
    conj_product_at<double>(j, ar, ai, br, bi, pr, pi);
}

// w * conj(c)
template <class T>
LG_FFT_INLINE Cx<T> unchirp_at(size j, const double *cr, const double *ci, Cx<T> w) {
  const T c_re = load<T>(cr + j), c_im = load<T>(ci + j);
  return {w.re * c_re + w.im * c_im, w.im * c_re - w.re * c_im};
}

void unchirp(size k, const double *cr, const double *ci, const ChirpView &w, double *yr,
             double *yi) {
  for_chirp(w, 0, k, [&](size j, auto c) {
    const auto v = unchirp_at(j, cr, ci, c);
    store(yr + j, v.re);
    store(yi + j, v.im);
  });
}

LG_FFT_INLINE void store_interleaved(double *p, Cx<V> v) { interleave(p, v.re, v.im); }
LG_FFT_INLINE void store_interleaved(double *p, Cx<double> v) {
  p[0] = v.re;
  p[1] = v.im;
}

void unchirp_interleaved(size k, const double *cr, const double *ci, const ChirpView &w,
                         double *out) {
  for_chirp(w, 0, k,
            [&](size j, auto c) { store_interleaved(out + 2 * j, unchirp_at(j, cr, ci, c)); });
}

} // namespace lg::num::fft_engine::LG_FFT_ISA

#undef LG_FFT_INLINE
