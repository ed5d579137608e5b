/*
 * Keeps a running count of the bytes held through malloc and the highest value it reached. The
 * counts come either from hooks given to the address sanitizer's runtime or, without it, from
 * replacements of malloc and its relatives that forward to glibc. Both end in note_allocated() and
 * note_freed(), which share a few atomics with the functions that read, restart or arm them. A
 * block must be added and subtracted with the same size, so both sides use the allocator's figure
 * for the block.
 */
#include "app/image/alloc_counter.h"

#include <malloc.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QF_COUNT_WITH_SANITIZER_HOOKS 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define QF_COUNT_WITH_SANITIZER_HOOKS 1
#endif

#ifdef QF_COUNT_WITH_SANITIZER_HOOKS
#include <sanitizer/allocator_interface.h>
#endif

namespace qf::app::image::testing {
namespace {

// Zero before any constructor runs: malloc is called before main.
constinit std::atomic<std::int64_t> g_held{0};
constinit std::atomic<std::int64_t> g_peak{0};
constinit std::atomic<std::uint64_t> g_trigger_bytes{0};
constinit std::atomic<std::atomic<bool>*> g_trigger_flag{nullptr};

// Runs inside malloc itself, so nothing here may allocate: that would call it again.
void note_allocated(std::size_t n) {
  const std::int64_t now = g_held.fetch_add(static_cast<std::int64_t>(n), std::memory_order_relaxed) +
                           static_cast<std::int64_t>(n);
  std::int64_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads `peak`, so the loop also ends once another thread has stored a
  // higher one.
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  if (n >= g_trigger_bytes.load(std::memory_order_relaxed)) {
    // The exchange hands the flag to one caller only, so it is set once however many threads
    // allocate. While nothing is armed it yields null.
    if (std::atomic<bool>* flag = g_trigger_flag.exchange(nullptr)) flag->store(true);
  }
}

void note_freed(std::size_t n) { g_held.fetch_sub(static_cast<std::int64_t>(n), std::memory_order_relaxed); }

}  // namespace

std::int64_t held_bytes() { return g_held.load(); }

std::int64_t restart_peak() {
  const std::int64_t now = g_held.load();
  g_peak.store(now);
  return now;
}

std::int64_t peak_bytes() { return g_peak.load(); }

void set_on_allocation(std::uint64_t bytes, std::atomic<bool>* flag) {
  // Disarmed first and armed last, so that an allocation between these stores cannot set the old
  // flag by the new threshold.
  g_trigger_flag.store(nullptr);
  g_trigger_bytes.store(bytes);
  g_trigger_flag.store(flag);
}

}  // namespace qf::app::image::testing

namespace counted = qf::app::image::testing;

#ifdef QF_COUNT_WITH_SANITIZER_HOOKS

// The sanitizer owns malloc; it tells each allocation and release to these
// hooks, with the size it keeps for the block.
extern "C" void qf_count_malloc(const volatile void*, std::size_t size) { counted::note_allocated(size); }
extern "C" void qf_count_free(const volatile void* p) {
  counted::note_freed(__sanitizer_get_allocated_size(const_cast<const void*>(p)));
}

namespace {
[[maybe_unused]] const int g_hooks_installed =
    __sanitizer_install_malloc_and_free_hooks(qf_count_malloc, qf_count_free);
}  // namespace

#else

// glibc's own entry points, under the names it exports for such wrappers.
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);
void __libc_free(void*);
void* __libc_memalign(std::size_t, std::size_t);
}

namespace {

void* counted_block(void* p) {
  if (p != nullptr) counted::note_allocated(malloc_usable_size(p));
  return p;
}

}  // namespace

extern "C" {

void* malloc(std::size_t n) noexcept { return counted_block(__libc_malloc(n)); }

void* calloc(std::size_t n, std::size_t size) noexcept { return counted_block(__libc_calloc(n, size)); }

void free(void* p) noexcept {
  if (p == nullptr) return;
  // The size has to be read while the block is still held.
  counted::note_freed(malloc_usable_size(p));
  __libc_free(p);
}

void* realloc(void* p, std::size_t n) noexcept {
  const std::size_t before = p != nullptr ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q == nullptr && n != 0) return nullptr;  // p is still held as it was
  // The old size comes off before the new one goes on: a block grown from 1000 to 3000 bytes
  // raises the count by 2000. With `n` zero and a null result the block was freed, and nothing is
  // added back.
  counted::note_freed(before);
  return counted_block(q);
}

void* memalign(std::size_t alignment, std::size_t n) noexcept {
  return counted_block(__libc_memalign(alignment, n));
}

void* aligned_alloc(std::size_t alignment, std::size_t n) noexcept {
  return counted_block(__libc_memalign(alignment, n));
}

int posix_memalign(void** out, std::size_t alignment, std::size_t n) noexcept {
  void* p = __libc_memalign(alignment, n);
  // posix_memalign reports failure by its return value, and `*out` stays untouched.
  if (p == nullptr) return ENOMEM;
  *out = counted_block(p);
  return 0;
}

void* valloc(std::size_t n) noexcept { return counted_block(__libc_memalign(sysconf(_SC_PAGESIZE), n)); }

}  // extern "C"

#endif
