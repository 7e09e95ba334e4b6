#pragma once
// The unkey of last resort, for the ways out of a process that no
// destructor or signal handler sees: std::terminate (an exception nobody
// catches, on any thread), exit() called inside a library (Qt's when the
// X connection breaks), and an allocation that fails. armLastResort
// installs a terminate handler, a new-handler and an atexit hook once per
// process; each runs the armed unkey (once per arming) before the process
// goes on to end. Like signal dispositions these are the process's own, so
// this is the one process-wide hook there is.

#include <cstdint>
#include <functional>

namespace torva {

// Arms the unkey to run (it must return within about a second), in place
// of any armed before; the arming's number.
uint64_t armLastResort(std::function<void()> unkey);
// Nothing to unkey any more (the owner is going in order): disarms the
// arming of that number, if it is still the armed one.
void disarmLastResort(uint64_t arming);

// Armed for as long as it lives, however its scope is left.
class LastResortArming {
 public:
  explicit LastResortArming(std::function<void()> unkey) : arming_(armLastResort(std::move(unkey))) {}
  ~LastResortArming() { disarmLastResort(arming_); }
  LastResortArming(const LastResortArming&) = delete;
  LastResortArming& operator=(const LastResortArming&) = delete;

 private:
  uint64_t arming_;
};
// Runs the armed unkey now, if any, and disarms it.
void runLastResort();

}  // namespace torva
