#include "audio/LastResort.h"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <new>

namespace torva {
namespace {

struct Hook {
  std::mutex lock;
  std::function<void()> unkey;
  uint64_t arming = 0;  // the number of the armed unkey
  // Given back to the allocator when an allocation fails, so that the
  // unkey itself has memory to work with.
  void* reserve = nullptr;
  std::terminate_handler previousTerminate = nullptr;
  bool installed = false;
};

// Never destroyed: the atexit hook and a terminate on another thread may
// run while static objects go.
Hook& hook() {
  static auto* instance = new Hook;
  return *instance;
}

constexpr std::size_t kReserveBytes = 1 << 20;

[[noreturn]] void onTerminate() {
  runLastResort();
  const std::terminate_handler previous = hook().previousTerminate;
  if (previous != nullptr) previous();
  std::abort();
}

void onAllocationFailure() {
  Hook& h = hook();
  {
    std::lock_guard guard(h.lock);
    std::free(h.reserve);
    h.reserve = nullptr;
  }
  runLastResort();
  // The allocation fails as it would have: the caller unwinds, or ends.
  std::set_new_handler(nullptr);
  throw std::bad_alloc();
}

void atExit() { runLastResort(); }

}  // namespace

uint64_t armLastResort(std::function<void()> unkey) {
  Hook& h = hook();
  std::lock_guard guard(h.lock);
  h.unkey = std::move(unkey);
  const uint64_t arming = ++h.arming;
  if (h.reserve == nullptr) h.reserve = std::malloc(kReserveBytes);
  std::set_new_handler(onAllocationFailure);
  if (!h.installed) {
    h.installed = true;
    h.previousTerminate = std::set_terminate(onTerminate);
    std::atexit(atExit);
  }
  return arming;
}

void disarmLastResort(uint64_t arming) {
  Hook& h = hook();
  std::lock_guard guard(h.lock);
  if (h.arming == arming) h.unkey = nullptr;
}

void runLastResort() {
  std::function<void()> unkey;
  {
    Hook& h = hook();
    std::lock_guard guard(h.lock);
    unkey.swap(h.unkey);
  }
  if (unkey) unkey();
}

}  // namespace torva
