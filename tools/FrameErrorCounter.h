#pragma once
// Counts bit and frame errors of received frames against the sent ones as
// both arrive, following the receiver's lead and the slips of a few frames
// that a fade can cause. Only a bounded window of frames is kept, so a test
// of any length takes the same memory.

#include <cstddef>
#include <cstdint>
#include <deque>

#include "tools/CodecFrame.h"

namespace torva {

struct ErrorCount {
  long bits = 0;
  long bitErrors = 0;
  long frames = 0;
  long frameErrors = 0;
  long leadFrames = 0;  // received frames before the first sent one
  long slips = 0;       // times the receiver's lead changed: frames skipped or repeated
};

class FrameErrorCounter {
 public:
  // Frames the receiver may run ahead of or behind the sender before the
  // oldest are judged with what has arrived (about three hours of frames):
  // far beyond any real lead or slip, but a bound.
  static constexpr std::size_t kDefaultWindow = std::size_t(1) << 18;

  // Counting starts at sent frame skip.
  explicit FrameErrorCounter(int skip, std::size_t window = kDefaultWindow);
  void addSent(const CodecFrame& frame);
  void addReceived(const CodecFrame& frame);
  // Both streams have ended: the count of every sent frame from skip on.
  ErrorCount finish();

 private:
  using Packed = uint64_t;  // 54 bits
  static Packed pack(const CodecFrame& frame);
  int distanceAt(long sentIndex, long rxIndex) const;
  bool lost(long rxIndex) const;
  void advance(bool force);
  void findLead();
  void matchNext();

  long skip_;
  std::size_t window_;
  std::deque<Packed> sent_;  // from index sentBase_, frames not yet matched
  long sentBase_;
  long sentCount_ = 0;
  std::deque<Packed> received_;  // from index rxBase_
  long rxBase_ = 0;
  long rxCount_ = 0;
  bool ended_ = false;
  bool leadKnown_ = false;
  long lead_ = 0;
  ErrorCount count_;
};

}  // namespace torva
