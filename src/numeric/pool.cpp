#include "numeric/pool.hpp"

#include "numeric/fork_safe.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define LG_POOL_ASAN 1
#else
#define LG_POOL_ASAN 0
#endif

namespace lg::num {

namespace {

constexpr std::align_val_t alignment{pool_alignment};

// Right before a holder's storage lies the header of its block: the length of the block, the
// room the holder has and what kind of block it is. A block of the pool starts with one alignment
// unit that ends with the header; a small block of pool_malloc (from malloc, which aligns to 16
// bytes, as numpy's array data need) starts with the header itself.
struct Header {
  std::size_t length;
  std::size_t room;
  std::size_t spare;
  std::size_t kind;
};
constexpr std::size_t header = pool_alignment; // before a pool block's storage
static_assert(sizeof(Header) <= header && sizeof(Header) % 16 == 0);
constexpr std::size_t kind_mapped = 0x6c672d6d6170; // a block of the pool
constexpr std::size_t kind_small = 0x6c672d736d6c;  // a small block of pool_malloc

// The header of the block whose storage starts at p.
Header &head(void *p) {
  return *reinterpret_cast<Header *>(static_cast<char *>(p) - sizeof(Header));
}
// The header of the pool block that starts at base.
Header &header_of(char *base) { return head(base + header); }
char *base_of(void *p) { return static_cast<char *>(p) - header; }

std::size_t page_size() {
  static const std::size_t page = [] {
    const long p = sysconf(_SC_PAGESIZE);
    return p > 0 ? (std::size_t)p : std::size_t(4096);
  }();
  return page;
}

// Whole pages for `bytes` of storage and the header; 0 when that does not fit in a size_t.
std::size_t length_for(std::size_t bytes) {
  const std::size_t page = page_size();
  if (bytes > std::size_t(-1) - header - page)
    return 0;
  return (bytes + header + page - 1) / page * page;
}

// A block of 2 MB or more asks for huge pages where the system offers them: a record-long array
// then costs one fault every 2 MB instead of one every page (a fault costs microseconds, and a
// week-long record's arrays would take tens of thousands of them).
constexpr std::size_t huge_from = std::size_t(2) << 20;
void ask_huge(void *p, std::size_t length) {
  if (length >= huge_from)
    madvise(p, length, MADV_HUGEPAGE); // a hint: where it is refused, pages stay small
}
char *system_block(std::size_t length) {
  // A block for huge pages starts on a huge page's boundary, so that only its last part, past
  // the last whole huge page, takes small ones.
  const std::size_t slack = length >= huge_from ? huge_from - page_size() : 0;
  if (length > std::size_t(-1) - slack)
    return nullptr;
  void *p =
      mmap(nullptr, length + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    return nullptr;
  char *base = static_cast<char *>(p);
  if (slack) {
    const std::size_t head = (huge_from - (std::uintptr_t)base % huge_from) % huge_from;
    if (head)
      munmap(base, head);
    if (slack - head)
      munmap(base + head + length, slack - head);
    base += head;
  }
  ask_huge(base, length);
  return base;
}
void system_release(char *base, std::size_t length) { munmap(base, length); }
// Grown where it lies or moved: its pages come along, only the rest is new.
char *system_grow(char *base, std::size_t old_length, std::size_t length) {
  void *q = mremap(base, old_length, length, MREMAP_MAYMOVE);
  if (q == MAP_FAILED)
    return nullptr;
  ask_huge(q, length);
  return static_cast<char *>(q);
}

// Under AddressSanitizer the pool marks by hand what a caller may touch: of a block in use its
// header and the room its holder asked for; of a kept block its header only. The front of every
// block's first unit, before its header, is never touched, a guard against the block before it
// in memory. A read or write outside what a holder has is then reported as for a heap block,
// while the pool cuts, joins and grows its blocks as in any build. A block's range is cleared
// before it goes back to the system or moves, so that addresses the system hands out again are
// clean.
#if LG_POOL_ASAN
void poison(const void *p, std::size_t bytes) { ASAN_POISON_MEMORY_REGION(p, bytes); }
void unpoison(const void *p, std::size_t bytes) { ASAN_UNPOISON_MEMORY_REGION(p, bytes); }
#else
void poison(const void *, std::size_t) {}
void unpoison(const void *, std::size_t) {}
#endif
constexpr std::size_t guard = header - sizeof(Header);
void mark_header(char *base) {
  poison(base, guard);
  unpoison(base + guard, sizeof(Header));
}
// `clean`: the block's storage is not marked at all (fresh from the system, or grown after its
// marks were cleared), so that the room needs no clearing: clearing the marks of a record-long
// block would commit the sanitizer's own memory for it.
void mark_in_use(char *base, std::size_t length, std::size_t room, bool clean = false) {
  mark_header(base);
  if (!clean)
    unpoison(base + header, room);
  poison(base + header + room, length - header - room);
}
void mark_kept(char *base, std::size_t length) {
  mark_header(base);
  poison(base + header, length - header);
}

class Pool {
public:
  // A block with room for `bytes` (at least pooled_from); null when there is no memory, the kept
  // blocks then as they were. `bytes` becomes the room the block has; `zero_from`, when given,
  // where its storage is known to hold zeros from on (pages fresh from the system; the room
  // when none are).
  void *take(std::size_t &bytes, std::size_t *zero_from = nullptr) noexcept {
    const std::size_t length = length_for(bytes);
    if (length == 0)
      return nullptr;
    char *base = reuse(length);
    std::size_t fresh_from = 0; // where the block's fresh pages start
    bool clean = false;         // no sanitizer marks on it
    if (base) {
      fresh_from = header_of(base).length;
      if (fresh_from < length) {
        const std::size_t old_length = fresh_from;
        unpoison(base, old_length);
        char *grown = system_grow(base, old_length, length);
        if (grown) {
          base = grown;
          header_of(base).length = length;
          grows_.fetch_add(1, std::memory_order_relaxed);
          clean = true;
        } else { // the block it was to grow stays kept; a block of its own may still fit
          keep(base, old_length);
          base = nullptr;
        }
      }
    }
    if (!base) {
      base = system_block(length);
      if (!base)
        return nullptr;
      header_of(base) = {length, 0, 0, kind_mapped};
      fresh_from = header;
      clean = true;
    }
    in_use_.fetch_add(header_of(base).length, std::memory_order_relaxed);
    if (!LG_POOL_ASAN)
      bytes = header_of(base).length - header;
    header_of(base).room = bytes;
    mark_in_use(base, header_of(base).length, bytes, clean);
    if (zero_from)
      *zero_from = std::min(fresh_from - header, bytes);
    return base + header;
  }

  void give(char *base) noexcept {
    const std::size_t length = header_of(base).length;
    in_use_.fetch_sub(length, std::memory_order_relaxed);
    keep(base, length);
  }

  // A block of `length` bytes among the kept ones, or back to the system when there is no room
  // to note it.
  void keep(char *base, std::size_t length) noexcept {
    mark_kept(base, length);
    {
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      try {
        free_.emplace_back(base, length);
        kept_ += length;
        join_neighbours();
        kept_now_.store(kept_, std::memory_order_relaxed);
        return;
      } catch (...) { // no room to note it: given back at once
      }
    }
    unpoison(base, length);
    system_release(base, length);
  }

  // The newest blocks that fit within the bound together stay; the others go back.
  void release_surplus() noexcept {
    if (kept_now_.load(std::memory_order_relaxed) <= pool_bound)
      return;
    std::vector<std::pair<char *, std::size_t>> dropped;
    {
      std::lock_guard<ForkSafeMutex> lock(mutex_);
      try {
        dropped.reserve(free_.size());
      } catch (...) {
        return; // tried again at the next call's end
      }
      // Kept blocks are moved to the back in their order, so that free_ stays oldest first. A
      // block that does not fit whole keeps its front, as much as fits (a block of joined parts
      // can be longer than the bound).
      std::size_t total = 0, kept_at = free_.size();
      for (std::size_t i = free_.size(); i-- > 0;) {
        auto [base, length] = free_[i];
        const std::size_t room = (pool_bound - total) / page_size() * page_size();
        if (length <= room) {
          total += length;
          free_[--kept_at] = free_[i];
        } else if (room >= pooled_from + header) {
          dropped.emplace_back(base + room, length - room);
          header_of(base).length = room;
          total += room;
          free_[--kept_at] = {base, room};
        } else {
          dropped.push_back(free_[i]);
        }
      }
      free_.erase(free_.begin(), free_.begin() + (std::ptrdiff_t)kept_at);
      kept_ = total;
      kept_now_.store(kept_, std::memory_order_relaxed);
    }
    for (auto &[base, length] : dropped) {
      unpoison(base, length);
      system_release(base, length);
    }
  }

  PoolStats stats() {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    return {kept_, in_use_.load(std::memory_order_relaxed), cuts_, joins_,
            grows_.load(std::memory_order_relaxed)};
  }

private:
  // A kept block for `length` bytes: the smallest of those that hold it with at most half again
  // to spare (a longer one would hold pages that stay unused); else the front of the smallest
  // longer one, whose rest stays in the pool as a block of its own; else the longest shorter one,
  // to be grown; else none.
  char *reuse(std::size_t length) noexcept {
    std::lock_guard<ForkSafeMutex> lock(mutex_);
    const std::size_t none = free_.size();
    std::size_t fit = none, longer = none, shorter = none;
    for (std::size_t i = 0; i < free_.size(); ++i) {
      const std::size_t l = free_[i].second;
      if (l >= length) {
        if (l - length <= length / 2) {
          if (fit == none || l < free_[fit].second)
            fit = i;
        } else if (longer == none || l < free_[longer].second) {
          longer = i;
        }
      } else if (shorter == none || l > free_[shorter].second) {
        shorter = i;
      }
    }
    if (fit == none && longer != none) {
      // The rest keeps the longer block's place (and age) in the pool.
      char *base = free_[longer].first;
      const std::size_t rest = free_[longer].second - length;
      mark_kept(base + length, rest);
      header_of(base + length) = {rest, 0, 0, kind_mapped};
      free_[longer] = {base + length, rest};
      header_of(base).length = length;
      kept_ -= length;
      kept_now_.store(kept_, std::memory_order_relaxed);
      ++cuts_;
      return base;
    }
    const std::size_t pick = fit != none ? fit : longer != none ? longer : shorter;
    if (pick == none)
      return nullptr;
    char *base = free_[pick].first;
    kept_ -= free_[pick].second;
    kept_now_.store(kept_, std::memory_order_relaxed);
    free_.erase(free_.begin() + (std::ptrdiff_t)pick);
    return base;
  }

  // The block just given back (the last) joined with a kept block that ends where it starts and
  // one that starts where it ends: the parts of a block that was cut come together again, so that
  // a later block as long as the whole takes their pages instead of fresh ones. The joined block
  // takes the place (and age) of the newest.
  void join_neighbours() {
    auto [base, length] = free_.back();
    bool joined = false;
    for (std::size_t i = 0; i + 1 < free_.size();) {
      auto [b, l] = free_[i];
      if (b + l == base || base + length == b) {
        base = std::min(base, b);
        length += l;
        ++joins_;
        joined = true;
        free_.erase(free_.begin() + (std::ptrdiff_t)i);
        i = 0;
        continue;
      }
      ++i;
    }
    if (joined) // the headers of the parts after the first are storage now
      mark_kept(base, length);
    header_of(base).length = length;
    header_of(base).kind = kind_mapped;
    free_.back() = {base, length};
  }

  ForkSafeMutex mutex_;
  std::vector<std::pair<char *, std::size_t>> free_; // kept blocks and their lengths, oldest first
  std::size_t kept_ = 0;
  std::atomic<std::size_t> kept_now_{0}; // kept_, read without the lock
  std::atomic<std::size_t> in_use_{0};
  std::size_t cuts_ = 0, joins_ = 0; // under the lock
  std::atomic<std::size_t> grows_{0};
};

Pool &pool() {
  static Pool *p = new Pool; // never destroyed: blocks may be given back during static teardown
  return *p;
}
// Made while the library loads, not by the first thread that takes a block.
[[maybe_unused]] Pool &pool_at_load = pool();

thread_local int call_depth = 0;

// Outside any call of the package (a host dropping arrays of an earlier result), what a block
// given back adds beyond the bound goes at once.
void after_give() noexcept {
  if (call_depth == 0)
    pool().release_surplus();
}

} // namespace

void *pool_take(std::size_t &bytes) {
  if (bytes < pooled_from)
    return ::operator new(bytes ? bytes : 1, alignment);
  void *p = pool().take(bytes);
  if (!p)
    throw std::bad_alloc();
  return p;
}

void pool_give(void *p, std::size_t bytes) noexcept {
  if (!p)
    return;
  if (bytes < pooled_from) {
    ::operator delete(p, alignment);
    return;
  }
  pool().give(base_of(p));
  after_give();
}

std::size_t pool_footprint(const void *p, std::size_t bytes) noexcept {
  if (!p || bytes < pooled_from)
    return bytes;
  return header_of(base_of(const_cast<void *>(p))).length;
}

namespace {

// pool_malloc, and pool_calloc when `zeroed`: a block of the pool is cleared only where it is not
// known to be zero already (pages fresh from the system are), so that a zeroed array commits
// only the pages that are written.
void *allocate(std::size_t bytes, bool zeroed) noexcept {
  if (bytes >= pooled_from) {
    std::size_t room = bytes, zero_from = 0;
    void *p = pool().take(room, &zero_from);
    if (p && zeroed)
      std::memset(p, 0, std::min(zero_from, bytes));
    return p;
  }
  if (bytes > std::size_t(-1) - sizeof(Header))
    return nullptr;
  char *base = static_cast<char *>(zeroed ? std::calloc(1, bytes + sizeof(Header))
                                          : std::malloc(bytes + sizeof(Header)));
  if (!base)
    return nullptr;
  char *p = base + sizeof(Header);
  head(p) = {bytes + sizeof(Header), bytes, 0, kind_small};
  return p;
}

} // namespace

void *pool_malloc(std::size_t bytes) noexcept { return allocate(bytes, false); }

void *pool_calloc(std::size_t count, std::size_t size) noexcept {
  if (size && count > std::size_t(-1) / size)
    return nullptr;
  return allocate(count * size, true);
}

void *pool_realloc(void *p, std::size_t bytes) noexcept {
  if (!p)
    return pool_malloc(bytes);
  const std::size_t room = head(p).room;
  if (head(p).kind == kind_mapped) {
    // A block that holds the new size without leaving half of it unused stays where it is.
    const std::size_t capacity = head(p).length - header;
    if (bytes <= capacity && bytes >= capacity / 2) {
      if (LG_POOL_ASAN) { // the room asked for, which the caller may touch, changes
        head(p).room = bytes;
        mark_in_use(base_of(p), head(p).length, bytes);
      }
      return p;
    }
  }
  void *q = pool_malloc(bytes);
  if (!q)
    return nullptr;
  std::memcpy(q, p, std::min(room, bytes));
  pool_free(p);
  return q;
}

void pool_free(void *p) noexcept {
  if (!p)
    return;
  if (head(p).kind == kind_small) {
    std::free(static_cast<char *>(p) - sizeof(Header));
    return;
  }
  pool().give(base_of(p));
  after_give();
}

void pool_release_surplus() noexcept { pool().release_surplus(); }

PoolStats pool_stats() { return pool().stats(); }

int exchange_call_depth(int depth) noexcept { return std::exchange(call_depth, depth); }

CallScope::CallScope() noexcept : outermost_(call_depth++ == 0) {}
CallScope::~CallScope() {
  if (--call_depth == 0)
    pool_release_surplus();
}

} // namespace lg::num
