#pragma once
// The sound device layer: one input and one output direction, each
// switchable at any time to any listed device, moving whole blocks of
// 1920 samples at 48000/s. The input records into a ring of 32 buffers and
// hands them out in order; the output plays from a pool of 16. Each
// direction waits for its device or never waits, as chosen at selection.
// Every device the port offers is listed; the last one of each direction
// may be the SDR loop library's.
//
// Device I/O happens on the processing thread only; the GUI thread
// enumerates once at start, reads the lists and records selection
// requests, which the next read or write carries out.
//
// A device that fails to open or vanishes never yields a block: its reads
// report Failed and leave the destination alone, its writes drop the block.
// The layer then reopens the same selection by itself, about once a
// second, finding the device by its name where the server's list changed.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "audio/StatusLines.h"
#include "audio/WavePort.h"
#include "base/SignalPlan.h"

namespace torva {

class LoopLibrary;

// What a read gave.
enum class ReadStatus {
  Block,     // a recorded block
  Overrun,   // a recorded block; the device had lost audio before it
  NotReady,  // nothing recorded yet and the read does not wait
  Failed,    // the device failed, vanished or did not open: no block
};

inline bool delivered(ReadStatus status) {
  return status == ReadStatus::Block || status == ReadStatus::Overrun;
}

// What a write did with the block.
enum class WriteStatus {
  Queued,    // queued to play
  Underrun,  // queued behind silence (320 ms; the low-water mark never waiting): the device had run dry
  Dropped,   // no free buffer and the write does not wait
  Failed,    // the device failed, vanished or did not open: not played
  Refused,   // the loop library refused this one block: not played
};

class SoundDeviceLayer {
 public:
  static constexpr int kInputBuffers = 32;      // 1.28 s of recording reserve
  static constexpr int kOutputBuffers = 16;     // 640 ms queued at start
  static constexpr const char* kLoopInName = "SDR Loop In Device";
  static constexpr const char* kLoopOutName = "SDR Loop Out Device";
  // How often a failed device is tried again.
  static constexpr auto kReopenInterval = std::chrono::seconds(1);
  // Silent blocks kept queued on an output with nothing to play: enough to
  // ride out a late input block, few enough that the next block written is
  // heard promptly.
  static constexpr int kOutputLowWater = 2;

  // messages: where the status texts go, one whole line each (standard
  // error by default, so a program's own output stays clean).
  SoundDeviceLayer(WavePort& port, LoopLibrary& loop,
                   StatusLines messages = {});
  ~SoundDeviceLayer();
  SoundDeviceLayer(const SoundDeviceLayer&) = delete;
  SoundDeviceLayer& operator=(const SoundDeviceLayer&) = delete;

  // GUI thread, once, before the processing thread starts. The loop library
  // is looked for in loopDirectory only.
  void enumerateSoundDevices(int sampleRate, const std::string& loopDirectory);
  int inputDeviceCount() const { return inputCount_; }
  int outputDeviceCount() const { return outputCount_; }
  std::string inputDeviceName(int index) const;
  std::string outputDeviceName(int index) const;
  bool loopLibraryPresent() const { return loopPresent_; }
  // The index of the device of that name, or -1.
  int deviceIndex(WaveDirection direction, const std::string& name) const;

  // The settings file numbers devices as lists of at most ten sound cards
  // did, with the loop library's device right after them; the lists now
  // hold every card, so past ten cards the file's 10 stands for the loop
  // device and the later cards move up by one. -1 stays -1.
  static constexpr int kStoredCardLimit = 10;
  int storedNumber(WaveDirection direction, int index) const;
  // The list index of a stored number; beyond the list stays beyond it.
  int listIndex(WaveDirection direction, int storedNumber) const;

  // Either thread: records a request that the next read (write) carries out.
  void selectInputDevice(int index, bool wait);
  void selectOutputDevice(int index, bool wait);

