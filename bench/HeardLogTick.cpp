// bench_heard_log_tick: what a heard log that cannot be written at once
// costs the desktop's 150 ms timer.
//
// The terminal receives an over on the simulated port (at 4 times real
// time) and is ticked every 150 ms, as the desktop's timer does, while
// another open file of the log holds its lock (as another program sharing
// the log would). The lock goes HOLD seconds after the signal has ended.
// Printed: the longest tick and the longest period between two tick starts,
// each against the same run without the lock, the ticks made while the log
// was locked against the ticks due in that time, and when the record
// reached the file after the lock went.
//
//   bench_heard_log_tick [--hold S]

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../tests/TestFrames.h"
#include "../tests/TestTerminal.h"
#include "audio/KeyingPort.h"
#include "audio/SimulatedPort.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A keying seam that opens nothing: no keying in this bench.
class NoLines : public SerialLineControl {
 public:
  int openDevice(const std::string&) override { return 42; }  // never used: the seam records nothing
  int setLines(int, int) override { return 0; }
  int clearLines(int, int) override { return 0; }
  void closeDevice(int) override {}
};

struct RunResult {
  double longestTickS = 0.0;
  double longestPeriodS = 0.0;
  int ticksWhileLocked = 0;
  int ticksDueWhileLocked = 0;
  double recordAfterReleaseS = -1.0;  // < 0: not logged within the run
};

bool logged(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str().find("<CALL:") != std::string::npos;
}

RunResult run(const std::string& path, bool locked, double holdS) {
  std::filesystem::remove(path);
  int lockFd = -1;
  if (locked) {
    lockFd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
      std::fprintf(stderr, "cannot lock %s: %s\n", path.c_str(), std::strerror(errno));
      std::exit(1);
    }
  }
  TransmitSettings settings;
  settings.callsign = "DL1ABC";
  std::vector<int16_t> signal = transmitFrames(test::randomFrames(8 * 25, 1), settings);
  std::atomic<std::size_t> played{0};
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 4.0);
  port.setSource([&](int device, int16_t* block, int length) {
    for (int i = 0; i < length; ++i) {
      const std::size_t at = played + static_cast<std::size_t>(i);
      block[i] = device == 0 && at < signal.size() ? signal[at] : int16_t(0);
    }
    if (device == 0) played += static_cast<std::size_t>(length);
  });
  NoLines lines;
  test::TestTerminal terminal(port, lines, {.heardLogPath = path});
  terminal.startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  terminal->setDialFrequency(14236000.0);
  terminal->startProcessing();

  // The lock goes from a thread of its own, so that a tick stuck on it
  // comes free when the time is up.
  const auto start = Clock::now();
  const auto signalEnd = start + std::chrono::duration<double>(double(signal.size()) / 48000.0 / 4.0) + 1s;
  const auto release = signalEnd + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(holdS));
  std::atomic<bool> released{!locked};
  std::thread unlocker([&] {
    if (!locked) return;
    std::this_thread::sleep_until(release);
    ::flock(lockFd, LOCK_UN);
    ::close(lockFd);
    released = true;
  });
  RunResult r;
  auto next = start;
  auto lastStart = start;
  const auto end = release + 6s;
  while (Clock::now() < end) {
    std::this_thread::sleep_until(next);
    next += 150ms;
    const auto t0 = Clock::now();
    r.longestPeriodS = std::max(r.longestPeriodS, std::chrono::duration<double>(t0 - lastStart).count());
    lastStart = t0;
    terminal->tick();
    const auto t1 = Clock::now();
    r.longestTickS = std::max(r.longestTickS, std::chrono::duration<double>(t1 - t0).count());
    if (locked && t1 < release) ++r.ticksWhileLocked;
    if (released && r.recordAfterReleaseS < 0 && logged(path)) {
      r.recordAfterReleaseS = std::chrono::duration<double>(t1 - release).count();
    }
    if (next < Clock::now()) next = Clock::now();  // a late tick does not make the next ones come in a burst
  }
  r.ticksDueWhileLocked = locked ? 1 + static_cast<int>(std::chrono::duration<double>(release - start).count() / 0.15) : 0;
  terminal->stop();
  unlocker.join();
  return r;
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  double holdS = 5.0;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--hold") == 0) holdS = std::atof(argv[i + 1]);
  }
  char dirTemplate[] = "/tmp/torva-heard-bench-XXXXXX";
  const char* dir = ::mkdtemp(dirTemplate);
  if (dir == nullptr) return 1;
  const std::string path = std::string(dir) + "/heard.adi";
  const torva::RunResult free = torva::run(path, false, holdS);
  const torva::RunResult held = torva::run(path, true, holdS);
  std::filesystem::remove_all(dir);
  std::printf("log free:   longest tick %.3f ms, longest tick period %.3f s\n", 1e3 * free.longestTickS,
              free.longestPeriodS);
  std::printf("log locked: longest tick %.3f ms (%.1f x free), longest tick period %.3f s (%.2f x the 150 ms timer)\n",
              1e3 * held.longestTickS, held.longestTickS / free.longestTickS, held.longestPeriodS,
              held.longestPeriodS / 0.15);
  std::printf("            %d of %d ticks due while the lock was held were made (%.0f %%)\n", held.ticksWhileLocked,
              held.ticksDueWhileLocked, 100.0 * held.ticksWhileLocked / std::max(1, held.ticksDueWhileLocked));
  if (held.recordAfterReleaseS >= 0) {
    std::printf("            the record reached the file %.2f s after the lock went (lock held %.1f s)\n",
                held.recordAfterReleaseS, holdS);
  } else {
    std::printf("            the record did not reach the file within 6 s after the lock went\n");
  }
  return 0;
}
