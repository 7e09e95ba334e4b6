// A translation unit of its own, so the compiler never pairs the replaced
// operators with the standard ones inline.

#include "AllocationCount.h"

#include <cstdlib>
#include <new>

namespace {
thread_local long tAllocations = 0;
thread_local bool tCounting = false;
}  // namespace

namespace torva {

void startCountingAllocations() {
  tAllocations = 0;
  tCounting = true;
}

long stopCountingAllocations() {
  tCounting = false;
  return tAllocations;
}

}  // namespace torva

void* operator new(std::size_t n) {
  if (tCounting) ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) { return ::operator new(n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
