#pragma once
// A WavePort for tests: devices that exist only in memory, each stream with
// its own clock thread that completes one queued buffer per block time
// (divided by a speed factor, so soak tests can run faster than real
// time). Inputs record from a source function, outputs play into a sink
// function; a device can refuse to open or vanish while open.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "audio/WavePort.h"

namespace torva {

class SimulatedPort : public WavePort {
 public:
  // Fills one block recorded by input device `device` (-1: the default).
  using Source = std::function<void(int device, int16_t* block, int length)>;
  // Receives one block played on output device `device`.
  using Sink = std::function<void(int device, const int16_t* block, int length)>;

  SimulatedPort(std::vector<std::string> inputs, std::vector<std::string> outputs,
                double speed = 1.0);
  ~SimulatedPort() override;

  void setSource(Source source);
  void setSink(Sink sink);
  // Opening this device of that direction fails from now on (or works again).
  void setOpenFails(WaveDirection direction, int device, bool fails);
  // Every open stream of that direction stops and reports failure.
  void vanish(WaveDirection direction);
  // The devices listed from now on, as when a server restarts or a card is
  // plugged in; indexes refer to the new list.
  void setDevices(WaveDirection direction, std::vector<std::string> names);
  int opens(WaveDirection direction) const;
  int lastOpenedDevice(WaveDirection direction) const;

  std::vector<std::string> deviceNames(WaveDirection direction) override;
  std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                   std::function<void()> wake) override;

 private:
  class Stream;
  friend class Stream;

  std::vector<std::string> inputs_, outputs_;
  double speed_;
  // Lock order: lock_ before a stream's own lock before callbackLock_.
  mutable std::mutex lock_;
  std::mutex callbackLock_;
  Source source_;
  Sink sink_;
  std::set<std::pair<int, int>> failing_;  // (direction, device)
  std::vector<Stream*> streams_;
  int opens_[2] = {0, 0};
  int lastDevice_[2] = {0, 0};
};

}  // namespace torva
