#pragma once
// Helpers shared by the tests that run the processing thread: a keying seam
// that records the modem-control calls, collecting status lines, and
// waiting for a condition.

#include <sys/ioctl.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "audio/KeyingPort.h"
#include "audio/StatusLines.h"
#include "audio/WavePort.h"

namespace torva::test {

// Records the modem-control calls ("open PATH", "set RTS", "clear RTS|DTR",
// "close") instead of touching a serial device. After unplug() every line
// call fails as the kernel fails it on a serial adapter that was pulled out,
// and is recorded with " (gone)".
class RecordingLines : public SerialLineControl {
 public:
  int openDevice(const std::string& path) override {
    record("open " + path);
    return 42;
  }
  int setLines(int, int bits) override { return lineCall("set", bits); }
  int clearLines(int, int bits) override { return lineCall("clear", bits); }
  void closeDevice(int) override { record("close"); }

  void unplug() { unplugged_ = true; }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }

 private:
  static const char* lineName(int bits) {
    if (bits == (TIOCM_RTS | TIOCM_DTR)) return "RTS|DTR";
    if (bits == TIOCM_RTS) return "RTS";
    if (bits == TIOCM_DTR) return "DTR";
    return "?";
  }
  int lineCall(const char* what, int bits) {
    record(std::string(what) + " " + lineName(bits) + (unplugged_ ? " (gone)" : ""));
    if (!unplugged_) return 0;
    errno = EIO;
    return -1;
  }
  void record(std::string call) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(call));
  }
  std::atomic<bool> unplugged_{false};
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Collects status lines; str() gives them each with its line end.
class StatusText {
 public:
  StatusLines sink() {
    return [this](const char* line) {
      std::lock_guard<std::mutex> g(lock_);
      text_ += line;
      text_ += '\n';
    };
  }
  std::string str() {
    std::lock_guard<std::mutex> g(lock_);
    return text_;
  }

 private:
  std::mutex lock_;
  std::string text_;
};

// Polls done() until it holds; false if the limit passes first.
template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace torva::test
