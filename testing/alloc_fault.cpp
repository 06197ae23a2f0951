/*
 * Replaces the global allocation operators so a test can count the allocations of a piece of code,
 * make one chosen allocation throw, or weigh the peak bytes held. Shared atomics hold the mode and
 * the counter, and thread-local flags limit the check to the arming thread unless any thread was
 * chosen. Each operator new passes through refuse() before calling malloc or posix_memalign. Where
 * ThreadSanitizer owns operator new, only the C allocation functions are built, and they simply
 * forward.
 */
#include "testing/alloc_fault.h"

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>

// ThreadSanitizer's runtime brings its own global operator new, which cannot be replaced a second time.
#if defined(__SANITIZE_THREAD__)
#define CALVIMERE_ALLOC_FAULT 0
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define CALVIMERE_ALLOC_FAULT 0
#endif
#endif
#ifndef CALVIMERE_ALLOC_FAULT
#define CALVIMERE_ALLOC_FAULT 1
#endif

namespace calvimere::testing {
namespace {

// Off: nothing is counted. Count: every allocation is counted. Fail: the allocation that brings the count to zero
// fails and turns the mode off. FailOn: that allocation and every later one fail.
enum Mode { off, count, fail, failOn };

// Read with acquire in refuse() and written last with release in arm(), so any thread that sees a
// mode also sees the counter set for it.
std::atomic<int> mode{off};
std::atomic<bool> anyThread{false};
// Counts up in count mode; in the fail modes it counts down to the allocation to refuse.
std::atomic<long> counter{0};
std::atomic<bool> failed{false};
thread_local bool watched = false;  // constant-initialised: reading it never allocates
// What this thread's blocks hold while MostBytesHeld weighs them.
thread_local bool weighed = false;
thread_local long held = 0;
thread_local long mostHeld = 0;

// The mode is set to off first, so an allocation on another thread meanwhile is not judged against
// a half-set counter or a stale one.
void arm(int m, long n, AllocationThreads threads) {
  mode.store(off);
  // Only the arming thread is marked, so with AllocationThreads::This every other thread passes
  // unchecked.
  watched = true;
  anyThread.store(threads == AllocationThreads::Any);
  counter.store(n);
  failed.store(false);
  mode.store(m, std::memory_order_release);
}

// Leaves counter and failed as they are, so CountAllocations and Failed() can still read them
// afterwards.
void disarm() {
  mode.store(off);
  watched = false;
}

}  // namespace

bool AllocationFaultsAvailable() { return CALVIMERE_ALLOC_FAULT != 0; }

FailAllocation::FailAllocation(long nth, AllocationThreads threads, Refusal refusal) {
  arm(refusal == Refusal::Once ? fail : failOn, nth, threads);
}
FailAllocation::~FailAllocation() { disarm(); }
bool FailAllocation::Failed() const { return failed.load(); }

long CountAllocations(const std::function<void()>& body, AllocationThreads threads) {
  arm(count, 0, threads);
  body();
  disarm();
  return counter.load();
}

// Usable sizes are tracked only on this thread; held may go negative when body frees blocks made
// before it.
long MostBytesHeld(const std::function<void()>& body) {
  held = 0;
  mostHeld = 0;
  weighed = true;
  body();
  weighed = false;
  return mostHeld;
}

}  // namespace calvimere::testing

#if CALVIMERE_ALLOC_FAULT
namespace {

using namespace calvimere::testing;

bool refuse() noexcept {
  const int m = mode.load(std::memory_order_acquire);
  // Threads serving the test from outside, and unwatched threads when only this thread counts, are
  // never counted or refused.
  if (m == off || ThreadOutsideTheTest || (!watched && !anyThread.load(std::memory_order_relaxed))) return false;
  if (m == count) {
    counter.fetch_add(1, std::memory_order_relaxed);
    return false;
  }
  if (m == failOn) {
    // fetch_sub returns the old value: with nth 2, the calls see 2, 1, then 0, so the third is
    // refused, and every later one is refused too as the counter keeps falling.
    if (counter.fetch_sub(1, std::memory_order_acq_rel) > 0) return false;
    failed.store(true);
    return true;
  }
  // Once a thread has seen zero, the exchange turns the mode off, so later allocations pass. If
  // the mode is no longer fail by then, nothing is refused.
  if (counter.fetch_sub(1, std::memory_order_acq_rel) != 0) return false;
  int expected = fail;
  if (!mode.compare_exchange_strong(expected, off)) return false;
  failed.store(true);
  return true;
}

void* weigh(void* p) noexcept {
  if (weighed) {
    // The usable size can exceed the requested size; it is the one release() subtracts, so the two
    // always agree.
    held += static_cast<long>(::malloc_usable_size(p));
    if (held > mostHeld) mostHeld = held;
  }
  return p;
}

void release(void* p) noexcept {
  if (weighed && p != nullptr) held -= static_cast<long>(::malloc_usable_size(p));
  std::free(p);
}

void* allocate(std::size_t n) {
  if (refuse()) throw std::bad_alloc();
  // A zero-byte request still asks for one byte, since operator new must return a distinct
  // non-null pointer, and malloc(0) may return null.
  if (void* p = std::malloc(n ? n : 1)) return weigh(p);
  throw std::bad_alloc();
}

void* allocateAligned(std::size_t n, std::align_val_t a) {
  if (refuse()) throw std::bad_alloc();
  std::size_t align = static_cast<std::size_t>(a);
  // posix_memalign requires an alignment that is a power of two and at least sizeof(void*);
  // align_val_t is always a power of two, so only the minimum needs raising.
  if (align < sizeof(void*)) align = sizeof(void*);
  void* p = nullptr;
  if (::posix_memalign(&p, align, n ? n : 1) == 0) return weigh(p);
  throw std::bad_alloc();
}

}  // namespace

namespace calvimere::testing {

// These are counted and refused like operator new but not weighed, and Free does not adjust the
// weight either.
void* Malloc(std::size_t n) noexcept { return refuse() ? nullptr : std::malloc(n); }
void* Calloc(std::size_t count, std::size_t size) noexcept { return refuse() ? nullptr : std::calloc(count, size); }
void* Realloc(void* p, std::size_t n) noexcept { return refuse() ? nullptr : std::realloc(p, n); }
char* Strdup(const char* s) noexcept { return refuse() ? nullptr : ::strdup(s); }
void Free(void* p) noexcept { std::free(p); }

}  // namespace calvimere::testing

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
// The nothrow forms run the same check and turn the bad_alloc into a null result.
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return allocate(n);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(n, a);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  try {
    return allocateAligned(n, a);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
// Each delete form goes through release(), because every operator new above allocates with malloc
// or posix_memalign, both of which free accepts.
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
#else
namespace calvimere::testing {

void* Malloc(std::size_t n) noexcept { return std::malloc(n); }
void* Calloc(std::size_t count, std::size_t size) noexcept { return std::calloc(count, size); }
void* Realloc(void* p, std::size_t n) noexcept { return std::realloc(p, n); }
char* Strdup(const char* s) noexcept { return ::strdup(s); }
void Free(void* p) noexcept { std::free(p); }

}  // namespace calvimere::testing
#endif
