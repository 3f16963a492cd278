// Long working storage that the package owns.
//
// A host is one long-running process: the record-long arrays of one call (transform storage,
// spectra, plan tables) must neither stay in its heap after the call nor change how its
// allocator behaves. So every block of at least pooled_from bytes that the package allocates
// for itself is mapped from the system apart from the C library's heap (freeing such a block
// through malloc would raise the C library's mapping threshold for the whole process), and
// the blocks a call gives back are kept for the blocks that come next: a later transform then
// writes into pages the process has touched before, instead of faulting in fresh ones. When a
// call from the host ends (and, outside any call, when a block comes back: an array of an
// earlier result that the host drops), the blocks kept beyond pool_bound are given back to the
// system, the oldest first; the package then holds at most pool_bound bytes of free blocks
// between calls. Smaller blocks come from the C library's allocator, where they are small change.
//
// Shared by every module and thread of the process under one fork-safe lock.
#pragma once

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

namespace lg::num {

inline constexpr std::size_t pooled_from = std::size_t(128) << 10; // bytes
inline constexpr std::size_t pool_bound = std::size_t(32) << 20;   // bytes kept between calls
inline constexpr std::size_t pool_alignment = 64;

// A block of at least `bytes` bytes aligned to pool_alignment; throws std::bad_alloc. `bytes`
// becomes the block's usable size (it may be larger than asked for: a kept block that fits).
void *pool_take(std::size_t &bytes);
// Gives back a block of pool_take, with the size pool_take gave (or the size asked for: a size
// below pooled_from tells that the block came from the C library).
void pool_give(void *p, std::size_t bytes) noexcept;

// The memory a block of pool_take with room for `bytes` holds (a pool block's whole mapping).
std::size_t pool_footprint(const void *p, std::size_t bytes) noexcept;

// malloc's counterparts over the pool, for storage whose size only the block itself knows
// (numpy's array data): every block carries its size. Null when there is no memory.
void *pool_malloc(std::size_t bytes) noexcept;
void *pool_calloc(std::size_t count, std::size_t size) noexcept;
void *pool_realloc(void *p, std::size_t bytes) noexcept;
void pool_free(void *p) noexcept;

// The end of a host's call: the free blocks beyond pool_bound go back to the system.
void pool_release_surplus() noexcept;

struct PoolStats {
  std::size_t kept = 0;   // bytes of free blocks held for reuse
  std::size_t in_use = 0; // bytes of mapped blocks handed out and not given back
  // Since the process began: kept blocks cut for a shorter one, kept blocks joined with one
  // given back next to them, and kept blocks grown for a longer one.
  std::size_t cuts = 0, joins = 0, grows = 0;
};
PoolStats pool_stats();

// Marks a call of the package in this thread: the outermost one, the host's, when it ends,
// releases the pool's surplus.
class CallScope {
public:
  CallScope() noexcept;
  ~CallScope();
  CallScope(const CallScope &) = delete;
  CallScope &operator=(const CallScope &) = delete;
  bool outermost() const { return outermost_; }

private:
  bool outermost_;
};

// Sets this thread's depth of package calls (as CallScope counts them) and returns the depth it
// had: 0 while the package calls host code back, which then counts as outside the package (a
// call of the package made there is outermost; a block given back there goes beyond the bound at
// once); the depth before it when the host code returns.
int exchange_call_depth(int depth) noexcept;

// std::allocator's counterpart for the package's containers (every vector of the modules and
// the core library): their record-long blocks come from the pool, small ones from the C library.
template <class T> struct PoolAllocator {
  using value_type = T;
  PoolAllocator() noexcept = default;
  template <class U> PoolAllocator(const PoolAllocator<U> &) noexcept {}
  T *allocate(std::size_t n) {
    if (n > std::size_t(-1) / sizeof(T))
      throw std::bad_array_new_length();
    std::size_t bytes = n * sizeof(T); // the block's room is not kept: n tells it back
    if (small(bytes))
      return static_cast<T *>(::operator new(bytes));
    return static_cast<T *>(pool_take(bytes));
  }
  void deallocate(T *p, std::size_t n) noexcept {
    if (small(n * sizeof(T)))
      ::operator delete(p, n * sizeof(T));
    else
      pool_give(p, n * sizeof(T));
  }
  template <class U> bool operator==(const PoolAllocator<U> &) const noexcept { return true; }

private:
  // A small block comes from the C library at its own speed and alignment (most of the
  // package's vectors hold a few values); pool_take would align it to pool_alignment.
  static constexpr bool small(std::size_t bytes) {
    return bytes < pooled_from && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  }
};

template <class T> using pooled_vector = std::vector<T, PoolAllocator<T>>;

// An array of trivial T from the pool, aligned for vector loads and left uninitialised; it grows
// by reset or reserve, its contents not kept.
template <class T> class PoolArray {
public:
  PoolArray() = default;
  explicit PoolArray(std::size_t count) { reset(count); }
  PoolArray(PoolArray &&o) noexcept
      : p_(std::exchange(o.p_, nullptr)), bytes_(std::exchange(o.bytes_, 0)) {}
  PoolArray &operator=(PoolArray &&o) noexcept {
    std::swap(p_, o.p_);
    std::swap(bytes_, o.bytes_);
    return *this;
  }
  ~PoolArray() { pool_give(p_, bytes_); }
  // Room for `count` elements (at least one).
  void reset(std::size_t count) {
    pool_give(std::exchange(p_, nullptr), std::exchange(bytes_, 0));
    if (count > std::size_t(-1) / sizeof(T))
      throw std::bad_array_new_length();
    std::size_t bytes = (count ? count : 1) * sizeof(T);
    p_ = static_cast<T *>(pool_take(bytes));
    bytes_ = bytes;
  }
  // Room for at least `count` elements; the pointer may change.
  T *reserve(std::size_t count) {
    if (!p_ || count > capacity())
      reset(count);
    return p_;
  }
  T *get() const { return p_; }
  T *data() const { return p_; }
  std::size_t capacity() const { return bytes_ / sizeof(T); }
  // The memory the array holds.
  std::size_t bytes() const { return p_ ? pool_footprint(p_, bytes_) : 0; }

private:
  T *p_ = nullptr;
  std::size_t bytes_ = 0;
};

} // namespace lg::num
