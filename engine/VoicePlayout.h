#pragma once
// Decoded voice between the receiver and the headset. The receiver's frame
// instants move with the channel's delay, so a frame can fall just before
// or just after a block edge: two frames in one block and none in the
// next. Queuing the decoded blocks and playing one per block keeps speech
// continuous through that jitter instead of dropping one frame and playing
// a gap; the queue is short, so a receiver that runs fast cannot make the
// delay grow. Only when the receiver has heard the start of an over again
// (it found the signal a moment after it began) does the queue take the
// whole start: that over then plays late by as much, and the queue is
// short again once it has played out.

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/SignalPlan.h"

namespace torva {

class VoicePlayout {
 public:
  // Decoded blocks held at most: one for each edge a frame may cross, and
  // the one being played.
  static constexpr int kCapacity = 3;
  // While the start of an over heard again plays.
  static constexpr int kCatchUpCapacity = 48;

  // Queues a decoded block; a full queue drops its oldest.
  void push(const int16_t* block) {
    const int limit = catchingUp_ ? kCatchUpCapacity : kCapacity;
    while (count_ >= limit) {
      head_ = (head_ + 1) % kCatchUpCapacity;
      --count_;
    }
    std::copy(block, block + kBlockLength, blocks_[(head_ + count_) % kCatchUpCapacity].begin());
    ++count_;
  }
  // The oldest queued block, if any.
  bool pop(int16_t* block) {
    if (count_ == 0) {
      // Not while the receiver still hears the start again: its first
      // frames may come only after the noise before the over.
      if (!hearingAgain_) catchingUp_ = false;
      return false;
    }
    std::copy(blocks_[head_].begin(), blocks_[head_].end(), block);
    head_ = (head_ + 1) % kCatchUpCapacity;
    --count_;
    return true;
  }
  // The receiver hears the start of an over again, faster than it plays:
  // hold all it decodes, until it has caught up and that has played out.
  void catchUp() { catchingUp_ = hearingAgain_ = true; }
  void caughtUp() { hearingAgain_ = false; }
  int queued() const { return count_; }

 private:
  std::array<std::array<int16_t, kBlockLength>, kCatchUpCapacity> blocks_{};
  int head_ = 0;
  int count_ = 0;
  bool catchingUp_ = false;
  bool hearingAgain_ = false;
};

}  // namespace torva
