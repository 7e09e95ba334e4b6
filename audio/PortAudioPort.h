#pragma once
// WavePort over PortAudio's ALSA host API, for systems without a sound
// server: the ALSA hardware devices ("card: device (hw:N,M)"), none of the
// plugin devices ("default", "dmix", "pulse", ...), which route through
// something else. A plugin device can still be opened by its ALSA name.
//
// PortAudio's callback re-blocks its periods (a power of two, on which
// PipeWire's ALSA emulation does not crackle) into the queued buffers and
// neither blocks, allocates nor prints; a thread per stream calls the
// wake-ups. PortAudio has no error callback, so that thread also watches the
// callback's progress: a stream whose callback stops coming has lost its
// device and fails.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "audio/WavePort.h"

namespace torva {

// Keeps PortAudio initialised while any port or stream of this process uses
// it: Pa_Initialize with the first user, Pa_Terminate with the last.
class PortAudioSession {
 public:
  PortAudioSession();
  ~PortAudioSession();
  PortAudioSession(const PortAudioSession&) = delete;
  PortAudioSession& operator=(const PortAudioSession&) = delete;

  // False when PortAudio could not be initialised (no device then).
  bool initialised() const { return initialised_; }
  // PortAudio's calls are not safe from several threads at once: every call
  // outside a stream callback is made holding this, except the abort of a
  // stream, which touches that stream alone and may hang.
  static std::mutex& mutex();

 private:
  bool initialised_ = false;
};

class PortAudioPort final : public WavePort {
 public:
  struct Options {
    // A running stream whose callback does not come for this long has lost
    // its device. For startTimeout after the open the device gets that
    // long instead, because a server behind an ALSA plugin may start a
    // source late, or take a first burst of output and then pause.
    std::chrono::milliseconds stallTimeout{1000};
    std::chrono::milliseconds startTimeout{5000};
    // A stream's destructor waits this long for PortAudio to close it; a
    // close that hangs (a plugin whose server died) is left to finish alone.
    std::chrono::milliseconds closeTimeout{2000};
  };

  PortAudioPort();
  explicit PortAudioPort(Options options);

  // The hardware devices with channels in that direction, in PortAudio's order.
  std::vector<std::string> deviceNames(WaveDirection direction) override;
  // device indexes the last deviceNames() list of that direction (asked for
  // here when there is none yet); -1 opens PortAudio's default device.
  std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                   std::function<void()> wake) override;

  // Whether listed device can be opened now for 48000/s 16-bit audio. A card
  // held by a sound server is busy and cannot.
  bool deviceFree(WaveDirection direction, int device);
  // Opens any ALSA device by its ALSA name, listed or not ("pulse",
  // "hw:1,0", "plughw:CARD=Audio").
  std::unique_ptr<WaveStream> openNamed(WaveDirection direction, const std::string& alsaName,
                                        int blockLength, std::function<void()> wake);

 private:
  struct Device {
    std::string name;
    int index;  // PortAudio's, valid while session_ lives
  };

  std::optional<Device> listed(WaveDirection direction, int device);

  Options options_;
  PortAudioSession session_;
  std::mutex mutex_;  // guards the lists; the GUI enumerates, the processing thread opens
  std::vector<Device> inputs_;
  std::vector<Device> outputs_;
  bool listedInputs_ = false;
  bool listedOutputs_ = false;
};

}  // namespace torva
