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
  // The server's devices again; the hardware ones as last listed, since
  // probing them would find the cards in use busy.
  std::vector<std::string> relistDevices(WaveDirection direction) override;
  void setStreamName(WaveDirection direction, const std::string& name) override {
    pulse_.setStreamName(direction, name);
  }
  // device indexes the last deviceNames() or relistDevices() list of that direction (asked for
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

  // Both backends' lists, or the server's with the hardware ones kept.
  std::vector<std::string> list(WaveDirection direction, bool probeHardware);

  PulsePort pulse_;
  PortAudioPort portAudio_;
  std::mutex mutex_;  // guards the maps; the GUI enumerates, the processing thread opens
  std::vector<Entry> inputs_;
  std::vector<Entry> outputs_;
  bool listedInputs_ = false;
  bool listedOutputs_ = false;
  // The hardware devices of the last full listing and their names.
  std::vector<Entry> hardwareInputs_;
  std::vector<Entry> hardwareOutputs_;
  std::vector<std::string> hardwareInputNames_;
  std::vector<std::string> hardwareOutputNames_;
};

}  // namespace torva
