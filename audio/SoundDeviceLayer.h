#pragma once
// The sound device layer: one input and one output direction, each
// switchable at any time to any listed device, moving whole blocks of
// 1920 samples at 48000/s. The input records into a ring of 32 buffers and
// hands them out in order; the output plays from a pool of 16. Each
// direction waits for its device or never waits, as chosen at selection.
// Every device the port offers is listed (see DeviceRoster): a device keeps
// its number while the layer lives, a device that goes stays listed as
// absent, a new one is added; the loop library's device, when there is one,
// comes after the devices of the first listing.
//
// Device I/O happens on the processing thread only; the GUI thread
// enumerates at start, reads the lists and records selection requests,
// which the next read or write carries out. Once watchDevices() is called a
// watcher thread of the layer relists the devices five times a second (a port
// that hears of changes asks its server only then).
//
// A device that fails to open, vanishes or is absent never yields a block:
// its reads report Failed and leave the destination alone, its writes drop
// the block. No other device is ever taken in its place. The layer opens
// the same selection again by itself: an absent device as soon as it is
// listed again, one that failed about once a second.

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

#include "audio/DeviceRoster.h"
#include "audio/StatusLines.h"
#include "audio/WavePort.h"
#include "base/SignalPlan.h"

namespace torva {

class DeviceWatcher;
class LoopLibrary;

// What a selected device is for; the status lines name it.
enum class DeviceRole { Input, Output, RxInput, TxOutput, VoiceInput, VoiceOutput };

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
  // How often the watcher relists the devices.
  static constexpr auto kWatchInterval = std::chrono::milliseconds(200);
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
  // GUI thread, after enumerateSoundDevices: from now on the watcher keeps
  // the lists as the server has them.
  void watchDevices();
  // Any thread: asks the port for its lists now. True when they changed.
  bool relistDevices();
  // Counts the changes of the lists (a dialog that shows them refreshes).
  uint64_t listChanges() const { return listChanges_.load(std::memory_order_acquire); }

  // Any thread.
  int inputDeviceCount() const { return inputs_.count(); }
  int outputDeviceCount() const { return outputs_.count(); }
  std::string inputDeviceName(int index) const { return inputs_.name(index); }
  std::string outputDeviceName(int index) const { return outputs_.name(index); }
  // Whether the device is listed by the server now (the loop device always is).
  bool devicePresent(WaveDirection direction, int index) const { return roster(direction).present(index); }
  std::vector<DeviceEntry> deviceEntries(WaveDirection direction) const { return roster(direction).entries(); }
  bool loopLibraryPresent() const { return loopPresent_; }
  // The index of the device of that name (a listed one first), or -1.
  int deviceIndex(WaveDirection direction, const std::string& name) const;
  // The index of a remembered device: listed, or added as absent.
  int rememberDevice(WaveDirection direction, const std::string& name);

  // See DeviceRoster::storedNumber and listIndex: the settings file numbers
  // devices as lists of at most ten sound cards did. -1 stays -1.
  static constexpr int kStoredCardLimit = DeviceRoster::kStoredCardLimit;
  int storedNumber(WaveDirection direction, int index) const { return roster(direction).storedNumber(index); }
  // The list index of a stored number; beyond the list stays beyond it.
  int listIndex(WaveDirection direction, int storedNumber) const { return roster(direction).listIndex(storedNumber); }

  // Either thread: records a request that the next read (write) carries out.
  // The role names the device in the status lines.
  void selectInputDevice(int index, bool wait, DeviceRole role = DeviceRole::Input);
  void selectOutputDevice(int index, bool wait, DeviceRole role = DeviceRole::Output);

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
    DeviceRole role = DeviceRole::Input;
  };
  struct Direction {
    Direction(WaveDirection w, bool waitFlag)
        : which(w), wait(waitFlag), role(w == WaveDirection::Input ? DeviceRole::Input : DeviceRole::Output) {}
    WaveDirection which;
    Event event;
    std::unique_ptr<WaveStream> stream;
    std::vector<std::vector<int16_t>> storage;
    std::vector<std::unique_ptr<WaveBuffer>> buffers;
    int deviceId = 0;
    bool wait = false;
    bool loopActive = false;
    DeviceRole role;
    int blockLength = 0;
    bool failureReported = false;
    bool lostSaid = false;           // the open device was lost: reopened, not found, when back
    std::vector<int> missingSaid;    // absent devices the operator was told of, not yet found
    uint64_t listChangesTried = 0;   // the lists as they were at the last open
    std::chrono::steady_clock::time_point nextReopen{};
  };

  const DeviceRoster& roster(WaveDirection direction) const {
    return direction == WaveDirection::Input ? inputs_ : outputs_;
  }
  DeviceRoster& roster(WaveDirection direction) { return direction == WaveDirection::Input ? inputs_ : outputs_; }
  void selectDevice(Request& request, WaveDirection direction, int index, bool wait, DeviceRole role);
  // A status line naming the direction's role.
  void say(const Direction& d, const char* what);
  // Applies a pending selection request; false when there is none.
  bool applyRequest(Direction& d);
  bool requestPending(const Direction& d);
  void reopen(Direction& d);
  // Opens the selected device, null when it fails or is absent (then
  // d.missing is set).
  std::unique_ptr<WaveStream> openSelected(Direction& d);
  // Whether the direction's selection is a device the server does not list.
  bool selectedAbsent(const Direction& d) const;
  // The operator hears once that the selected device is missing, and once
  // that it is found (true then).
  void noteMissing(Direction& d);
  bool noteFound(Direction& d);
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
  DeviceRoster inputs_;
  DeviceRoster outputs_;
  std::atomic<uint64_t> listChanges_{0};
  // Held while the port lists or opens: an index found in the port's list
  // must still mean the same device when it is opened.
  std::mutex portLock_;
  std::unique_ptr<DeviceWatcher> watcher_;  // after everything it relists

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
