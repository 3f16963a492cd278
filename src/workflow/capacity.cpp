// Results too large for the machine.
#include "workflow/capacity.hpp"

#include "runtime/runtime.hpp"

#include <sys/resource.h>
#include <sys/sysinfo.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace lg::wf {

namespace {

constexpr const char *kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
constexpr int kLargestUnit = 6;

double limit_of(int resource) {
  struct rlimit r;
  if (getrlimit(resource, &r) != 0 || r.rlim_cur == RLIM_INFINITY)
    return HUGE_VAL;
  return (double)r.rlim_cur;
}

} // namespace

double memory_ceiling() {
  double machine = HUGE_VAL;
  struct sysinfo s;
  if (sysinfo(&s) == 0)
    machine = ((double)s.totalram + (double)s.totalswap) * (double)s.mem_unit;
  return std::min({machine, limit_of(RLIMIT_AS), limit_of(RLIMIT_DATA)});
}

std::string size_text(double bytes) {
  // The unit of the highest set bit, in steps of 2**10; a value that rounds to 1024 of one unit
  // is written in the next.
  int unit = bytes < 2.0 ? 0 : std::ilogb(bytes) / 10;
  double n = std::ldexp(bytes, -10 * unit);
  if (std::nearbyint(n) == 1024.0) {
    ++unit;
    n /= 1024.0;
  }
  if (unit > kLargestUnit) {
    n = std::ldexp(n, 10 * (unit - kLargestUnit));
    unit = kLargestUnit;
  }
  char text[64];
  if (unit == 0)
    std::snprintf(text, sizeof text, "%.0f %s", n, kUnits[unit]);
  else if (std::nearbyint(n) < 1000.0)
    std::snprintf(text, sizeof text, "%#.3g %s", n, kUnits[unit]);
  else
    std::snprintf(text, sizeof text, "%#.0f %s", n, kUnits[unit]);
  return text;
}

void require_memory(double bytes, const std::string &what) {
  if (bytes > memory_ceiling())
    rt::raise(PyExc_MemoryError, "Unable to allocate %s for %s", size_text(bytes).c_str(),
              what.c_str());
}

} // namespace lg::wf
