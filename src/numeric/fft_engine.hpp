// Internals of the FFT engine behind fft.hpp: the kernels that every plan runs, compiled once
// for the baseline instruction set and once for AVX2 (chosen at load by what the processor
// has). Both builds evaluate the same expressions in the same order, lane by lane, without
// fused multiply-add, so a transform gives the same bits on every machine.
//
// Complex data are held split: one array of real parts and one of imaginary parts.
#pragma once

#include <complex>
#include <cstddef>
#include <string>

namespace lg::num::fft_engine {

// Largest odd prime factor done as a pass of its own; larger primes go through Bluestein.
constexpr int max_radix = 127;

// Largest radix whose long passes keep one row of twiddles and form the others as its powers
// (the kernels have that form for the radices 2, 3, 4, 5 and 7 only).
constexpr int powers_most = 7;

// Doubles left between arrays that a pass reads or writes together (and added to twiddle
// rows): arrays whose starts differ by a multiple of 4 KB compete for the same cache sets, which
// lengths with a large power of two would otherwise make them do. 24 doubles (three cache lines)
// give distinct offsets to the first twenty arrays of a block.
constexpr std::size_t stagger = 24;

// One pass of the self-sorting (Stockham) decimation-in-frequency transform. The input holds
// l1 transforms of ido * p points each, one after the other. For each transform k and each
// i < ido the pass takes the p points i + ido * m (m < p), forms their length-p DFT y_j and
// writes y_j * W^(j * i) (W the first root of unity of the transform's length ido * p) to point
// i of transform k + l1 * j of the output, which so holds l1 * p transforms of ido points.
struct Pass {
  std::size_t l1 = 1, ido = 1;
  int p = 1;
  // Rows j = 1 .. p - 1 of ido twiddles each (row j at (j - 1) * tw_stride); or, for a long
  // pass of a small radix, tw_stride 0 and row 1 alone, whose powers give the others; null when
  // ido == 1.
  const double *tw_re = nullptr, *tw_im = nullptr;
  std::size_t tw_stride = 0;
  // Odd p: cos and sin of 2 pi (j * m mod p) / p for j, m = 1 .. (p - 1) / 2, row by row.
  const double *cos_t = nullptr, *sin_t = nullptr;
};

// The last step of a real transform of odd length n = p * m: the p half spectra Y_r (bins
// 0 .. count - 1, count = (m + 1) / 2, row r at r * stride) are twiddled by W_n^(r * k) and
// combined by length-p DFTs into F_q (row q at q * stride), F_q[k] = X[k + q * m].
struct HalfPass {
  int p = 1;
  std::size_t count = 0, stride = 0;
  const double *tw_re = nullptr, *tw_im = nullptr; // rows r = 1 .. p - 1, stride apart
  const double *cos_t = nullptr, *sin_t = nullptr; // as in Pass
};

// Bluestein's chirp w_j = exp(-i pi j^2 / n), j < n, from its first half: w_j for j <= n / 2 is
// (re[j], im[j]), and w_(n-j) = sign w_j with sign = (-1)^n.
struct ChirpView {
  const double *re = nullptr, *im = nullptr;
  std::size_t n = 0;
  double sign = 1.0;
};

struct Kernels {
  const char *name;
  // One pass: x (input) to y (output), both l1 * ido * p points.
  void (*pass)(const Pass &, const double *xr, const double *xi, double *yr, double *yi);
  void (*half_pass)(const HalfPass &, const double *yr, const double *yi, double *fr, double *fi);
  // Even real length 2m: the sample pairs as complex values (zr[j] = x[2j], zi[j] = x[2j + 1]);
  // the bins from their complex transform Z: out[k] and out[m - k] (interleaved) for k in
  // [from, to) and k <= m / 2, from Z[k], Z[m - k] and w[k - from] = W_2m^k (and bins 0 and m
  // when from is 0).
  void (*deinterleave)(std::size_t m, const double *x, double *zr, double *zi);
  void (*split_real)(std::size_t m, std::size_t from, std::size_t to, const double *zr,
                     const double *zi, const double *wr, const double *wi, double *out);
  // Bluestein's steps: a = x * w over w.n points, zero up to m; p = conj(a * b) over m points;
  // y = w * conj(c) over k <= w.n points (split or interleaved output).
  void (*chirp_real)(const ChirpView &w, std::size_t m, const double *x, double *ar, double *ai);
  void (*chirp_complex)(const ChirpView &w, std::size_t m, const double *xr, const double *xi,
                        double *ar, double *ai);
  void (*conj_product)(std::size_t m, const double *ar, const double *ai, const double *br,
                       const double *bi, double *pr, double *pi);
  void (*unchirp)(std::size_t k, const double *cr, const double *ci, const ChirpView &w, double *yr,
                  double *yi);
  void (*unchirp_interleaved)(std::size_t k, const double *cr, const double *ci, const ChirpView &w,
                              double *out);
};

extern const Kernels baseline_kernels;
// Null where the processor lacks AVX2 (or the build is not for x86-64).
const Kernels *avx2_kernels();
// The kernels that the transforms use: AVX2 where the processor has it.
const Kernels &active_kernels();

// numpy.fft.rfft(in) into out[0 .. n/2] with the given kernels (rfft_aligned uses the active
// ones); for tests that compare the builds. The plans used are made by the same kernels (and kept
// apart from the other kernels' plans), Bluestein's transformed kernel included.
void rfft_with(const Kernels &k, const double *in, std::complex<double> *out, std::size_t n);

// How the real transform of n samples is done (for tests and benchmarks).
std::string real_plan_description(std::size_t n);

// exp(-2 pi i e / n) for e = 0 .. n - 1, as the plans' twiddles are made (for tests).
void roots_of_unity(std::size_t n, double *re, double *im);

// What the plan cache keeps: the bytes its plans hold (sub-plans included) and how many plans it
// keeps; and its bounds (for tests and benchmarks).
struct PlansKept {
  std::size_t bytes = 0, plans = 0;
};
PlansKept plans_kept();
// Bytes of the working storage this thread keeps for short transforms.
std::size_t thread_storage_bytes();
extern const std::size_t plan_cache_bytes, plan_cache_plans;

} // namespace lg::num::fft_engine
