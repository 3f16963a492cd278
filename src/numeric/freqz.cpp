#include "numeric/freqz.hpp"

#include <cmath>

namespace lg::num {

namespace {

using cplx = std::complex<double>;

inline cplx cmul(cplx p, cplx q) {
  return {p.real() * q.real() - p.imag() * q.imag(), p.real() * q.imag() + p.imag() * q.real()};
}

// c[-1] + 0j, then c0 = c[-i] + c0 * x for i = 2 .. len(c).
cplx polyval(std::span<const double> c, cplx x) {
  cplx c0(c[c.size() - 1], 0.0);
  for (std::size_t i = 2; i <= c.size(); ++i) {
    const cplx p = cmul(c0, x);
    c0 = cplx(c[c.size() - i] + p.real(), 0.0 + p.imag());
  }
  return c0;
}

// The same for complex coefficients: c0 = c[-1], then c0 = c[-i] + c0 * x.
cplx polyval(std::span<const cplx> c, cplx x) {
  cplx c0 = c[c.size() - 1];
  for (std::size_t i = 2; i <= c.size(); ++i) {
    const cplx p = cmul(c0, x);
    const cplx ci = c[c.size() - i];
    c0 = cplx(ci.real() + p.real(), ci.imag() + p.imag());
  }
  return c0;
}

// exp(-1j * w) of a frequency in radians per sample: (-0.0, -1.0) times (w, 0.0).
cplx unit_delay(cplx w) { return std::exp(cmul(cplx(-0.0, -1.0), w)); }

} // namespace

cplx np_cdiv(cplx p, cplx q) {
  const double in1r = p.real(), in1i = p.imag(), in2r = q.real(), in2i = q.imag();
  const double in2r_abs = std::fabs(in2r), in2i_abs = std::fabs(in2i);
  if (in2r_abs >= in2i_abs) {
    if (in2r_abs == 0 && in2i_abs == 0)
      return {in1r / in2r_abs, in1i / in2i_abs};
    const double rat = in2i / in2r;
    const double scl = 1.0 / (in2r + in2i * rat);
    return {(in1r + in1i * rat) * scl, (in1i - in1r * rat) * scl};
  }
  const double rat = in2r / in2i;
  const double scl = 1.0 / (in2i + in2r * rat);
  return {(in1r * rat + in1i) * scl, (in1i * rat - in1r) * scl};
}

void freqz(std::span<const double> b, std::span<const double> a, std::span<const double> w,
           double fs, std::span<cplx> h) {
  const double two_pi = 2 * M_PI;
  for (std::size_t i = 0; i < w.size(); ++i) {
    const double wi = two_pi * w[i] / fs;
    // -1j * w: (-0.0, -1.0) times (w, 0.0).
    const cplx arg = cmul(cplx(-0.0, -1.0), cplx(wi, 0.0));
    const cplx zm1 = std::exp(arg);
    h[i] = np_cdiv(polyval(b, zm1), polyval(a, zm1));
  }
}

void freqz(std::span<const cplx> b, std::span<const cplx> a, std::span<const double> w, double fs,
           std::span<cplx> h) {
  const double two_pi = 2 * M_PI;
  for (std::size_t i = 0; i < w.size(); ++i) {
    // (2 * pi) * w, then / fs, each with the other operand made complex.
    const cplx scaled = cmul(cplx(two_pi, 0.0), cplx(w[i], 0.0));
    const cplx zm1 = unit_delay(np_cdiv(scaled, cplx(fs, 0.0)));
    h[i] = np_cdiv(polyval(b, zm1), polyval(a, zm1));
  }
}

} // namespace lg::num
