// The real FFT of fft.hpp: plans, the choice among them, the plan cache.
//
// A real transform of even length goes through the complex transform of half the length; an odd
// length is split by a prime factor p into p real transforms of n / p points, taken in pairs
// through complex transforms, and joined by butterflies of p points (by complex transforms of p
// points where p is too large for a butterfly). A complex transform whose prime factors are small
// is a sequence of self-sorting passes (fft_kernels.hpp); one large prime factor is done by
// Bluestein's convolution after the passes of the small ones; a length with more, by Bluestein's
// convolution on a smooth length. Each plan is chosen by an estimate of the cost of these ways.
// A plan is made in O(n): its twiddles come from two short tables of roots of unity, and
// Bluestein's kernel is transformed once and kept.
#include "numeric/fft.hpp"

#include "numeric/ddouble.hpp"
#include "numeric/fft_engine.hpp"
#include "numeric/fork_safe.hpp"
#include "numeric/pool.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <limits>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lg::num {

namespace fft_engine {

namespace {

using std::size_t;
using std::uint64_t;

// =============================================================================================
// Roots of unity

// sin and cos of t, |t| <= pi / 4, in double-double, from their series (the coefficients
// (-1)^k / (2k + 1)! and (-1)^k / (2k)! in double-double, fourteen terms each): every machine
// gives the same bits, where the C library's sine may round otherwise in another of its
// variants.
void dd_sincos(DD t, DD &s, DD &c) {
  static constexpr DD sin_c[14] = {
      {0x1.0000000000000p+0, 0x0.0p+0},
      {-0x1.5555555555555p-3, -0x1.5555555555555p-57},
      {0x1.1111111111111p-7, 0x1.1111111111111p-63},
      {-0x1.a01a01a01a01ap-13, -0x1.a01a01a01a01ap-73},
      {0x1.71de3a556c734p-19, -0x1.c154f8ddc6c00p-73},
      {-0x1.ae64567f544e4p-26, 0x1.c062e06d1f209p-80},
      {0x1.6124613a86d09p-33, 0x1.f28e0cc748ebep-87},
      {-0x1.ae7f3e733b81fp-41, -0x1.1d8656b0ee8cbp-97},
      {0x1.952c77030ad4ap-49, 0x1.ac981465ddc6cp-103},
      {-0x1.2f49b46814157p-57, -0x1.2650f61dbdcb4p-112},
      {0x1.71b8ef6dcf572p-66, -0x1.d043ae40c4647p-120},
      {-0x1.761b41316381ap-75, 0x1.3423c7d91404fp-130},
      {0x1.3f3ccdd165fa9p-84, -0x1.58ddadf344487p-139},
      {-0x1.d1ab1c2dccea3p-94, -0x1.054d0c78aea14p-149},
  };
  static constexpr DD cos_c[14] = {
      {0x1.0000000000000p+0, 0x0.0p+0},
      {-0x1.0000000000000p-1, 0x0.0p+0},
      {0x1.5555555555555p-5, 0x1.5555555555555p-59},
      {-0x1.6c16c16c16c17p-10, 0x1.f49f49f49f49fp-65},
      {0x1.a01a01a01a01ap-16, 0x1.a01a01a01a01ap-76},
      {-0x1.27e4fb7789f5cp-22, -0x1.cbbc05b4fa99ap-76},
      {0x1.1eed8eff8d898p-29, -0x1.2aec959e14c06p-83},
      {-0x1.93974a8c07c9dp-37, -0x1.05d6f8a2efd1fp-92},
      {0x1.ae7f3e733b81fp-45, 0x1.1d8656b0ee8cbp-101},
      {-0x1.6827863b97d97p-53, -0x1.eec01221a8b0bp-107},
      {0x1.e542ba4020225p-62, 0x1.ea72b4afe3c2fp-120},
      {-0x1.0ce396db7f853p-70, 0x1.aebcdbd20331cp-124},
      {0x1.f2cf01972f578p-80, -0x1.9ada5fcc1ab14p-135},
      {-0x1.88e85fc6a4e5ap-89, 0x1.71c37ebd16540p-143},
  };
  const DD y = dd_mul(t, t);
  DD ps = sin_c[13], pc = cos_c[13];
  for (int k = 12; k >= 0; --k) {
    ps = dd_add(dd_mul(ps, y), sin_c[k]);
    pc = dd_add(dd_mul(pc, y), cos_c[k]);
  }
  s = dd_mul(ps, t);
  c = pc;
}

// exp(-2 pi i e / n) = re + i im for one integer 0 <= e < n, in double-double: the circle's
// symmetries (exact) fold the angle into [0, pi / 4], where dd_sincos takes it.
void root_dd(uint64_t e, uint64_t n, DD &re, DD &im) {
  static constexpr DD quarter_pi = {0x1.921fb54442d18p-1, 0x1.1a62633145c07p-55};
  uint64_t u = 8 * e; // the angle in units of 2 pi / (8 n)
  bool neg_sin = false, neg_cos = false, swap = false;
  if (u >= 4 * n) { // [pi, 2 pi): sin(2 pi - a) = -sin a
    u = 8 * n - u;
    neg_sin = true;
  }
  if (u > 2 * n) { // (pi / 2, pi]: cos(pi - a) = -cos a
    u = 4 * n - u;
    neg_cos = true;
  }
  if (u > n) { // (pi / 4, pi / 2]: cos and sin of pi / 2 - a swap
    u = 2 * n - u;
    swap = true;
  }
  DD s, c; // of (pi / 4) (u / n)
  dd_sincos(dd_mul(quarter_pi, dd_div({(double)u, 0.0}, {(double)n, 0.0})), s, c);
  if (swap)
    std::swap(c, s);
  re = neg_cos ? dd_neg(c) : c;
  im = neg_sin ? s : dd_neg(s); // exp(-i a) = cos a - i sin a
}

// Doubles split by Veltkamp into halves of 26 bits, whose products are exact: the error of a
// product a b = p, exactly, without a fused multiply-add (which the baseline build would call the
// C library for).
struct Halves {
  double hi, lo;
  explicit Halves(double a) {
    const double t = 134217729.0 * a; // 2^27 + 1
    hi = t - (t - a);
    lo = a - hi;
  }
};
inline double product_error(double p, Halves a, Halves b) {
  return ((a.hi * b.hi - p) + a.hi * b.lo + a.lo * b.hi) + a.lo * b.lo;
}

// z w in double-double, for the powers of a root: the four products of the high parts are
// exact and so are their sums (two_sum); the products with the low parts and the sums of the
// errors are rounded, which leaves an error of a few 2^-104 in a result of modulus 1. w's high
// parts come split.
struct Step {
  DD re, im;
  Halves re_h, im_h;
  Step(DD r, DD i) : re(r), im(i), re_h(r.hi), im_h(i.hi) {}
};
void times(DD &zr, DD &zi, const Step &w) {
  const Halves ar(zr.hi), ai(zi.hi);
  const double rr = zr.hi * w.re.hi, ii = zi.hi * w.im.hi;
  const double ri = zr.hi * w.im.hi, ir = zi.hi * w.re.hi;
  const DD re = two_sum(rr, -ii), im = two_sum(ri, ir);
  const double re_lo =
      re.lo + ((product_error(rr, ar, w.re_h) - product_error(ii, ai, w.im_h)) +
               ((zr.hi * w.re.lo + zr.lo * w.re.hi) - (zi.hi * w.im.lo + zi.lo * w.im.hi)));
  const double im_lo =
      im.lo + ((product_error(ri, ar, w.im_h) + product_error(ir, ai, w.re_h)) +
               ((zr.hi * w.im.lo + zr.lo * w.im.hi) + (zi.hi * w.re.lo + zi.lo * w.re.hi)));
  zr = quick_two_sum(re.hi, re_lo);
  zi = quick_two_sum(im.hi, im_lo);
}

// Calls put(k, re, im) with w^k for k = 0 .. count - 1, and returns w^count: two chains of
// multiplications by w^2 (the even and the odd powers), which the processor runs side by side.
template <class Put> std::pair<DD, DD> powers(DD wr, DD wi, uint64_t count, Put put) {
  const Step w(wr, wi);
  DD sr = wr, si = wi;
  times(sr, si, w);
  const Step w2(sr, si);
  DD er = {1.0, 0.0}, ei = {0.0, 0.0}, or_ = wr, oi = wi;
  uint64_t k = 0;
  for (; k + 1 < count; k += 2) {
    put(k, er, ei);
    put(k + 1, or_, oi);
    times(er, ei, w2);
    times(or_, oi, w2);
  }
  if (k < count) {
    put(k, er, ei);
    return {or_, oi};
  }
  return {er, ei};
}

// exp(-2 pi i e / n) for integers 0 <= e < n, from two short tables: e = a B + b, the coarse root
// of a B times the fine root of b. The coarse roots are kept in double-double and the fine ones
// as cos - 1 and sin, which are small: a fine angle is at most 2 pi / 128 (B is about sqrt(n), or
// less for n below 2^16, whose coarse table then holds up to 256 roots). So the product's
// correction to the coarse root is small, and the one rounding that matters is the last: a root
// comes out within about 0.55 ulp of its exact value, the nearest double but for about one in
// two hundred. (Rounded twice, a coarse root and then the product, half of them were an ulp off.)
// That is what keeps a transform as close to the exact one as numpy's: a twiddle's error repeats
// in every transform it serves, and a length split by a prime adds those transforms up. Making
// the tables costs one sine and cosine and at most about 2 sqrt(n) + 256 multiplications in
// double-double.
class Roots {
public:
  explicit Roots(uint64_t n) {
    const unsigned width = (unsigned)std::bit_width(n);
    shift_ = std::min(width / 2, width > 8 ? width - 8 : 0u);
    mask_ = (uint64_t(1) << shift_) - 1;
    const uint64_t fine = mask_ + 1, coarse = (n >> shift_) + 1;
    coarse_.resize(4 * coarse);
    fine_.resize(2 * fine);
    // Powers of the first root in double-double (see times(): an error of a few 2^-104 a step,
    // far below an ulp of the result).
    DD wr, wi; // exp(-2 pi i / n)
    root_dd(1 % n, n, wr, wi);
    // cos - 1 and sin of b steps; cos - 1 is formed in double-double, so it does not cancel
    const auto [br, bi] = powers(wr, wi, fine, [&](uint64_t b, DD re, DD im) {
      fine_[2 * b] = dd_sub(re, {1.0, 0.0}).hi;
      fine_[2 * b + 1] = im.hi;
    });
    // the coarse table's step: exp(-2 pi i fine / n)
    powers(br, bi, coarse, [&](uint64_t a, DD re, DD im) {
      coarse_[4 * a] = re.hi;
      coarse_[4 * a + 1] = im.hi;
      coarse_[4 * a + 2] = re.lo;
      coarse_[4 * a + 3] = im.lo;
    });
  }

