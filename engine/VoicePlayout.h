#pragma once
// Decoded voice between the receiver and the headset. The receiver's frame
// instants move with the channel's delay, so a frame can fall just before
// or just after a block edge: two frames in one block and none in the
// next. Queuing the decoded blocks and playing one per block keeps speech
// continuous through that jitter instead of dropping one frame and playing
// a gap; the queue is short, so a receiver that runs fast cannot make the
// delay grow.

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

  // Queues a decoded block; a full queue drops its oldest.
  void push(const int16_t* block) {
    if (count_ == kCapacity) {
      head_ = (head_ + 1) % kCapacity;
      --count_;
    }
    std::copy(block, block + kBlockLength, blocks_[(head_ + count_) % kCapacity].begin());
    ++count_;
  }
  // The oldest queued block, if any.
  bool pop(int16_t* block) {
    if (count_ == 0) return false;
    std::copy(blocks_[head_].begin(), blocks_[head_].end(), block);
    head_ = (head_ + 1) % kCapacity;
    --count_;
    return true;
  }
  int queued() const { return count_; }

 private:
  std::array<std::array<int16_t, kBlockLength>, kCapacity> blocks_{};
  int head_ = 0;
  int count_ = 0;
};

}  // namespace torva
