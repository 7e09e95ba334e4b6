#pragma once
// The alert chime on the operator's voice output: a sound handed in from
// any thread is added, block by block, to what the processing thread plays
// to the headset, so the chime goes exactly where received speech goes and
// never to a device nobody chose. The processing thread never waits for
// the hand-over and never allocates.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/SignalPlan.h"

namespace torva {

class AlertMixer {
 public:
  // Any thread: the sound (48000/s, mono) to play next; it replaces one
  // still playing.
  void play(std::vector<int16_t> sound);
  // Processing thread: true while a sound is queued or playing.
  bool active() const { return queued_.load(std::memory_order_acquire) || position_ < playing_.size(); }
  // Processing thread: adds the next block of the sound to block, saturating.
  void mixInto(std::span<int16_t, kBlockLength> block);

 private:
  std::mutex lock_;
  std::vector<int16_t> handOver_;  // guarded by lock_
  std::atomic<bool> queued_{false};
  // Processing thread only.
  std::vector<int16_t> playing_;
  std::size_t position_ = 0;
};

}  // namespace torva