  // The tables' memory (a table of a long plan is a block of the pool, counted whole).
  size_t bytes() const {
    return pool_footprint(coarse_.data(), coarse_.capacity() * sizeof(double)) +
           pool_footprint(fine_.data(), fine_.capacity() * sizeof(double));
  }

  // c (1 + f) = c + (c_lo + c_hi f), rounded once at the end.
  void get(uint64_t e, double &re, double &im) const {
    const double *c = &coarse_[4 * (e >> shift_)], *f = &fine_[2 * (e & mask_)];
    re = c[0] + (c[2] + (c[0] * f[0] - c[1] * f[1]));
    im = c[1] + (c[3] + (c[1] * f[0] + c[0] * f[1]));
  }

private:
  unsigned shift_;
  uint64_t mask_;
  pooled_vector<double> coarse_; // hi re, hi im, lo re, lo im of each coarse root
  pooled_vector<double> fine_;   // cos - 1, sin of each fine root
};

// cos and sin of 2 pi (j m mod p) / p for j, m = 1 .. (p - 1) / 2, as the odd butterflies read
// them: cosines row by row, then sines.
std::vector<double> odd_constants(int p) {
  const int h = (p - 1) / 2;
  std::vector<double> t(2 * (size_t)h * h);
  Roots r((uint64_t)p);
  for (int j = 1; j <= h; ++j)
    for (int m = 1; m <= h; ++m) {
      double re, im;
      r.get((uint64_t)(j * m % p), re, im);
      t[(size_t)(j - 1) * h + (m - 1)] = re;
      t[(size_t)h * h + (size_t)(j - 1) * h + (m - 1)] = -im;
    }
  return t;
}

// =============================================================================================
// Working storage: a block per thread, kept between transforms up to a size, for the many short
// transforms; longer ones take theirs from the package's pool for the transform alone (the pool
// hands the same pages to the next long transform, of any module, rather than each module or
// thread keeping its own).

class Work {
public:
  explicit Work(size_t count) {
    if (count == 0)
      count = 1;
    Slot &s = slot();
    if (count <= keep_limit && !s.busy) {
      // Grown with room to spare: the next length is rarely the same.
      if (s.block.capacity() < count)
        s.block.reset(std::min(keep_limit, count + count / 4));
      s.busy = true;
      p_ = s.block.data();
      borrowed_ = true;
    } else {
      own_.reset(count);
      p_ = own_.data();
    }
  }
  ~Work() {
    if (borrowed_)
      slot().busy = false;
  }
  Work(const Work &) = delete;
  Work &operator=(const Work &) = delete;
  double *data() const { return p_; }
  static size_t kept_bytes() { return slot().block.bytes(); }

private:
  struct Slot {
    PoolArray<double> block;
    bool busy = false;
  };
  static Slot &slot() {
    thread_local Slot s;
    return s;
  }
  static constexpr size_t keep_limit = size_t(1) << 17; // 1 MB
  PoolArray<double> own_;
  double *p_ = nullptr;
  bool borrowed_ = false;
};

// An array of doubles on a cache-line boundary, left uninitialised (every user fills all of
// it), for a plan's tables. Its storage goes back to the pool with the plan, where the next
// plans find pages the process has touched before, not fresh ones (a fresh page costs a fault
// of several microseconds, about as long as transforming a thousand points).
class Doubles {
public:
  explicit Doubles(size_t count = 0) : size_(count) {
    if (count)
      block_.reset(count);
  }
  Doubles(Doubles &&o) noexcept = default;
  Doubles &operator=(Doubles &&o) noexcept = default;
  double *data() { return block_.data(); }
  const double *data() const { return block_.data(); }
  size_t size() const { return size_; }
  double &operator[](size_t j) { return block_.data()[j]; }
  // Memory held, as the pool handed it out.
  size_t bytes() const { return block_.bytes(); }

private:
  PoolArray<double> block_;
  size_t size_;
};

// Lengths of the arrays carved from one storage: whole cache lines, and with `stagger` doubles
// more where arrays are read or written together (see fft_engine.hpp).
constexpr size_t rounded(size_t count) { return (count + 7) / 8 * 8; }
constexpr size_t padded(size_t count) { return rounded(count) + stagger; }

// =============================================================================================
// Plans

struct Plan {
  virtual ~Plan() = default;
  size_t n = 0;
  size_t scratch = 0; // doubles of working storage a transform needs
  size_t bytes = 0;   // memory the plan's tables hold (its sub-plans' not counted)
  std::string what;
  std::vector<const Plan *> parts; // the sub-plans it holds (and keeps alive)

