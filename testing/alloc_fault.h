// Makes one chosen allocation of a test program fail with std::bad_alloc, so that code meeting a full memory can be
// watched at each of its allocations in turn (what each program must then do: base/README.md). Link the target calvimere_alloc_fault into the test program: it replaces
// the global operator new and delete (plain, array, aligned and nothrow forms) with malloc and free plus this check.
//
//   const long n = testing::CountAllocations([&] { (void)store.Update(change); });
//   for (long i = 0; i < n; ++i) {
//     testing::FailAllocation fail(i);   // the i-th allocation of this thread from here on throws, once
//     auto r = store.Update(change);
//     ...                                // an error or a success, and nothing stored lost
//   }
#pragma once

#include <cstddef>
#include <functional>

namespace calvimere::testing {

// False where the seam cannot replace operator new (ThreadSanitizer's runtime defines it); a test that needs refused
// allocations skips there.
bool AllocationFaultsAvailable();

// Whose allocations are counted: this thread's only (deterministic), or every thread's.
enum class AllocationThreads { This, Any };

// Which allocations fail: the chosen one only, or it and every one after it (memory that has run out for good).
enum class Refusal { Once, FromThenOn };

// While it lives, the `nth` allocation (0: the next one) of the chosen threads fails, and with FromThenOn every later
// one too. One at a time.
class FailAllocation {
 public:
  explicit FailAllocation(long nth, AllocationThreads threads = AllocationThreads::This,
                          Refusal refusal = Refusal::Once);
  ~FailAllocation();
  FailAllocation(const FailAllocation&) = delete;
  FailAllocation& operator=(const FailAllocation&) = delete;

  // Whether the chosen allocation has been asked for and refused.
  bool Failed() const;
};

// Set on a thread that serves the test from outside the code under test (a fake service's): its allocations are
// neither counted nor refused, as they would not be were the service another process. Constant-initialised, so that
// reading it never allocates; a plain variable, so that code of programs without the seam may set it.
inline thread_local bool ThreadOutsideTheTest = false;

// How many allocations `body` makes on the chosen threads.
long CountAllocations(const std::function<void()>& body, AllocationThreads threads = AllocationThreads::This);

// The C allocation functions, counted and refused with operator new (a refusal answers NULL), for a C library that
// takes its own:
//
//   curl_global_init_mem(CURL_GLOBAL_DEFAULT, testing::Malloc, testing::Free, testing::Realloc, testing::Strdup,
//                        testing::Calloc);   // before the process's first use of libcurl
void* Malloc(std::size_t n) noexcept;
void* Calloc(std::size_t count, std::size_t size) noexcept;
void* Realloc(void* p, std::size_t n) noexcept;  // a refusal leaves `p` as it was
char* Strdup(const char* s) noexcept;
void Free(void* p) noexcept;

// The most bytes that the blocks `body` allocates on this thread hold at once (their usable sizes); a block it frees
// that was allocated before it counts against them.
long MostBytesHeld(const std::function<void()>& body);

}  // namespace calvimere::testing
