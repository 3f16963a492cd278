#include "numeric/csd.hpp"

#include "numeric/fft.hpp"
#include "numeric/fork_safe.hpp"
#include "numeric/pool.hpp"
#include "numeric/reduce.hpp"
#include "numeric/windows.hpp"

#include <cmath>
#include <list>
#include <memory>
#include <new>

namespace lg::num {

namespace {

using cplx = std::complex<double>;

// numpy's complex product (a.re b.re - a.im b.im, a.re b.im + a.im b.re).
inline cplx cmul(cplx p, cplx q) {
  return {p.real() * q.real() - p.imag() * q.imag(), p.real() * q.imag() + p.imag() * q.real()};
}

// numpy's pairwise sum of complex values (real and imaginary parts share the blocking).
cplx pairwise_csum(const cplx *a, std::ptrdiff_t count, std::ptrdiff_t stride) {
  const std::ptrdiff_t n = 2 * count; // numpy counts the interleaved doubles
  if (n < 8) {
    double rr = -0.0, ri = -0.0;
    for (std::ptrdiff_t i = 0; i < count; ++i) {
      rr += a[i * stride].real();
      ri += a[i * stride].imag();
    }
    return {rr, ri};
  }
  if (n <= 128) {
    double r[8];
    for (int j = 0; j < 4; ++j) {
      r[2 * j] = a[j * stride].real();
      r[2 * j + 1] = a[j * stride].imag();
    }
    std::ptrdiff_t i = 8;
    for (; i < n - (n % 8); i += 8)
      for (int j = 0; j < 4; ++j) {
        r[2 * j] += a[(i / 2 + j) * stride].real();
        r[2 * j + 1] += a[(i / 2 + j) * stride].imag();
      }
    double rr = (r[0] + r[2]) + (r[4] + r[6]);
    double ri = (r[1] + r[3]) + (r[5] + r[7]);
    for (; i < n; i += 2) {
      rr += a[(i / 2) * stride].real();
      ri += a[(i / 2) * stride].imag();
    }
    return {rr, ri};
  }
  std::ptrdiff_t n2 = n / 2;
  n2 -= n2 % 8;
  const cplx s1 = pairwise_csum(a, n2 / 2, stride);
  const cplx s2 = pairwise_csum(a + (n2 / 2) * stride, count - n2 / 2, stride);
  return {s1.real() + s2.real(), s1.imag() + s2.imag()};
}

// The points of the periodic Hann window of m >= 2 points: w = 0; w += 0.5 * cos(0 * fac);
// w += 0.5 * cos(1 * fac). The first term is 0.5 exactly (cos(0) is 1), so each point takes one
// cosine; the points of fac are formed as they are used.
class HannPoints {
public:
  explicit HannPoints(std::size_t m) : fac_(-M_PI, M_PI, std::int64_t(m + 1)) {}
  double operator()(std::size_t i) const { return of(fac(i)); }
  double fac(std::size_t i) const { return fac_(std::int64_t(i)); }
  static double of(double fac) { return 0.5 + 0.5 * std::cos(fac); }

private:
  LinspacePoint fac_;
};

// The points of a window in memory of their own, from the package's pool of working storage:
// a long window is mapped apart from the allocator's heap, and goes back to the pool when the
// cache drops it.
class WindowPoints {
public:
  explicit WindowPoints(std::size_t m) : n_(m), bytes_((m > 0 ? m : 1) * sizeof(double)) {
    p_ = static_cast<double *>(pool_take(bytes_));
  }
  ~WindowPoints() { pool_give(p_, bytes_); }
  WindowPoints(const WindowPoints &) = delete;
  WindowPoints &operator=(const WindowPoints &) = delete;
  double *data() { return p_; }
  const double *data() const { return p_; }
  std::size_t size() const { return n_; }
  std::size_t bytes() const { return bytes_; }

private:
  double *p_ = nullptr;
  std::size_t n_, bytes_;
};

} // namespace

void hann_periodic(std::size_t m, std::span<double> out) {
  if (m <= 1) {
    for (std::size_t i = 0; i < m; ++i)
      out[i] = 1.0;
    return;
  }
  // The cosine is even (bit for bit): a point whose fac is exactly the negative of its mirror's,
  // m - i, has its mirror's value. fac's points are rounded one by one, so that holds for some
  // of them only (from about a sixth to over half, by m); the others take their own cosine.
  const HannPoints at(m);
  const std::size_t half = m / 2;
  for (std::size_t i = 0; i <= half; ++i)
    out[i] = at(i);
  for (std::size_t i = half + 1; i < m; ++i) {
    const double f = at.fac(i);
    out[i] = f == -at.fac(m - i) ? out[m - i] : HannPoints::of(f);
  }
}

namespace {

// The window, each point written once.
std::shared_ptr<const WindowPoints> hann_window(std::size_t m) {
  auto w = std::make_shared<WindowPoints>(m);
  hann_periodic(m, {w->data(), m});
  return w;
}

// The last few Hann windows built, most recent first: a host that assesses many records of one
// length builds its window once. Windows are shared read-only between threads. A week of 1 s
// samples is kept like a day (its cosines cost as much per sample, about 3 % of a call); the
// windows kept stay within 8 MB in all, and longer windows are built for the call only.
class HannCache {
public:
  std::shared_ptr<const WindowPoints> get(std::size_t m) {
    {
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      for (auto it = windows_.begin(); it != windows_.end(); ++it)
        if ((*it)->size() == m) {
          auto w = *it;
          windows_.erase(it);
          windows_.push_front(w);
          return w;
        }
    }
    // Built outside the lock: other threads go on with their own lengths meanwhile.
    std::shared_ptr<const WindowPoints> w = hann_window(m);
    if (m > max_length)
      return w;
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    windows_.push_front(w);
    std::size_t points = 0;
    for (const auto &v : windows_)
      points += v->size();
    while (windows_.size() > 1 && (windows_.size() > max_windows || points > max_points)) {
      points -= windows_.back()->size();
      windows_.pop_back();
    }
    return w;
  }

private:
  static constexpr std::size_t max_windows = 4;
  static constexpr std::size_t max_length = std::size_t(1) << 20; // 8 MB, 12 days at 1 s
  static constexpr std::size_t max_points = std::size_t(1) << 20; // 8 MB of windows
  ForkSafeMutex mutex_;
  std::list<std::shared_ptr<const WindowPoints>> windows_;
};

// Made when the library loads, not by the first threads that need a window. Never destroyed:
// threads may outlive static teardown.
HannCache &hann_cache = *new HannCache;

} // namespace

void csd(std::span<const double> x, std::span<const double> y, double fs, std::size_t nperseg,
         CsdScaling scaling, pooled_vector<double> &f, pooled_vector<cplx> &pxy) {
  const std::size_t n = x.size() > y.size() ? x.size() : y.size();
  const std::size_t noverlap = nperseg / 2;
  const std::size_t hop = nperseg - noverlap;
  const std::size_t nseg = (n - noverlap) / hop;
  const std::size_t nf = nperseg / 2 + 1;

  // The window scaled to the requested spectrum: 1 / |sum(w)| for a magnitude spectrum,
  // 1 / sqrt(sum(w^2) / T) with T = 1 / fs for a density (sums added one by one, as Python's
  // sum does).
  const double T = 1.0 / fs;
  std::shared_ptr<const WindowPoints> hann = hann_cache.get(nperseg);
  const double *hw = hann->data();
  double fac;
  if (scaling == CsdScaling::spectrum) {
    double s = 0.0;
    for (std::size_t i = 0; i < nperseg; ++i)
      s += hw[i];
    fac = 1.0 / std::fabs(s);
  } else {
    double s = 0.0;
    for (std::size_t i = 0; i < nperseg; ++i)
      s += hw[i] * hw[i] + 0.0 * 0.0;
    fac = 1.0 / std::sqrt(s / T);
  }

  // Frequencies: numpy's rfftfreq(nperseg, 1 / fs).
  auto frequencies = [&] {
    const double val = 1.0 / ((double)nperseg * T);
    f.clear();
    f.reserve(nf);
    for (std::size_t k = 0; k < nf; ++k)
      f.push_back((double)k * val);
  };

  // The segment's buffer has room for nf complex numbers, so that the result, allocated when it
  // is freed, takes its place instead of new memory.
  auto seg = std::make_unique<PoolArray<double>>(2 * nf);
  auto X = std::make_unique<PoolArray<cplx>>(nf);
  std::unique_ptr<PoolArray<cplx>> Y;
  // The segment from `start`, zero-padded, less its mean, windowed and scaled, into seg. A
  // segment inside the record is read in place: its mean, then the scaled values, two passes.
  auto prepare = [&](std::span<const double> s, std::size_t start) {
    double *d = seg->data();
    const double *w = hann->data();
    if (start + nperseg <= s.size()) {
      const double *src = s.data() + start;
      const double mu = mean({src, nperseg});
      for (std::size_t i = 0; i < nperseg; ++i)
        d[i] = (src[i] - mu) * (w[i] * fac);
      return;
    }
    for (std::size_t i = 0; i < nperseg; ++i) {
      const std::size_t j = start + i;
      d[i] = j < s.size() ? s[j] : 0.0;
    }
    const double mu = mean({d, nperseg});
    for (std::size_t i = 0; i < nperseg; ++i)
      d[i] = (d[i] - mu) * (w[i] * fac);
  };
  // One-sided: every bin but 0 (and the Nyquist bin of an even length) counts twice.
  const std::size_t last = nperseg % 2 == 0 ? nf - 1 : nf;
  auto one_sided = [last](std::size_t k, cplx v) {
    return k >= 1 && k < last ? cmul(v, cplx(2.0, 0.0)) : v;
  };
  if (nseg == 1) {
    // One segment: its spectrum is the result. Each buffer goes as soon as it is used up (the
    // segment once transformed, both spectra once multiplied into the result), so that a long
    // record holds at most three signals' worth at once.
    prepare(x, 0);
    rfft_aligned(seg->data(), X->data(), nperseg);
    prepare(y, 0);
    hann.reset();
    Y = std::make_unique<PoolArray<cplx>>(nf);
    rfft_aligned(seg->data(), Y->data(), nperseg);
    seg.reset();
    pxy.clear();
    pxy.reserve(nf);
    for (std::size_t k = 0; k < nf; ++k)
      pxy.push_back(one_sided(k, cmul(Y->data()[k], std::conj(X->data()[k]))));
    Y.reset();
    X.reset();
    frequencies();
    return;
  }
  frequencies();
  pxy.resize(nf);
  Y = std::make_unique<PoolArray<cplx>>(nf);
  auto transform = [&](std::span<const double> s, std::size_t start, cplx *out) {
    prepare(s, start);
    rfft_aligned(seg->data(), out, nperseg);
  };
  // Spectra of each segment, frequencies by rows and segments by columns as scipy lays them.
  pooled_vector<cplx> S(nf * nseg);
  for (std::size_t p = 0; p < nseg; ++p) {
    transform(x, p * hop, X->data());
    transform(y, p * hop, Y->data());
    for (std::size_t k = 0; k < nf; ++k)
      S[k * nseg + p] = one_sided(k, cmul(Y->data()[k], std::conj(X->data()[k])));
  }
  // Mean over segments: numpy's complex sum, then division by the count (as a complex
  // division by (nseg, 0), which multiplies by 1 / nseg).
  const double inv = 1.0 / (double)nseg;
  for (std::size_t k = 0; k < nf; ++k) {
    cplx s = pairwise_csum(&S[k * nseg], std::ptrdiff_t(nseg), 1);
    s = {0.0 + s.real(), 0.0 + s.imag()};
    pxy[k] = {(s.real() + s.imag() * 0.0) * inv, (s.imag() - s.real() * 0.0) * inv};
  }
}

} // namespace lg::num