  // Everything the plan holds itself: its tables, the object and its bookkeeping.
  size_t own_bytes() const {
    return bytes + object_bytes + what.capacity() + parts.capacity() * sizeof(const Plan *);
  }
  static constexpr size_t object_bytes = 512; // the object, its control block (an upper bound)
};

// Forward complex DFT of n points, split storage; the input is left unchanged.
struct ComplexPlan : Plan {
  virtual void exec(const Kernels &k, const double *xr, const double *xi, double *yr, double *yi,
                    double *work) const = 0;
};

// numpy's rfft of n samples: n / 2 + 1 bins, interleaved real and imaginary parts.
struct RealPlan : Plan {
  virtual void exec(const Kernels &k, const double *x, double *out, double *work) const = 0;
};

// The plans for n points from the cache (made and kept when missing), for transforms by the
// kernels kn, which also do the transforms that a plan's making needs (Bluestein's kernel).
std::shared_ptr<const ComplexPlan> complex_plan(size_t n, const Kernels &kn);
std::shared_ptr<const RealPlan> real_plan(size_t n, const Kernels &kn);

// ---------------------------------------------------------------------------------------------
// Cost model: estimated time of each way to do a transform (in about the time of one radix-2
// pass over one point), so that a plan takes the cheapest.

struct Factors {
  std::vector<std::pair<size_t, int>> primes; // ascending, with multiplicity
  size_t largest() const { return primes.empty() ? 1 : primes.back().first; }
};

Factors factorize(size_t n) {
  Factors f;
  for (size_t p = 2; p * p <= n; p += (p == 2 ? 1 : 2)) {
    int e = 0;
    while (n % p == 0) {
      n /= p;
      ++e;
    }
    if (e)
      f.primes.emplace_back(p, e);
  }
  if (n > 1)
    f.primes.emplace_back(n, 1);
  return f;
}

// Per point, one pass of radix p (measured in the cache; a radix-2 pass is the unit, about 0.4
// ns a point on a current x86-64 core).
double pass_cost(int p) {
  switch (p) {
  case 2:
    return 1.0;
  case 3:
    return 1.45;
  case 4:
    return 1.55;
  case 5:
    return 2.2;
  case 7:
    return 2.7;
  case 11:
    return 4.8;
  case 13:
    return 6.0;
  default:
    return 1.0 + 0.33 * p;
  }
}
constexpr double call_cost = 100.0;     // a transform's fixed cost
constexpr double pass_call_cost = 25.0; // and each pass's
constexpr double pointwise_cost = 0.8;  // per point of a pointwise step (chirp, products)
constexpr double column_cost = 9.6;     // per point of a column transform's twiddles and copies

// The passes of a self-sorting transform: odd primes from the largest, then a 2 when the power
// of two is odd, then 4s (short transforms last, where vectors run across transforms). Calls
// pass(p) for each in that order; odd_primes ascending, with multiplicity.
template <class Pass>
void each_radix(int twos, std::span<const std::pair<size_t, int>> odd_primes, Pass pass) {
  for (auto it = odd_primes.rbegin(); it != odd_primes.rend(); ++it)
    for (int e = 0; e < it->second; ++e)
      pass((int)it->first);
  if (twos % 2)
    pass(2);
  for (int e = 0; e < twos / 2; ++e)
    pass(4);
}

std::vector<int> radices_of(int twos, std::span<const std::pair<size_t, int>> odd_primes) {
  std::vector<int> r;
  each_radix(twos, odd_primes, [&r](int p) { r.push_back(p); });
  return r;
}

// The passes for n points; empty when a prime factor is too large for a pass of its own (or n
// is 1).
std::vector<int> pass_radices(size_t n) {
  const Factors f = factorize(n);
  if (f.largest() > (size_t)max_radix)
    return {};
  int twos = 0;
  std::vector<std::pair<size_t, int>> odd;
  for (const auto &pe : f.primes) {
    if (pe.first == 2)
      twos = pe.second;
    else
      odd.push_back(pe);
  }
  return radices_of(twos, odd);
}

// What a pass of radix p over n points adds to a transform's cost.
double pass_step_cost(size_t n, int p) { return pass_call_cost + (double)n * pass_cost(p); }

double passes_cost(size_t n, const std::vector<int> &radices) {
  double c = call_cost;
  for (int p : radices)
    c += pass_step_cost(n, p);
  return c;
}

// The length of Bluestein's convolution for n inputs and k outputs: among the lengths of at
// least n + k - 1 (and below twice that) with prime factors 2, 3, 5 and 7 only and a factor 4,
// the cheapest. Each of the few hundred candidates is costed as passes_cost() costs its passes,
// without a list of them.
size_t bluestein_length(size_t n, size_t k) {
  const size_t lo = n + k - 1, hi = 2 * lo;
  size_t best = 0;
  double best_cost = std::numeric_limits<double>::infinity();
  int a = 2;
  for (size_t pa = 4; pa < hi; pa *= 2, ++a) {
    int b = 0;
    for (size_t pb = pa; pb < hi; pb *= 3, ++b) {
      int c = 0;
      for (size_t pc = pb; pc < hi; pc *= 5, ++c) {
        int d = 0;
        for (size_t pd = pc; pd < hi; pd *= 7, ++d) {
          if (pd < lo)
            continue;
          const std::pair<size_t, int> odd[3] = {{3, b}, {5, c}, {7, d}};
          double cost = call_cost;
          each_radix(a, odd, [&](int p) { cost += pass_step_cost(pd, p); });
          if (cost < best_cost || (cost == best_cost && pd < best)) {
            best = pd;
            best_cost = cost;
          }
        }
      }
    }
  }
  return best;
}

double bluestein_cost(size_t n, size_t k, size_t m) {
  return 2.0 * passes_cost(m, pass_radices(m)) + pointwise_cost * (double)(n + m + k);
}

enum class Way { copy, passes, bluestein, split, even, odd_split };

struct Choice {
  Way way = Way::copy;
  double cost = 0.0;
  size_t arg = 0; // Bluestein's length, the radix of an odd split or the large prime of a split
};

// n = r q with q its one prime factor too large for a pass and r > 1 made of small ones: the
// r factor's passes, then r transforms of q points; 0 when n is not so made.
size_t split_prime(size_t n) {
  const Factors f = factorize(n);
  const auto &[q, e] = f.primes.back();
  if (q <= (size_t)max_radix || e != 1 || q == n)
    return 0;
  for (size_t i = 0; i + 1 < f.primes.size(); ++i)
    if (f.primes[i].first > (size_t)max_radix)
      return 0;
  return q;
}

double complex_cost(size_t n);

Choice choose_complex(size_t n) {
  if (n <= 1)
    return {Way::copy, call_cost, 0};
  Choice best{Way::bluestein, 0.0, bluestein_length(n, n)};
  best.cost = bluestein_cost(n, n, best.arg);
  const std::vector<int> r = pass_radices(n);
  if (!r.empty()) {
    const double c = passes_cost(n, r);
    if (c <= best.cost)
      best = {Way::passes, c, 0};
  }
  if (const size_t q = split_prime(n)) {
    const double c = passes_cost(n, pass_radices(n / q)) - call_cost +
                     (double)(n / q) * complex_cost(q) + pointwise_cost * (double)n;
    if (c < best.cost)
      best = {Way::split, c, q};
  }
  return best;
}

double complex_cost(size_t n) { return choose_complex(n).cost; }

// n > 1 (one sample is a copy, and a split leaves at least two samples to a real transform).
Choice choose_real(size_t n, std::map<size_t, Choice> &memo) {
  if (auto it = memo.find(n); it != memo.end())
    return it->second;
  Choice best;
  if (n % 2 == 0) {
    // Always through the half-length complex transform: Bluestein's convolution of the real
    // samples, over at least 1.5 n points where the half-length transform's takes n - 1 when it
    // takes one at all, never came out cheaper (every even length up to 2^26 costed: the half
    // length by at least 5.5 units a point less, more as the length grows).
    best = {Way::even, complex_cost(n / 2) + 1.5 * pointwise_cost * (double)n, 0};
  } else {
    const size_t k = n / 2 + 1;
    best = {Way::bluestein, 0.0, bluestein_length(n, k)};
    best.cost = bluestein_cost(n, k, best.arg);
    // Split by an odd prime p of n: (p - 1) / 2 complex transforms of pairs of the n / p
    // subsequences, one real transform of the last, and the length-p butterflies (or, for a
    // p too large for them, a complex transform of p points for each of (m + 1) / 2 bins).
    // A length whose prime factors are all too large for a pass is split by one of them
    // whenever it is not a prime: the estimate counts the whole length's convolution as if
    // its arrays stayed in the cache, where they do not (on 225 such lengths of 72,000 to
    // 100,000 samples, the split took 0.6 of the time, never more than 0.92, and a third of
    // it for a length not seen before).
    const Factors f = factorize(n);
    const bool no_small = f.primes.front().first > (size_t)max_radix;
    for (const auto &[p, e] : f.primes) {
      const size_t m = n / p;
      if (p > (size_t)max_radix && m == 1)
        continue; // a prime length: Bluestein's convolution of the real samples
      double c = 3.0 * pointwise_cost * (double)n;
      if (p <= (size_t)max_radix) // the butterflies of a pass
        c += 0.5 * (double)n * (pass_cost((int)p) + 1.0);
      else // a complex transform of p points for each of (m + 1) / 2 columns
        c += (double)((m + 1) / 2) * (complex_cost(p) + column_cost * (double)p);
      if (m > 1)
        c += (double)((p - 1) / 2) * complex_cost(m) + choose_real(m, memo).cost;
      if (c < best.cost || (no_small && best.way == Way::bluestein))
        best = {Way::odd_split, c, p};
    }
  }
  memo[n] = best;
  return best;
}

// ---------------------------------------------------------------------------------------------
// The self-sorting mixed-radix transform

// Passes at least this long (and of radix powers_most at most) keep one row of twiddles, not
// p - 1.
constexpr size_t powers_from = 2048;

// Transforms longer than block_from run their first passes over the whole array and then the rest
// subtree by subtree: after the first passes the array holds L independent transforms of at most
// tail_most points each, one after the other, and each goes through the remaining passes in
// arrays of its own that stay in the core's cache, instead of every pass streaming the whole
// array through the shared cache. Subtree u's bin f is bin u + L f of the whole transform; the
// subtrees are done tail_group at a time, so that their bins fill whole cache lines together.
// Each point meets the same operations with the same twiddles either way; only the order in
// which points are done and where they wait between passes differ.
constexpr size_t block_from = 8192;
constexpr size_t tail_most = 2048;
constexpr size_t tail_group = 8;

struct PassPlan final : ComplexPlan {
  std::vector<Pass> passes;
  Doubles table; // twiddles of every pass, then the odd butterflies' constants
  // Blocked transforms only: the passes done over the whole array, the subtrees' count and
  // length, and the remaining passes as each subtree runs them (l1 divided by `subtrees`).
  size_t head = 0, subtrees = 0, sub_n = 0;
  std::vector<Pass> tail;
  size_t scratch_in = 0; // doubles of working storage exec_in needs

