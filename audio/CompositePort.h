#pragma once
// The WavePort the terminal uses: the sound server's devices first (what the
// user's mixer shows), then the hardware devices PortAudio can open that no
// server holds, so a machine without a server still has its cards. Indexes
// map back to the backend that listed the device.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/PortAudioPort.h"
#include "audio/PulsePort.h"
#include "audio/WavePort.h"

namespace torva {

class CompositePort final : public WavePort {
 public:
  CompositePort();
  CompositePort(PulsePort::Options pulse, PortAudioPort::Options portAudio);

  // Asks both backends each time.
  std::vector<std::string> deviceNames(WaveDirection direction) override;
  // device indexes the last deviceNames() list of that direction (asked for
  // here when there is none yet); -1 opens the server's default device, or
  // PortAudio's when no server answers.
  std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                   std::function<void()> wake) override;

 private:
  enum class Backend { Pulse, PortAudio };
  struct Entry {
    Backend backend;
    int index;  // in that backend's list
  };

  PulsePort pulse_;
  PortAudioPort portAudio_;
  std::mutex mutex_;  // guards the maps; the GUI enumerates, the processing thread opens
  std::vector<Entry> inputs_;
  std::vector<Entry> outputs_;
  bool listedInputs_ = false;
  bool listedOutputs_ = false;
};

}  // namespace torva
