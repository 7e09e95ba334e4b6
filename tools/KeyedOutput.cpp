/*
 * Plays each block on the device first and then, under one lock, passes the write's outcome to the
 * keying along with whether the transmitter is wanted. A second thread wakes about every 100 ms
 * and unkeys on a stall, a time-out or a lost link, sharing the flags and block times with the
 * writer. A stall is over at the next block wanted, but an ended transmission stays ended because
 * nothing sets ended_ back to None.
 */
#include "tools/KeyedOutput.h"

#include <cstdio>

namespace torva {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kWatchPeriod = std::chrono::milliseconds(100);

void say(const std::string& line) { std::fprintf(stderr, "torva-modem: %s\n", line.c_str()); }

}  // namespace

KeyedOutput::KeyedOutput(SoundDeviceLayer& layer, KeyingPort& keying, CatKeying& cat, Limits limits)
    : layer_(layer),
      cat_(cat),
      limits_(limits),
      linkLossesAtStart_(cat.linkLossesWhileKeyed()),
      keying_(layer, keying, cat),
      watcher_([this] { watch(); }) {}

KeyedOutput::~KeyedOutput() {
  {
    // Released before join(), since the watcher must retake this lock to see stopping_ and leave.
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  watcher_.join();
  unkey();
}

void KeyedOutput::arm() {
  std::lock_guard guard(lock_);
  armed_ = true;
  lastBlock_ = Clock::now();
}

bool KeyedOutput::writeOutputBlock(const int16_t* block) {
  const WriteStatus status = layer_.writeOutputBlock(block);
  std::lock_guard guard(lock_);
  const bool wanted = armed_ && ended_.load() == End::None;
  if (wanted) {
    lastBlock_ = Clock::now();
    if (stalled_) say("input flows again: keyed");
    stalled_ = false;
  }
  keying_.followOutput(status, wanted);
  // The time-out runs from the first keying and a stall does not restart it: with 60 s set, a
  // stall from 10 s to 20 s still ends the transmission at 60 s.
  if (keying_.keyed() && !everKeyed_) {
    everKeyed_ = true;
    firstKeyed_ = Clock::now();
  }
  return status != WriteStatus::Queued;
}

void KeyedOutput::unkey() {
  std::lock_guard guard(lock_);
  armed_ = false;
  // Always, keyed or not: an unkey costs nothing and leaves no doubt.
  keying_.unkeyTransmitter();
}

void KeyedOutput::endTransmission(End why) {
  End none = End::None;
  // Only the first reason is kept. The caller already holds lock_, which is not recursive, so it
  // must not be taken here.
  if (!ended_.compare_exchange_strong(none, why)) return;
  keying_.unkeyTransmitter();
}

void KeyedOutput::watch() {
  std::unique_lock guard(lock_);
  while (!stopping_) {
    wake_.wait_for(guard, kWatchPeriod, [this] { return stopping_; });
    if (stopping_) break;
    const auto now = Clock::now();
    if (cat_.linkLossesWhileKeyed() != linkLossesAtStart_ && ended_.load() == End::None) {
      // CatKeying has said so on standard error.
      endTransmission(End::LinkLost);
    }
    if (limits_.timeout.count() > 0 && everKeyed_ && ended_.load() == End::None &&
        now - firstKeyed_ >= limits_.timeout) {
      endTransmission(End::TimedOut);
      const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limits_.timeout).count();
      say("Transmit time-out: unkeyed after " + std::to_string(seconds) + " s");
    }
    if (armed_ && keying_.keyed() && !stalled_ && now - lastBlock_ >= limits_.stall) {
      stalled_ = true;
      keying_.unkeyTransmitter();
      say("no input for " + std::to_string(limits_.stall.count() / 1000) + " s: unkeyed until it flows again");
    }
  }
}

}  // namespace torva