  PassPlan(size_t n_, const std::vector<int> &radices) {
    n = n_;
    what = "passes";
    // Offsets first: the pointers are set once the table has its final size.
    std::vector<size_t> tw_at;
    std::map<int, size_t> constants;
    size_t size = 0, l1 = 1;
    for (int p : radices) {
      Pass s;
      s.p = p;
      s.l1 = l1;
      s.ido = n / (l1 * (size_t)p);
      l1 *= (size_t)p;
      tw_at.push_back(size);
      if (s.ido >= powers_from && p <= powers_most) { // row 1 only: the table would be large
        size += 2 * padded(s.ido);
      } else if (s.ido > 1) {
        s.tw_stride = s.ido >= 512 ? padded(s.ido) : rounded(s.ido);
        size += 2 * padded((size_t)(p - 1) * s.tw_stride);
      }
      passes.push_back(s);
      what += (passes.size() == 1 ? " " : ",") + std::to_string(p);
    }
    for (int p : radices)
      if (p % 2 && !constants.count(p)) {
        constants[p] = size;
        size += rounded((size_t)(p - 1) * (size_t)(p - 1) / 2);
      }
    table = Doubles(size);
    Roots roots(n);
    for (size_t s = 0; s < passes.size(); ++s) {
      Pass &a = passes[s];
      if (a.ido <= 1)
        continue;
      const size_t rows = a.tw_stride ? (size_t)(a.p - 1) : 1;
      const size_t stride = a.tw_stride ? a.tw_stride : a.ido;
      double *re = table.data() + tw_at[s], *im = re + padded(rows * stride);
      for (size_t j = 1; j <= rows; ++j)
        for (size_t i = 0; i < a.ido; ++i) {
          const size_t t = (j - 1) * stride + i;
          roots.get(a.l1 * j * i, re[t], im[t]);
        }
      a.tw_re = re;
      a.tw_im = im;
    }
    for (auto &[p, at] : constants) {
      const std::vector<double> c = odd_constants(p);
      std::copy(c.begin(), c.end(), table.data() + at);
    }
    for (Pass &a : passes)
      if (a.p % 2) {
        const size_t h = (size_t)(a.p - 1) / 2;
        a.cos_t = table.data() + constants[a.p];
        a.sin_t = a.cos_t + h * h;
      }
    if (n > block_from && l1 == n) { // (a head of passes that leaves transforms of q points is not)
      // The last pass transforms p <= max_radix points: the head stops before it.
      static_assert((size_t)max_radix <= tail_most);
      while (passes[head].ido * (size_t)passes[head].p > tail_most)
        ++head;
      subtrees = passes[head].l1;
      sub_n = n / subtrees;
      for (size_t s = head; s < passes.size(); ++s) {
        Pass a = passes[s];
        a.l1 /= subtrees;
        tail.push_back(a);
      }
    }
    scratch = 2 * padded(n) + tail_scratch();
    scratch_in = tail_scratch();
    bytes = table.bytes() + (passes.capacity() + tail.capacity()) * sizeof(Pass);
  }