  // Processing thread.
  void startInput(int blockLength);
  void startOutput(int blockLength);
  ReadStatus readInputBlock(int16_t* destination);
  WriteStatus writeOutputBlock(const int16_t* source);
  // With nothing to play: keeps the output open and a new selection taking
  // effect, queuing silence only while fewer than kOutputLowWater blocks
  // wait (the loop library's output gets a silent block every call).
  // Queued when nothing needed writing.
  WriteStatus keepOutputOpen();
  // Blocks queued on the sound-card output and not yet handed to the device.
  int outputBlocksQueued() const;
  // Keys (on != 0) or unkeys through the loop library when its output is
  // the selected one; false leaves keying to the serial port.
  bool setLoopPtt(int on);
  void releaseSoundDevices();

  // Any thread: makes every wait return at once from now on, so that a
  // processing thread blocked on a stalled device can finish.
  void abortWaits();
  bool waitsAborted() const { return aborted_.load(std::memory_order_acquire); }

 private:
  // Auto-reset event signalled from the backend's threads: a semaphore, so
  // the signalling side never blocks.
  struct Event {
    std::counting_semaphore<1 << 20> semaphore{0};
    void signal() { semaphore.release(); }
    void clear() {
      while (semaphore.try_acquire()) {
      }
    }
  };
  struct Request {
    int index = 0;
    bool wait = false;
    bool loop = false;
    bool pending = true;
  };
  struct Direction {
    Direction(WaveDirection w, bool waitFlag) : which(w), wait(waitFlag) {}
    WaveDirection which;
    Event event;
    std::unique_ptr<WaveStream> stream;
    std::vector<std::vector<int16_t>> storage;
    std::vector<std::unique_ptr<WaveBuffer>> buffers;
    int deviceId = 0;
    bool wait = false;
    bool loopActive = false;
    int blockLength = 0;
    std::string deviceName;  // of the selected listed device; empty for -1
    bool failureReported = false;
    std::chrono::steady_clock::time_point nextReopen{};
  };

  // Listed sound cards of that direction, the loop device not counted.
  int cardCount(WaveDirection direction) const;
  // Applies a pending selection request; false when there is none.
  bool applyRequest(Direction& d);
  bool requestPending(const Direction& d);
  void reopen(Direction& d);
  // Opens the selected device; relist asks the port for its list first, so
  // that a device the server now lists elsewhere is found by its name.
  std::unique_ptr<WaveStream> openSelected(Direction& d, bool relist);
  // Queues fresh buffers on a (re)opened direction: the recording ring, or
  // the output pool of silence.
  void primeInput();
  void primeOutput();
  // A direction that is not loop-routed and has no working stream: reports
  // the loss once and tries to reopen when the interval has passed; true
  // when it works again.
  bool recover(Direction& d);
  static bool working(const Direction& d) { return d.loopActive || (d.stream && !d.stream->failed()); }
  void allocateBuffers(Direction& d, int count);
  void queue(Direction& d, int index);
  // Waits for a wake-up; false when the stream failed or waits are aborted.
  bool waitForWake(Direction& d);
  void idleOneBlock(const Direction& d) const;

  WavePort& port_;
  LoopLibrary& loop_;
  StatusLines messages_;
  bool loopPresent_ = false;
  int inputCount_ = 0;
  int outputCount_ = 0;
  // Every device the port lists, then the loop library's.
  std::vector<std::string> inputNames_;
  std::vector<std::string> outputNames_;
  // The port's own lists as last asked for: its indexes, which may differ
  // from ours once the server's list changed.
  std::vector<std::string> portInputNames_;
  std::vector<std::string> portOutputNames_;

  std::mutex requestLock_;
  Request inputRequest_;
  Request outputRequest_;
  std::atomic<bool> aborted_{false};

  Direction input_{WaveDirection::Input, true};
  Direction output_{WaveDirection::Output, false};
  std::vector<int16_t> outputSilence_;  // one block, for keepOutputOpen
  int ringPosition_ = 0;
};

}  // namespace torva
