#include "engine/AlertMixer.h"

#include <algorithm>

namespace torva {

void AlertMixer::play(std::vector<int16_t> sound) {
  std::lock_guard<std::mutex> g(lock_);
  handOver_ = std::move(sound);
  queued_.store(true, std::memory_order_release);
}

void AlertMixer::mixInto(std::span<int16_t, kBlockLength> block) {
  if (queued_.load(std::memory_order_acquire)) {
    // A GUI thread holding the lock only delays the start by a block.
    std::unique_lock<std::mutex> g(lock_, std::try_to_lock);
    if (g.owns_lock()) {
      // A swap: the old sound's storage goes back to the hand-over slot and
      // is freed by the next play(), not here.
      playing_.swap(handOver_);
      handOver_.clear();
      position_ = 0;
      queued_.store(false, std::memory_order_release);
    }
  }
  const std::size_t n = std::min(block.size(), playing_.size() - std::min(position_, playing_.size()));
  for (std::size_t i = 0; i < n; ++i) {
    const int sum = block[i] + playing_[position_ + i];
    block[i] = static_cast<int16_t>(std::clamp(sum, -32768, 32767));
  }
  position_ += n;
}

}  // namespace torva
