#pragma once
// The platform side of the sound device layer: per-buffer queues with a
// done flag and a wake-up per completed buffer, as wave-in/wave-out offer
// them. The layer owns the buffers; a stream records into or plays from the
// buffers queued to it, in queue order, sets each one's done flag when it is
// complete and then calls the wake-up. A backend's own threads never block
// on the layer's locks, allocate or print.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torva {

enum class WaveDirection { Input, Output };

struct WaveBuffer {
  int16_t* data = nullptr;
  int length = 0;                 // [samples]
  std::atomic<bool> done{false};  // set by the stream when recorded or played
};

class WaveStream {
 public:
  virtual ~WaveStream() = default;
  // Queues one buffer: to be recorded into (input) or played (output).
  virtual void queue(WaveBuffer* buffer) = 0;
  // Input: starts recording into the queued buffers. Output streams play as
  // soon as buffers are queued.
  virtual void start() = 0;
  // Stops at once; every queued buffer comes back marked done, and once
  // reset returns the stream touches none of them again (the layer may then
  // free them).
  virtual void reset() = 0;
  // True once the device has vanished or stopped working; the stream then
  // completes nothing more, and the layer must not wait for it.
  virtual bool failed() const = 0;
};

class WavePort {
 public:
  virtual ~WavePort() = default;
  // Device names as the user's mixer shows them, in the port's order.
  virtual std::vector<std::string> deviceNames(WaveDirection direction) = 0;
  // The list again, as cheaply as the port can, for a watcher that asks
  // about once a second: a port that cannot see devices come and go without
  // disturbing them gives its last list. Indexes then refer to this list.
  virtual std::vector<std::string> relistDevices(WaveDirection direction) { return deviceNames(direction); }
  // The name the server shows for the streams of that direction opened
  // from now on, as its mixer lists them; a port without names ignores it.
  virtual void setStreamName(WaveDirection direction, const std::string& name) {
    (void)direction;
    (void)name;
  }
  // Opens device index (or the default device for -1) for 48000/s mono
  // 16-bit audio in blocks of blockLength samples; wake is called after each
  // completed buffer, from any thread. Null when the device cannot be opened.
  virtual std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                           std::function<void()> wake) = 0;
};

}  // namespace torva
