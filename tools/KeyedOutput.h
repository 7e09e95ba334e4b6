#pragma once
// torva-modem's live transmit output: engine blocks played on a sound
// device, with the transmitter keyed only while there is something to
// send. Keyed at the first block after arm() (so never while the input is
// still being opened or waited for), unkeyed while the input stalls, while
// the output is lost, after the transmit time-out, and when the CAT link
// goes while keyed. A watch thread of its own sees the stall and the time
// out even while the writer is stuck in its input.
//
// Threads: the writer calls writeOutputBlock and arm; the watch thread
// only unkeys and reports. Lines go to standard error.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "audio/CatKeying.h"
#include "audio/KeyingPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/BlockPorts.h"
#include "engine/TransmitterKeying.h"

namespace torva {

class KeyedOutput final : public BlockWriter {
 public:
  struct Limits {
    std::chrono::milliseconds stall{2000};  // no block for this long unkeys until one comes
    std::chrono::milliseconds timeout{0};   // on air this long ends the transmission; 0 never
  };
  // Why the transmission ended before its input did.
  enum class End { None, TimedOut, LinkLost };

  KeyedOutput(SoundDeviceLayer& layer, KeyingPort& keying, CatKeying& cat, Limits limits);
  ~KeyedOutput() override;  // unkeys
  KeyedOutput(const KeyedOutput&) = delete;
  KeyedOutput& operator=(const KeyedOutput&) = delete;

  // From now on a block written keys the transmitter.
  void arm();
  bool writeOutputBlock(const int16_t* block) override;
  End ended() const { return ended_.load(); }
  // Unkeys for good; the writer's last step.
  void unkey();

 private:
  void watch();
  void endTransmission(End why);

  SoundDeviceLayer& layer_;
  CatKeying& cat_;
  const Limits limits_;
  const uint64_t linkLossesAtStart_;

  std::mutex lock_;  // guards the keying and the times; never held across a device write
  TransmitterKeying keying_;
  bool armed_ = false;
  bool stalled_ = false;
  std::chrono::steady_clock::time_point lastBlock_{};
  std::chrono::steady_clock::time_point firstKeyed_{};
  bool everKeyed_ = false;
  std::atomic<End> ended_{End::None};

  std::condition_variable wake_;
  bool stopping_ = false;  // guarded by lock_
  std::thread watcher_;
};

}  // namespace torva
