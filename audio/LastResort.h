#pragma once
// The unkey of last resort, for the ways out of a process that no
// destructor or signal handler sees: std::terminate (an exception nobody
// catches, on any thread), exit() called inside a library (Qt's when the
// X connection breaks), and an allocation that fails. armLastResort
// installs a terminate handler, a new-handler and an atexit hook once per
// process; each runs the armed unkey (once per arming) before the process
// goes on to end. Like signal dispositions these are the process's own, so
// this is the one process-wide hook there is.

#include <functional>

namespace torva {

// The unkey to run; it must return within about a second.
void armLastResort(std::function<void()> unkey);
// Nothing to unkey any more (the owner is going in order).
void disarmLastResort();
// Runs the armed unkey now, if any, and disarms it.
void runLastResort();

}  // namespace torva