  // A pair of arrays for the subtrees' passes and one for each subtree of a group's bins.
  size_t tail_scratch() const { return subtrees ? 2 * (1 + tail_group) * padded(sub_n) : 0; }

  // The blocked transform from the head's output x into y (x != y, both whole arrays), a group
  // of subtrees at a time: their bins u + L f, for the group's consecutive u, fill whole cache
  // lines of y together. Working storage: tail_scratch().
  void run_tail(const Kernels &k, const double *xr, const double *xi, double *yr, double *yi,
                double *work) const {
    const size_t part = padded(sub_n), count = tail.size();
    double *ar = work, *ai = ar + part, *bins = ai + part;
    for (size_t u0 = 0; u0 < subtrees; u0 += tail_group) {
      const size_t group = std::min(tail_group, subtrees - u0);
      for (size_t g = 0; g < group; ++g) {
        double *br = bins + 2 * g * part, *bi = br + part;
        const double *sr = xr + (u0 + g) * sub_n, *si = xi + (u0 + g) * sub_n;
        for (size_t s = 0; s < count; ++s) { // the last pass writes the bins
          double *dr = (count - 1 - s) % 2 ? ar : br, *di = (count - 1 - s) % 2 ? ai : bi;
          k.pass(tail[s], sr, si, dr, di);
          sr = dr;
          si = di;
        }
      }
      for (size_t f = 0; f < sub_n; ++f) {
        double *tr = yr + u0 + f * subtrees, *ti = yi + u0 + f * subtrees;
        for (size_t g = 0; g < group; ++g) {
          tr[g] = bins[2 * g * part + f];
          ti[g] = bins[(2 * g + 1) * part + f];
        }
      }
    }
  }

  // Where exec_in leaves the transform: true for y.
  bool ends_in_y() const { return subtrees ? head % 2 == 0 : passes.size() % 2 == 1; }

  // The transform with x free to be overwritten: the result is left in y (true) or in x (false).
  // The passes alternate between x and y, starting with y.
  bool exec_in(const Kernels &k, double *xr, double *xi, double *yr, double *yi,
               double *work) const {
    double *sr = xr, *si = xi;
    const size_t count = subtrees ? head : passes.size();
    for (size_t s = 0; s < count; ++s) {
      double *dr = s % 2 ? xr : yr, *di = s % 2 ? xi : yi;
      k.pass(passes[s], sr, si, dr, di);
      sr = dr;
      si = di;
    }
    if (!subtrees)
      return count % 2 == 1;
    // The subtrees are in x (even head) or y; their bins go to the other.
    if (count % 2 == 0) {
      run_tail(k, xr, xi, yr, yi, work);
      return true;
    }
    run_tail(k, yr, yi, xr, xi, work);
    return false;
  }

  // The passes alternate between y and the scratch, so that the last one writes y (the blocked
  // transform's head ends in the scratch, from which the subtrees' bins go to y). There is at
  // least one pass: the one plan without (of a single point) is the half of a 2-sample real
  // transform, which runs exec_in.
  void exec(const Kernels &k, const double *xr, const double *xi, double *yr, double *yi,
            double *work) const override {
    const size_t count = passes.size();
    double *wr = work, *wi = work + padded(n);
    const double *sr = xr, *si = xi;
    const size_t whole = subtrees ? head : count; // passes over the whole array
    const size_t last = subtrees ? head : count - 1;
    for (size_t s = 0; s < whole; ++s) {
      const bool to_y = subtrees ? (last - 1 - s) % 2 == 1 : (last - s) % 2 == 0;
      double *dr = to_y ? yr : wr, *di = to_y ? yi : wi;
      k.pass(passes[s], sr, si, dr, di);
      sr = dr;
      si = di;
    }
    if (subtrees)
      run_tail(k, wr, wi, yr, yi, work + 2 * padded(n));
  }
};

// ---------------------------------------------------------------------------------------------
// Bluestein: a DFT of n points as a cyclic convolution of length m, done by the mixed-radix
// transform. With w_j = exp(-i pi j^2 / n), X_k = w_k sum_j (x_j w_j) conj(w_(k-j)); the
// convolution's kernel b_l = conj(w_l) is transformed once, scaled by 1 / m, and kept.

struct Chirp {
  size_t n = 0, k = 0, m = 0;
  std::shared_ptr<const PassPlan> inner;
  Doubles w;    // w_j, j <= n / 2: real parts, then (from half()) imaginary parts
  Doubles spec; // transform of b / m: real parts, then (from rounded(m)) imaginary parts

  Chirp(size_t n_, size_t k_, const Kernels &kn) : n(n_), k(k_) {
    m = bluestein_length(n, k);
    // m's prime factors are 2, 3, 5 and 7, so its plan is passes: a convolution instead would
    // cost two transforms of at least 2 m - 1 points, each more than the passes over m points.
    inner = std::static_pointer_cast<const PassPlan>(complex_plan(m, kn));
    w = Doubles(2 * half());
    double *wr = w.data(), *wi = wr + half();
    // j^2 mod 2n, stepped by 2j + 1
    Roots roots(2 * (uint64_t)n);
    uint64_t e = 0;
    for (size_t j = 0; 2 * j <= n; ++j) {
      roots.get(e, wr[j], wi[j]);
      e += 2 * j + 1;
      if (e >= 2 * n)
        e -= 2 * n;
    }
    // b, transformed in place between the spectrum's storage and one more pair of arrays
    spec = Doubles(2 * rounded(m));
    Work work(2 * part() + inner->scratch_in);
    double *br = spec.data(), *bi = br + rounded(m);
    double *cr = work.data(), *ci = cr + part();
    // b_l = conj(w_l) at l < k and at m - l for 0 < l < n (m >= n + k - 1: the two do not
    // meet), w_l from the first half; 0 between them
    std::fill(br + k, br + (m - n + 1), 0.0);
    std::fill(bi + k, bi + (m - n + 1), 0.0);
    const double sign = view().sign;
    auto put = [&](size_t at, size_t l) {
      br[at] = l <= n / 2 ? wr[l] : wr[n - l] * sign;
      bi[at] = -(l <= n / 2 ? wi[l] : wi[n - l] * sign);
    };
    for (size_t l = 0; l < k; ++l)
      put(l, l);
    for (size_t l = 1; l < n; ++l)
      put(m - l, l);
    const bool in_c = inner->exec_in(kn, br, bi, cr, ci, work.data() + 2 * part());
    const double *sr = in_c ? cr : br, *si = in_c ? ci : bi;
    const double inv = 1.0 / (double)m;
    for (size_t j = 0; j < m; ++j) {
      br[j] = sr[j] * inv;
      bi[j] = si[j] * inv;
    }
  }

  // The chirp's first half: j <= n / 2.
  size_t half() const { return rounded(n / 2 + 1); }
  ChirpView view() const { return {w.data(), w.data() + half(), n, n % 2 ? -1.0 : 1.0}; }

