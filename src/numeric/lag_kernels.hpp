// The inner loops of the lagged least squares (lagged_lstsq.cpp): dot products of a few lags of
// one series against a few others, and the residual of the lagged rows. Written once over a
// vector of four doubles and compiled by lagged_lstsq.cpp in a namespace of its own
// (LG_LAG_ISA): for the baseline, where the vector is a pair of two-double vectors, and for AVX,
// where it is one register. Every value is formed by the same operations in the same order in
// both (no fused multiply-add), so the two give the same bits.
//
// LG_LAG_WIDE: 1 for the one-register vector. LG_LAG_GROUP: running dot products formed together
// (lags times series), as many as the registers hold. LG_LAG_ROWS: rows of the residual formed
// together.
//
// Include only from lagged_lstsq.cpp, once per instruction set.
#if !defined(LG_LAG_ISA) || !defined(LG_LAG_WIDE) || !defined(LG_LAG_GROUP) || !defined(LG_LAG_ROWS)
#error                                                                                             \
    "define LG_LAG_ISA, LG_LAG_WIDE, LG_LAG_GROUP and LG_LAG_ROWS before including lag_kernels.hpp"
#endif

#define LG_LAG_INLINE inline __attribute__((always_inline))
// The loops over the few lags and series are unrolled whole, so that every running sum stays in
// a register.
#define LG_LAG_UNROLL _Pragma("GCC unroll 16")

