#include "numeric/fft.hpp"

#include "numeric/fork_safe.hpp"

#include <fftw3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <unordered_map>
#include <utility>

namespace lg::num {

static_assert(sizeof(std::complex<double>) == sizeof(fftw_complex));

// ---------------------------------------------------------------------------------------------
// Aligned buffers

template <class T> AlignedBuffer<T>::~AlignedBuffer() {
  if (p_)
    fftw_free(p_);
}

template <class T> T *AlignedBuffer<T>::reserve(std::size_t n) {
  if (n == 0)
    n = 1;
  if (n <= cap_)
    return p_;
  void *q = fftw_malloc(n * sizeof(T));
  if (!q)
    throw std::bad_alloc();
  if (p_)
    fftw_free(p_);
  p_ = static_cast<T *>(q);
  cap_ = n;
  return p_;
}

template class AlignedBuffer<double>;
template class AlignedBuffer<std::complex<double>>;

// ---------------------------------------------------------------------------------------------
// Plan cache

namespace {

// Set by setup_fft_planner.
std::atomic<bool> planner_ready{false};

// Held around every call of FFTW's planner in the process (plan creation and destruction) and
// around the plan cache: a fork waits for it, so the child never finds FFTW's own planner lock
// or the cache taken by a thread that does not exist there. Never destroyed: plans may be
// released during static teardown.
ForkSafeMutex &planner_mutex = *new ForkSafeMutex;

struct Plan {
  fftw_plan p = nullptr;
  std::size_t n = 0;
  ~Plan() {
    if (p) {
      std::lock_guard<ForkSafeMutex> lock(planner_mutex);
      fftw_destroy_plan(p);
    }
  }
};

// Least recently used plans go first once the cache holds too many plans or too many points
// in total (a plan's tables grow with its length).
class PlanCache {
public:
  std::shared_ptr<Plan> get(std::size_t n) {
    std::vector<std::shared_ptr<Plan>> evicted; // destroyed after the lock is released
    std::shared_ptr<Plan> plan;
    {
      std::lock_guard<ForkSafeMutex> lock(planner_mutex);
      auto it = index_.find(n);
      if (it != index_.end()) {
        order_.splice(order_.begin(), order_, it->second);
        return it->second->second;
      }
      plan = make(n);
      order_.emplace_front(n, plan);
      index_[n] = order_.begin();
      points_ += n;
      while (order_.size() > 1 && (order_.size() > max_plans || points_ > max_points)) {
        auto &last = order_.back();
        points_ -= last.first;
        index_.erase(last.first);
        evicted.push_back(std::move(last.second));
        order_.pop_back();
      }
    }
    return plan;
  }

private:
  static std::shared_ptr<Plan> make(std::size_t n) {
    auto plan = std::make_shared<Plan>();
    plan->n = n;
    if (!planner_ready.load(std::memory_order_acquire))
      throw std::logic_error("FFT planned before setup_fft_planner");
    AlignedBuffer<double> in(n);
    AlignedBuffer<std::complex<double>> out(n / 2 + 1);
    plan->p = fftw_plan_dft_r2c_1d((int)n, in.data(), reinterpret_cast<fftw_complex *>(out.data()),
                                   FFTW_ESTIMATE);
    if (!plan->p)
      throw std::bad_alloc();
    return plan;
  }

  static constexpr std::size_t max_plans = 1024;
  static constexpr std::size_t max_points = std::size_t(1) << 22;

  std::list<std::pair<std::size_t, std::shared_ptr<Plan>>> order_;
  std::unordered_map<std::size_t, decltype(order_)::iterator> index_;
  std::size_t points_ = 0;
};

// Made when the library loads, not by the first threads that plan. Never destroyed: plans may
// outlive static teardown.
PlanCache &plan_cache = *new PlanCache;

} // namespace

void setup_fft_planner() {
  std::lock_guard<ForkSafeMutex> lock(planner_mutex);
  fftw_make_planner_thread_safe();
  planner_ready.store(true, std::memory_order_release);
}

// ---------------------------------------------------------------------------------------------
// Transforms

void rfft_aligned(const double *in, std::complex<double> *out, std::size_t n) {
  if (n == 1) { // FFTW plans length 1 too, but the answer is the sample itself
    out[0] = {in[0], 0.0};
    return;
  }
  std::shared_ptr<Plan> plan = plan_cache.get(n);
  // r2c out of place keeps its input (FFTW_PRESERVE_INPUT is the default for r2c).
  fftw_execute_dft_r2c(plan->p, const_cast<double *>(in), reinterpret_cast<fftw_complex *>(out));
}

void rfft(std::span<const double> in, std::vector<std::complex<double>> &out) {
  std::size_t n = in.size();
  if (n == 0) {
    out.clear();
    return;
  }
  out.resize(n / 2 + 1);
  AlignedBuffer<double> a(n);
  AlignedBuffer<std::complex<double>> b(n / 2 + 1);
  std::memcpy(a.data(), in.data(), n * sizeof(double));
  rfft_aligned(a.data(), b.data(), n);
  std::copy(b.data(), b.data() + n / 2 + 1, out.begin());
}

void rfftfreq(std::int64_t n, std::int64_t d, std::span<double> out) {
  double val = rfftfreq_step(n, d);
  std::size_t m = (std::size_t)(n / 2 + 1);
  for (std::size_t k = 0; k < m && k < out.size(); ++k)
    out[k] = (double)k * val;
}

} // namespace lg::num