  // Working storage: two arrays of m points (a, which receives the chirped input, and c) and
  // the inner transform's own.
  size_t part() const { return padded(m); }
  double *a_re(double *work) const { return work; }
  double *a_im(double *work) const { return work + part(); }
  double *c_re(double *work) const { return work + 2 * part(); }
  double *c_im(double *work) const { return work + 3 * part(); }
  size_t scratch() const { return 4 * part() + inner->scratch_in; }
  size_t bytes() const { return w.bytes() + spec.bytes(); }

  // From the chirped input in a to the convolution, conjugated, in a or c (true: c).
  bool convolve(const Kernels &kn, double *work) const {
    double *ar = a_re(work), *ai = a_im(work), *cr = c_re(work), *ci = c_im(work);
    double *rest = work + 4 * part();
    if (!inner->exec_in(kn, ar, ai, cr, ci, rest)) {
      std::swap(ar, cr);
      std::swap(ai, ci);
    } // the transform is in c, a is free
    kn.conj_product(m, cr, ci, spec.data(), spec.data() + rounded(m), ar, ai);
    const bool second_in_c = inner->exec_in(kn, ar, ai, cr, ci, rest);
    return (cr == c_re(work)) == second_in_c;
  }
  // The convolution's arrays after convolve.
  const double *result_re(double *work, bool in_c) const { return in_c ? c_re(work) : a_re(work); }
  const double *result_im(double *work, bool in_c) const { return in_c ? c_im(work) : a_im(work); }
};

struct BluesteinComplex final : ComplexPlan {
  Chirp chirp;
  BluesteinComplex(size_t n_, const Kernels &kn) : chirp(n_, n_, kn) {
    n = n_;
    scratch = chirp.scratch();
    bytes = chirp.bytes();
    parts = {chirp.inner.get()};
    what = "bluestein " + std::to_string(chirp.m);
  }
  void exec(const Kernels &k, const double *xr, const double *xi, double *yr, double *yi,
            double *work) const override {
    const ChirpView w = chirp.view();
    k.chirp_complex(w, chirp.m, xr, xi, chirp.a_re(work), chirp.a_im(work));
    const bool in_c = chirp.convolve(k, work);
    k.unchirp(n, chirp.result_re(work, in_c), chirp.result_im(work, in_c), w, yr, yi);
  }
};

// Odd n only: choose_real takes every even length through the half-length complex transform.
struct BluesteinReal final : RealPlan {
  Chirp chirp;
  BluesteinReal(size_t n_, const Kernels &kn) : chirp(n_, n_ / 2 + 1, kn) {
    n = n_;
    scratch = chirp.scratch();
    bytes = chirp.bytes();
    parts = {chirp.inner.get()};
    what = "real bluestein " + std::to_string(chirp.m);
  }
  void exec(const Kernels &k, const double *x, double *out, double *work) const override {
    const ChirpView w = chirp.view();
    k.chirp_real(w, chirp.m, x, chirp.a_re(work), chirp.a_im(work));
    const bool in_c = chirp.convolve(k, work);
    k.unchirp_interleaved(chirp.k, chirp.result_re(work, in_c), chirp.result_im(work, in_c), w,
                          out);
    out[1] = 0.0; // bin 0 is real, as numpy makes it
  }
};

// n = r q, q a large prime: the passes of the r factor (decimation in frequency) leave r
// transforms of q points, one after the other; each is done on its own (by Bluestein's
// convolution of about 2q points, which stays in the cache where one of 2n points would not)
// and its bins go to X[j + r f].
struct SplitPlan final : ComplexPlan {
  size_t r, q;
  PassPlan head;
  std::shared_ptr<const ComplexPlan> tail;

  SplitPlan(size_t n_, size_t q_, const Kernels &kn)
      : r(n_ / q_), q(q_), head(n_, pass_radices(n_ / q_)) {
    n = n_;
    tail = complex_plan(q, kn);
    scratch = 2 * padded(n) + head.scratch + 2 * padded(q) + tail->scratch;
    bytes = head.own_bytes() - Plan::object_bytes; // the head lives in this object
    parts = {tail.get()};
    what = "split " + head.what + "; " + tail->what;
  }

  void exec(const Kernels &k, const double *xr, const double *xi, double *yr, double *yi,
            double *work) const override {
    double *ar = work, *ai = ar + padded(n), *rest = ai + padded(n);
    double *tr = rest + head.scratch, *ti = tr + padded(q), *tail_work = ti + padded(q);
    head.exec(k, xr, xi, ar, ai, rest);
    for (size_t j = 0; j < r; ++j) {
      tail->exec(k, ar + j * q, ai + j * q, tr, ti, tail_work);
      for (size_t f = 0; f < q; ++f) {
        yr[j + r * f] = tr[f];
        yi[j + r * f] = ti[f];
      }
    }
  }
};

// ---------------------------------------------------------------------------------------------
// Real transforms

struct CopyReal final : RealPlan {
  CopyReal() {
    n = 1;
    what = "copy";
  }
  void exec(const Kernels &, const double *x, double *out, double *) const override {
    out[0] = x[0];
    out[1] = 0.0;
  }
};

// Even n = 2m: the complex transform Z of z_j = x_2j + i x_2j+1, then the split into bins.
// When the half-length transform is a sequence of passes, they run in place between the working
// array and the output itself (its n + 2 doubles hold the m + m values), starting in the one
// that makes the last pass end in the working array; only m points of working storage are
// needed, where a week of 1 s samples would otherwise take three times that. The split's
// twiddles are kept for lengths up to twice split_table_most; longer lengths form them a block
// at a time from the roots' two short tables.
constexpr size_t split_table_most = size_t(1) << 15;

struct EvenReal final : RealPlan {
  static constexpr size_t block = 1024;
  size_t m;
  std::shared_ptr<const ComplexPlan> half;
  const PassPlan *passes = nullptr; // half, when it is a sequence of passes
  Doubles w;                        // W_n^k, k = 0 .. m / 2: real parts, then imaginary parts
  std::unique_ptr<Roots> roots;     // instead, for the longest lengths