namespace lg::num::LG_LAG_ISA {

#if LG_LAG_WIDE
// Four doubles in one register.
typedef double v4 __attribute__((vector_size(4 * sizeof(double))));
LG_LAG_INLINE v4 splat4(double x) { return v4{x, x, x, x}; }
#else
// Four doubles as two vectors of two (a vector of four would be passed differently between
// functions without AVX, which the compiler warns of).
typedef double v2 __attribute__((vector_size(2 * sizeof(double))));
struct v4 {
  v2 lo, hi;
  double operator[](int k) const { return k < 2 ? lo[k] : hi[k - 2]; }
};
LG_LAG_INLINE v4 operator*(v4 a, v4 b) { return {a.lo * b.lo, a.hi * b.hi}; }
LG_LAG_INLINE v4 &operator+=(v4 &a, v4 b) {
  a.lo += b.lo;
  a.hi += b.hi;
  return a;
}
LG_LAG_INLINE v4 &operator-=(v4 &a, v4 b) {
  a.lo -= b.lo;
  a.hi -= b.hi;
  return a;
}
LG_LAG_INLINE v4 splat4(double x) { return {v2{x, x}, v2{x, x}}; }
#endif

LG_LAG_INLINE v4 load4(const double *p) {
  v4 v;
  __builtin_memcpy(&v, p, sizeof v);
  return v;
}
LG_LAG_INLINE void store4(double *p, v4 v) { __builtin_memcpy(p, &v, sizeof v); }

// Sums of products in the order in which Eigen forms a.dot(b) of two vectors with its two-value
// packets: two running packet sums, over packets 0, 2, 4, ... and 1, 3, 5, ..., added together,
// then the packet left over when the number of whole packets is odd, then the two lanes added,
// then a last odd value. These sums were first formed by Eigen; here several are formed together
// over the same values, each in that order, so that the values are read once per group and the
// results keep their rounding bit for bit. A four-double vector holds both packet sums side by
// side: lanes 0 and 1 the first, 2 and 3 the second.
//
// out[l][t] = sum_i a(l)[i] * b[t][i] over i < n, where a(l) = a0 - l: L consecutive lags of
// one series against T series.
template <int L, int T>
void lag_dots(const double *a0, const double *const (&b)[T], std::int64_t n, double (&out)[L][T]) {
  if (n < 4) { // one packet at most, and a last odd value
    LG_LAG_UNROLL
    for (int l = 0; l < L; ++l)
      LG_LAG_UNROLL
    for (int t = 0; t < T; ++t) {
      const double *a = a0 - l, *bt = b[t];
      double r = n >= 2 ? a[0] * bt[0] + a[1] * bt[1] : 0.0;
      if (n % 2)
        r = n == 1 ? a[0] * bt[0] : r + a[2] * bt[2];
      out[l][t] = r;
    }
    return;
  }
  const std::int64_t whole2 = n / 4 * 4, whole = n / 2 * 2;
  v4 p[L][T];
  LG_LAG_UNROLL
  for (int l = 0; l < L; ++l)
    LG_LAG_UNROLL
  for (int t = 0; t < T; ++t)
    p[l][t] = load4(a0 - l) * load4(b[t]);
  for (std::int64_t i = 4; i < whole2; i += 4) {
    v4 bi[T];
    LG_LAG_UNROLL
    for (int t = 0; t < T; ++t)
      bi[t] = load4(b[t] + i);
    LG_LAG_UNROLL
    for (int l = 0; l < L; ++l) {
      const v4 ai = load4(a0 - l + i);
      LG_LAG_UNROLL
      for (int t = 0; t < T; ++t)
        p[l][t] += ai * bi[t];
    }
  }
  LG_LAG_UNROLL
  for (int l = 0; l < L; ++l)
    LG_LAG_UNROLL
  for (int t = 0; t < T; ++t) {
    const v4 s = p[l][t];
    double s0 = s[0] + s[2], s1 = s[1] + s[3]; // the two packet sums added
    if (whole > whole2) {
      s0 += a0[whole2 - l] * b[t][whole2];
      s1 += a0[whole2 + 1 - l] * b[t][whole2 + 1];
    }
    double r = s0 + s1;
    if (n > whole)
      r += a0[whole - l] * b[t][whole];
    out[l][t] = r;
  }
}

// acc[t][j] += sum_i u(m0 - j + i) * b[t](i) for every lag j < nb and target t, i < len: the lags
// in groups whose running sums fit the registers, then the last few one by one.
template <int T>
void add_lag_dots(const double *u, std::int64_t m0, const double *const (&b)[T], std::int64_t len,
                  std::int64_t nb, double *const (&acc)[T]) {
  constexpr int G = LG_LAG_GROUP / T;
  std::int64_t j = 0;
  for (; j + G <= nb; j += G) {
    double out[G][T];
    lag_dots<G, T>(u + m0 - j, b, len, out);
    for (int l = 0; l < G; ++l)
      for (int t = 0; t < T; ++t)
        acc[t][j + l] += out[l][t];
  }
  for (; j < nb; ++j) {
    double out[1][T];
    lag_dots<1, T>(u + m0 - j, b, len, out);
    for (int t = 0; t < T; ++t)
      acc[t][j] += out[0][t];
  }
}

// r[i] = y(m0 + i) - x[0] u(m0 + i) - x[1] u(m0 + i - 1) - ..., the taps subtracted one by one
// from the target, i < len: LG_LAG_ROWS rows at a time held in registers through all the taps,
// then four, then one by one.
template <int Vectors>
LG_LAG_INLINE void residual_rows(const double *u, const double *y, std::int64_t m0, std::int64_t i,
                                 const double *x, std::int64_t nb, double *r) {
  const double *yi = y + m0 + i;
  v4 acc[Vectors];
  LG_LAG_UNROLL
  for (int v = 0; v < Vectors; ++v)
    acc[v] = load4(yi + 4 * v);
  for (std::int64_t j = 0; j < nb; ++j) {
    const double *uj = u + m0 + i - j;
    const v4 xj = splat4(x[j]);
    LG_LAG_UNROLL
    for (int v = 0; v < Vectors; ++v)
      acc[v] -= xj * load4(uj + 4 * v);
  }
  LG_LAG_UNROLL
  for (int v = 0; v < Vectors; ++v)
    store4(r + i + 4 * v, acc[v]);
}

void lag_residual(const double *u, const double *y, std::int64_t m0, std::int64_t len,
                  const double *x, std::int64_t nb, double *r) {
  std::int64_t i = 0;
  for (; i + LG_LAG_ROWS <= len; i += LG_LAG_ROWS)
    residual_rows<LG_LAG_ROWS / 4>(u, y, m0, i, x, nb, r);
  for (; i + 4 <= len; i += 4)
    residual_rows<1>(u, y, m0, i, x, nb, r);
  for (; i < len; ++i) {
    double v = y[m0 + i];
    for (std::int64_t j = 0; j < nb; ++j)
      v -= x[j] * u[m0 + i - j];
    r[i] = v;
  }
}

void add_lag_dots1(const double *u, std::int64_t m0, const double *const (&b)[1], std::int64_t len,
                   std::int64_t nb, double *const (&acc)[1]) {
  add_lag_dots<1>(u, m0, b, len, nb, acc);
}
void add_lag_dots2(const double *u, std::int64_t m0, const double *const (&b)[2], std::int64_t len,
                   std::int64_t nb, double *const (&acc)[2]) {
  add_lag_dots<2>(u, m0, b, len, nb, acc);
}
double dot(const double *a, const double *b, std::int64_t n) {
  const double *const bs[1] = {b};
  double out[1][1];
  lag_dots<1, 1>(a, bs, n, out);
  return out[0][0];
}

} // namespace lg::num::LG_LAG_ISA

#undef LG_LAG_UNROLL
#undef LG_LAG_INLINE
