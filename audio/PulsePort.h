#pragma once
// WavePort over a PulseAudio server (PipeWire desktops serve the same
// protocol): every sink and source by the description the user's mixer
// shows, monitors included, each stream opened on its named device.
//
// Each stream has its own connection and libpulse mainloop thread, whose
// callbacks move audio between the server and the queued buffers; the
// layer's calls never wait for the server. A stream whose server dies or
// stops answering, or whose device vanishes, fails: its queued buffers come
// back done and the wake-up is called. The wake-up runs on the mainloop
// thread; it must not wait for a thread that is inside reset() or the
// stream's destructor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/WavePort.h"

namespace torva {

struct PulseDevice {
  std::string name;         // the server's key, used to open it
  std::string description;  // what the mixer shows
};

class PulseWatch;

class PulsePort final : public WavePort {
 public:
  struct Options {
    // Server address as libpulse takes it; empty for the default server
    // (PULSE_SERVER, then the user's session).
    std::string server;
    // A server that does not complete a connection or a request in this
    // time counts as absent.
    std::chrono::milliseconds connectTimeout{2000};
    // A stream with buffers queued that moves no audio for this long has
    // lost its server or device and fails. Generous, because a source may
    // deliver its first block a second or two after it was opened.
    std::chrono::milliseconds stallTimeout{5000};
  };

  PulsePort();
  explicit PulsePort(Options options);
  ~PulsePort() override;

  // Asks the server each time; empty when no server answers.
  std::vector<std::string> deviceNames(WaveDirection direction) override;
  // Asks the server only when it said its sinks or sources changed since
  // the last list (a connection of the port's own is subscribed to them),
  // or when that connection is not up; else the last list.
  std::vector<std::string> relistDevices(WaveDirection direction) override;
  // "Torva receive" and "Torva transmit" until named otherwise.
  void setStreamName(WaveDirection direction, const std::string& name) override;
  // device indexes the last deviceNames() list of that direction (asked for
  // here when there is none yet); -1 opens the server's default device.
  std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                   std::function<void()> wake) override;

  // The devices of the last deviceNames() call of that direction.
  std::vector<PulseDevice> devices(WaveDirection direction) const;
  // Opens the device of that server name, listed or not (empty: default).
  std::unique_ptr<WaveStream> openNamed(WaveDirection direction, const std::string& name,
                                        int blockLength, std::function<void()> wake);

 private:
  Options options_;
  mutable std::mutex mutex_;  // guards the lists; the GUI enumerates, the processing thread opens
  std::vector<PulseDevice> sources_;
  std::vector<PulseDevice> sinks_;
  std::string sourceStreamName_ = "Torva receive";  // guarded by mutex_, as the next one
  std::string sinkStreamName_ = "Torva transmit";
  std::mutex watchLock_;  // guards the rest
  std::unique_ptr<PulseWatch> watch_;
  uint64_t sourcesListedAt_ = 0;  // the watch's change count when each list was asked for
  uint64_t sinksListedAt_ = 0;
  bool sourcesListed_ = false;
  bool sinksListed_ = false;
};

}  // namespace torva