  EvenReal(size_t n_, const Kernels &kn) : m(n_ / 2) {
    n = n_;
    half = complex_plan(m, kn);
    passes = dynamic_cast<const PassPlan *>(half.get());
    const size_t count = m / 2 + 1;
    roots = std::make_unique<Roots>(n);
    if (count <= split_table_most) {
      w = Doubles(2 * rounded(count));
      for (size_t j = 0; j < count; ++j)
        roots->get(j, w[j], w[rounded(count) + j]);
      roots.reset();
    }
    const size_t split = roots ? 2 * block : 0; // a block of twiddles
    scratch = (passes ? 2 * padded(m) + passes->scratch_in : 4 * padded(m) + half->scratch) + split;
    bytes = w.bytes() + (roots ? roots->bytes() : 0);
    parts = {half.get()};
    what = "even, half " + half->what;
  }
  void exec(const Kernels &k, const double *x, double *out, double *work) const override {
    const size_t part = padded(m);
    double *zr = work, *zi = zr + part;
    if (passes) {
      double *or_ = out, *oi = out + m + 2;
      const bool start_out = passes->ends_in_y();
      double *xr = start_out ? or_ : zr, *xi = start_out ? oi : zi;
      double *yr = start_out ? zr : or_, *yi = start_out ? zi : oi;
      k.deinterleave(m, x, xr, xi);
      passes->exec_in(k, xr, xi, yr, yi, zi + part); // ends in zr, zi
    } else {
      double *Zr = zi + part, *Zi = Zr + part;
      k.deinterleave(m, x, Zr, Zi);
      half->exec(k, Zr, Zi, zr, zi, Zi + part);
    }
    const size_t count = m / 2 + 1;
    if (!roots) {
      k.split_real(m, 0, count, zr, zi, w.data(), w.data() + w.size() / 2, out);
      return;
    }
    double *wr = work + (scratch - 2 * block), *wi = wr + block;
    for (size_t from = 0; from < count; from += block) {
      const size_t to = std::min(count, from + block);
      for (size_t j = from; j < to; ++j)
        roots->get(j, wr[j - from], wi[j - from]);
      k.split_real(m, from, to, zr, zi, wr, wi, out);
    }
  }
};

// Odd n = p m, p an odd prime: the p subsequences x_(r + p j) have real transforms Y_r of m
// points; pairs of them go through one complex transform (Z = DFT(u + i v) gives both), the
// last through a real transform; then X_(k + q m) = sum_r W_n^(r k) Y_r[k] W_p^(q r) for the
// bins k < (m + 1) / 2, the other bins being the conjugates of these. The last step is a
// butterfly pass for a p up to max_radix; for a larger p, a complex transform of p points for
// each k (its twiddles formed as they are used), so that a length made of two large primes
// needs no convolution of the whole length: the transforms stay short, and so do the tables.
struct OddReal final : RealPlan {
  size_t p, m, count, stride;
  std::shared_ptr<const ComplexPlan> pairs;
  std::shared_ptr<const RealPlan> last;
  Doubles table; // twiddles (rows r = 1 .. p - 1), then the butterfly's constants
  HalfPass step;
  std::shared_ptr<const ComplexPlan> columns; // instead, for a large p
  std::unique_ptr<Roots> roots;               // and the twiddles' roots

  OddReal(size_t n_, size_t p_, const Kernels &kn)
      : p(p_), m(n_ / p_), count((n_ / p_ + 1) / 2), stride(rounded((n_ / p_ + 1) / 2)) {
    n = n_;
    if (m > 1) {
      pairs = complex_plan(m, kn);
      last = real_plan(m, kn);
    }
    size_t sub = 0;
    if (m > 1)
      sub = std::max(pairs->scratch, last->scratch);
    what = "odd " + std::to_string(p);
    if (p > (size_t)max_radix) {
      columns = complex_plan(p, kn);
      roots = std::make_unique<Roots>(n);
      sub = std::max(sub, 4 * padded(p) + columns->scratch);
      what += " (" + columns->what + ")";
    } else {
      const size_t rows = (p - 1) * stride;
      const std::vector<double> c = odd_constants((int)p);
      table = Doubles(2 * rows + c.size());
      Roots twiddles(n);
      for (size_t r = 1; r < p; ++r)
        for (size_t j = 0; j < count; ++j) {
          const size_t t = (r - 1) * stride + j;
          twiddles.get(r * j, table[t], table[rows + t]);
        }
      std::copy(c.begin(), c.end(), table.data() + 2 * rows);
      step.p = (int)p;
      step.count = count;
      step.stride = stride;
      step.tw_re = table.data();
      step.tw_im = table.data() + rows;
      step.cos_t = table.data() + 2 * rows;
      step.sin_t = step.cos_t + c.size() / 2;
    }
    scratch = 4 * padded(p * stride) + 4 * padded(m) + sub;
    bytes = table.bytes() + (roots ? roots->bytes() : 0);
    for (const Plan *q :
         {(const Plan *)pairs.get(), (const Plan *)last.get(), (const Plan *)columns.get()})
      if (q)
        parts.push_back(q);
    if (m > 1)
      what += ", pairs " + pairs->what + ", last " + last->what;
  }

  // F_q[k] = sum_r W_n^(r k) Y_r[k] W_p^(q r) by a transform of p points for each k.
  void by_columns(const Kernels &kn, const double *yr, const double *yi, double *fr, double *fi,
                  double *work) const {
    const size_t part = padded(p);
    double *gr = work, *gi = gr + part, *hr = gi + part, *hi = hr + part, *rest = hi + part;
    for (size_t k = 0; k < count; ++k) {
      gr[0] = yr[k];
      gi[0] = yi[k];
      for (size_t r = 1; r < p; ++r) {
        double wr, wi;
        roots->get(r * k, wr, wi);
        const double ar = yr[r * stride + k], ai = yi[r * stride + k];
        gr[r] = ar * wr - ai * wi;
        gi[r] = ar * wi + ai * wr;
      }
      columns->exec(kn, gr, gi, hr, hi, rest);
      for (size_t q = 0; q < p; ++q) {
        fr[q * stride + k] = hr[q];
        fi[q * stride + k] = hi[q];
      }
    }
  }

  void exec(const Kernels &k, const double *x, double *out, double *work) const override {
    const size_t rows = padded(p * stride), part = padded(m);
    double *yr = work, *yi = yr + rows, *fr = yi + rows, *fi = fr + rows;
    double *ar = fi + rows, *ai = ar + part, *zr = ai + part, *zi = zr + part, *rest = zi + part;
    if (m == 1) {
      for (size_t r = 0; r < p; ++r) {
        yr[r * stride] = x[r];
        yi[r * stride] = 0.0;
      }
    } else {
      for (size_t r = 0; r + 1 < p; r += 2) {
        for (size_t j = 0; j < m; ++j) {
          ar[j] = x[r + p * j];
          ai[j] = x[r + 1 + p * j];
        }
        pairs->exec(k, ar, ai, zr, zi, rest);
        double *ur = yr + r * stride, *ui = yi + r * stride;
        double *vr = ur + stride, *vi = ui + stride;
        for (size_t j = 0; j < count; ++j) {
          const size_t l = j ? m - j : 0;
          const double a_re = zr[j], a_im = zi[j], b_re = zr[l], b_im = zi[l];
          ur[j] = (a_re + b_re) * 0.5;
          ui[j] = (a_im - b_im) * 0.5;
          vr[j] = (a_im + b_im) * 0.5;
          vi[j] = (b_re - a_re) * 0.5;
        }
      }
      for (size_t j = 0; j < m; ++j)
        ar[j] = x[p - 1 + p * j];
      last->exec(k, ar, zr, rest); // count bins, interleaved, in zr
      double *ur = yr + (p - 1) * stride, *ui = yi + (p - 1) * stride;
      for (size_t j = 0; j < count; ++j) {
        ur[j] = zr[2 * j];
        ui[j] = zr[2 * j + 1];
      }
    }
    if (columns)
      by_columns(k, yr, yi, fr, fi, rest);
    else
      k.half_pass(step, yr, yi, fr, fi);
    // Bin b = j + q m: F_q[j] for j < count, else conj(F_(p-1-q)[m - j]); bin 0 real.
    const size_t bins = n / 2 + 1;
    size_t j = 0, q = 0;
    for (size_t b = 0; b < bins; ++b) {
      if (j < count) {
        out[2 * b] = fr[q * stride + j];
        out[2 * b + 1] = fi[q * stride + j];
      } else {
        const size_t t = (p - 1 - q) * stride + (m - j);
        out[2 * b] = fr[t];
        out[2 * b + 1] = -fi[t];
      }
      if (++j == m) {
        j = 0;
        ++q;
      }
    }
    out[1] = 0.0;
  }
};

std::shared_ptr<const ComplexPlan> build_complex(size_t n, const Kernels &kn) {
  const Choice c = choose_complex(n);
  if (c.way == Way::bluestein)
    return std::make_shared<BluesteinComplex>(n, kn);
  if (c.way == Way::split)
    return std::make_shared<SplitPlan>(n, c.arg, kn);
  return std::make_shared<PassPlan>(n, pass_radices(n));
}

std::shared_ptr<const RealPlan> build_real(size_t n, const Kernels &kn) {
  if (n == 1)
    return std::make_shared<CopyReal>();
  std::map<size_t, Choice> memo;
  const Choice c = choose_real(n, memo);
  switch (c.way) {
  case Way::even:
    return std::make_shared<EvenReal>(n, kn);
  case Way::odd_split:
    return std::make_shared<OddReal>(n, c.arg, kn);
  default:
    return std::make_shared<BluesteinReal>(n, kn);
  }
}

// ---------------------------------------------------------------------------------------------
// Plan cache: plans by kind and length, least recently used first out once there are too many
// or they hold too much memory. Every byte a kept plan holds counts against the bound: its tables,
// and those of its sub-plans (a sub-plan that several kept plans share, or that is kept as a plan
// of its own too, counts once). A plan that alone holds more than the bound serves the call that
// made it and is not kept. Shared by the threads; the lock is held only to look up, insert and
// unlink: plans are built and destroyed outside it, and two threads that miss the same length
// both build it (the second insertion keeps the first plan).

class PlanCache {
public:
  static constexpr size_t max_plans = 256;
  static constexpr size_t max_bytes = size_t(16) << 20;

