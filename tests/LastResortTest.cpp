// The last-resort unkey: each way out that no destructor sees (an
// exception nobody catches on another thread, exit() from inside a
// library, an allocation that fails) runs the armed unkey once before the
// process ends, and a disarmed one runs nothing. Each case runs in a child
// process, which reports its unkey through a pipe.

#include "audio/LastResort.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>

namespace torva {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitizerAllocator = true;  // its operator new reports and ends instead
#else
constexpr bool kSanitizerAllocator = false;
#endif

// Where the allocation goes, so that it is not left out.
char* volatile keptAllocation = nullptr;

enum class WayOut { UncaughtOnAThread, ExitInALibrary, FailedAllocation, DisarmedThenExit, StaleDisarmThenExit };

[[noreturn]] void leave(WayOut way) {
  switch (way) {
    case WayOut::UncaughtOnAThread: {
      std::thread([] { throw std::runtime_error("nobody catches this"); }).join();
      break;
    }
    case WayOut::ExitInALibrary:
      std::exit(1);
    case WayOut::FailedAllocation:
      try {
        // More than any allocator gives: the new-handler runs at once.
        volatile std::size_t huge = std::numeric_limits<std::size_t>::max() / 2;
        keptAllocation = new char[huge];
      } catch (const std::bad_alloc&) {
        std::_Exit(3);  // the caller sees the failure as before
      }
      break;
    case WayOut::DisarmedThenExit:
    case WayOut::StaleDisarmThenExit:
      std::exit(0);
  }
  std::_Exit(99);
}

TEST(LastResort, EveryWayOutNoDestructorSeesUnkeysOnce) {
  const struct {
    const char* name;
    WayOut way;
    int exitStatus;  // -1: ends by a signal (abort)
    const char* unkeys;
  } cases[] = {{"an exception nobody catches, on a thread", WayOut::UncaughtOnAThread, -1, "U"},
               {"exit() inside a library", WayOut::ExitInALibrary, 1, "U"},
               {"a failed allocation", WayOut::FailedAllocation, 3, "U"},
               {"disarmed, then exit()", WayOut::DisarmedThenExit, 0, ""},
               {"an earlier arming disarmed, then exit()", WayOut::StaleDisarmThenExit, 0, "U"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.way == WayOut::FailedAllocation && kSanitizerAllocator) continue;
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ends[0]);
      const int report = ends[1];
      const uint64_t earlier = armLastResort([report] { [[maybe_unused]] const ssize_t n = write(report, "E", 1); });
      const uint64_t arming = armLastResort([report] { [[maybe_unused]] const ssize_t n = write(report, "U", 1); });
      if (c.way == WayOut::DisarmedThenExit) disarmLastResort(arming);
      if (c.way == WayOut::StaleDisarmThenExit) disarmLastResort(earlier);
      leave(c.way);
    }
    close(ends[1]);
    std::string unkeys;
    char byte = 0;
    while (read(ends[0], &byte, 1) == 1) unkeys += byte;
    close(ends[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(unkeys, c.unkeys);
    if (c.exitStatus < 0) {
      EXPECT_TRUE(WIFSIGNALED(status));
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exitStatus);
    }
  }
}

}  // namespace
}  // namespace torva