  std::shared_ptr<const Plan> find(uint64_t key) {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    auto it = index_.find(key);
    if (it == index_.end())
      return nullptr;
    order_.splice(order_.begin(), order_, it->second);
    return it->second->second;
  }

  std::shared_ptr<const Plan> insert(uint64_t key, std::shared_ptr<const Plan> plan) {
    std::vector<std::shared_ptr<const Plan>> evicted; // destroyed once the lock is released
    std::vector<const Plan *> nodes;
    tree(plan.get(), nodes);
    size_t total = 0;
    for (const Plan *p : nodes)
      total += p->own_bytes();
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    auto it = index_.find(key);
    if (it != index_.end()) {
      order_.splice(order_.begin(), order_, it->second);
      evicted.push_back(std::move(plan));
      return it->second->second;
    }
    if (total > max_bytes)
      return plan;
    count(nodes, +1);
    order_.emplace_front(key, plan);
    index_[key] = order_.begin();
    while (order_.size() > 1 && (order_.size() > max_plans || bytes_ > max_bytes)) {
      auto &oldest = order_.back();
      nodes.clear();
      tree(oldest.second.get(), nodes);
      count(nodes, -1);
      index_.erase(oldest.first);
      evicted.push_back(std::move(oldest.second));
      order_.pop_back();
    }
    return plan;
  }

  // Bytes held by the kept plans, and how many are kept.
  std::pair<size_t, size_t> held() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return {bytes_, order_.size()};
  }

private:
  // p and its sub-plans, each once.
  static void tree(const Plan *p, std::vector<const Plan *> &out) {
    if (std::find(out.begin(), out.end(), p) != out.end())
      return;
    out.push_back(p);
    for (const Plan *q : p->parts)
      tree(q, out);
  }

  // A kept plan's tree enters (+1) or leaves (-1) the count: a plan's bytes count while some
  // kept plan holds it.
  void count(const std::vector<const Plan *> &nodes, int by) {
    for (const Plan *p : nodes) {
      size_t &holders = holders_[p];
      if (by > 0 && holders++ == 0)
        bytes_ += p->own_bytes();
      if (by < 0 && --holders == 0) {
        bytes_ -= p->own_bytes();
        holders_.erase(p);
      }
    }
  }

  ForkSafeMutex mutex_;
  std::list<std::pair<uint64_t, std::shared_ptr<const Plan>>> order_;
  std::unordered_map<uint64_t, decltype(order_)::iterator> index_;
  std::unordered_map<const Plan *, size_t> holders_; // kept plans and sub-plans: their holders
  size_t bytes_ = 0;
};

PlanCache &plan_cache() {
  static PlanCache *cache = new PlanCache; // never destroyed: threads may outlive static teardown
  return *cache;
}
// Made while the library loads, not by the first thread that transforms.
[[maybe_unused]] PlanCache &cache_at_load = plan_cache();

// A plan's key: its length, its kind and the kernels it was made for. Only the active kernels
// plan for the package; a test that runs the other kernels gets plans made by them throughout.
uint64_t plan_key(size_t n, bool real, const Kernels &kn) {
  return 4 * (uint64_t)n + 2 * (uint64_t)real + (&kn == &baseline_kernels ? 0 : 1);
}

std::shared_ptr<const ComplexPlan> complex_plan(size_t n, const Kernels &kn) {
  const uint64_t key = plan_key(n, false, kn);
  std::shared_ptr<const Plan> p = plan_cache().find(key);
  if (!p)
    p = plan_cache().insert(key, build_complex(n, kn));
  return std::static_pointer_cast<const ComplexPlan>(p);
}

std::shared_ptr<const RealPlan> real_plan(size_t n, const Kernels &kn) {
  const uint64_t key = plan_key(n, true, kn);
  std::shared_ptr<const Plan> p = plan_cache().find(key);
  if (!p)
    p = plan_cache().insert(key, build_real(n, kn));
  return std::static_pointer_cast<const RealPlan>(p);
}

} // namespace

void rfft_with(const Kernels &k, const double *in, std::complex<double> *out, std::size_t n) {
  if (n == 0)
    return;
  const std::shared_ptr<const RealPlan> plan = real_plan(n, k);
  Work work(plan->scratch);
  plan->exec(k, in, reinterpret_cast<double *>(out), work.data());
}

std::string real_plan_description(std::size_t n) {
  return n ? real_plan(n, active_kernels())->what : "none";
}

PlansKept plans_kept() {
  const auto [bytes, plans] = plan_cache().held();
  return {bytes, plans};
}
std::size_t thread_storage_bytes() { return Work::kept_bytes(); }
const std::size_t plan_cache_bytes = PlanCache::max_bytes;
const std::size_t plan_cache_plans = PlanCache::max_plans;

void roots_of_unity(std::size_t n, double *re, double *im) {
  if (n == 0)
    return;
  const Roots roots(n);
  for (std::size_t e = 0; e < n; ++e)
    roots.get(e, re[e], im[e]);
}

} // namespace fft_engine

// ---------------------------------------------------------------------------------------------
// Transforms

void rfft_aligned(const double *in, std::complex<double> *out, std::size_t n) {
  fft_engine::rfft_with(fft_engine::active_kernels(), in, out, n);
}

void rfft(std::span<const double> in, pooled_vector<std::complex<double>> &out) {
  const std::size_t n = in.size();
  if (n == 0) {
    out.clear();
    return;
  }
  out.resize(n / 2 + 1);
  rfft_aligned(in.data(), out.data(), n);
}

void rfftfreq(std::int64_t n, std::int64_t d, std::span<double> out) {
  double val = rfftfreq_step(n, d);
  std::size_t m = (std::size_t)(n / 2 + 1);
  for (std::size_t k = 0; k < m && k < out.size(); ++k)
    out[k] = (double)k * val;
}

} // namespace lg::num
