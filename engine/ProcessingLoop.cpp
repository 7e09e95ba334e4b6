#include "engine/ProcessingLoop.h"

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>

#include "audio/KeyingPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/AlertMixer.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/TransmitterKeying.h"
#include "station/Recorder.h"

namespace torva {

namespace {

constexpr std::array<int16_t, kBlockLength> kSilence{};

// recorder, when given, gets a copy of every block written: the
// transmitter's side of the radio audio.
class DeviceWriter : public BlockWriter {
 public:
  DeviceWriter(SoundDeviceLayer& devices, AlertMixer* alert, Recorder* recorder)
      : devices_(devices), alert_(alert), recorder_(recorder) {}
  bool writeOutputBlock(const int16_t* block) override {
    if (recorder_ != nullptr) recorder_->record(RadioDirection::Transmit, block);
    if (alert_ != nullptr && alert_->active()) {
      std::copy(block, block + kBlockLength, mixed_.begin());
      alert_->mixInto(mixed_);
      block = mixed_.data();
    }
    last_ = devices_.writeOutputBlock(block);
    ++writes_;
    return last_ != WriteStatus::Queued;
  }
  WriteStatus lastWrite() const { return last_; }
  long writes() const { return writes_; }

 private:
  SoundDeviceLayer& devices_;
  AlertMixer* alert_;
  Recorder* recorder_;
  std::array<int16_t, kBlockLength> mixed_{};
  WriteStatus last_ = WriteStatus::Queued;
  long writes_ = 0;
};

void raisePriority() {
  // One step above normal where permitted; silently left alone otherwise.
  const auto tid = static_cast<id_t>(syscall(SYS_gettid));
  setpriority(PRIO_PROCESS, tid, -1);
}

}  // namespace

ProcessingLoop::ProcessingLoop(TerminalState& state, ProcessingEngine& engine,
                               SoundDeviceLayer& devices, KeyingPort& keying, CatKeying& cat, Recorder* recorder)
    : state_(state), engine_(engine), devices_(devices), keying_(keying), cat_(cat), recorder_(recorder) {}

ProcessingLoop::~ProcessingLoop() { stop(); }

void ProcessingLoop::start() {
  if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
}

bool ProcessingLoop::stop() {
  if (!thread_.joinable()) return true;
  state_.rxActive = 0;
  state_.txActive = 0;
  const auto ended = [this] { return finished_.load(std::memory_order_acquire); };
  // A stop asked for before (the window's close asks first) may have been
  // answered already: the thread has ended, and its answer stands.
  if (!ended()) state_.engineRunning = 0;
  // A thread waiting on a device (a source whose first block comes late, a
  // stalled server) need not finish that wait: it is leaving.
  devices_.abortWaits();
  // Looked at often, so that the close of the window is not held up by the
  // polling itself.
  auto waitFor = [](auto done, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done() && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
  };
  const bool answered = waitFor([&] { return state_.engineRunning != 0 || ended(); }, kStopHandshake);
  if (!answered) {
    if (!waitFor(ended, kReleasedEnd)) {
      // Stuck where no abort reaches (a loop library call that never
      // returns): a join would hang the program for ever.
      thread_.detach();
      leftBehind_ = true;
      return false;
    }
  }
  thread_.join();
  // Answered, even where this call's request crossed the answer to an
  // earlier one.
  if (answered) state_.engineRunning = 1;
  return answered;
}

void ProcessingLoop::sleepSettling() {
  // In slices, so that a stop ends the thread without further delay: the
  // devices need no settling when they are about to be released.
  const auto end = std::chrono::steady_clock::now() + kSettlingSleep;
  while (!devices_.waitsAborted() && state_.engineRunning != 0 && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void ProcessingLoop::run() {
  raisePriority();
  // The first cycle's devices from the start, never whatever is listed first.
  devices_.selectInputDevice(state_.rxInputDevice, true, DeviceRole::RxInput);
  devices_.selectOutputDevice(state_.voiceOutputDevice, false, DeviceRole::VoiceOutput);
  devices_.startInput(kBlockLength);
  devices_.startOutput(kBlockLength);
  while (state_.engineRunning) {
    receiveCycle();
    transmitCycle();
  }
  devices_.releaseSoundDevices();
  state_.engineRunning = 1;
  finished_.store(true, std::memory_order_release);
}

void ProcessingLoop::receiveCycle() {
  sleepSettling();
  devices_.selectInputDevice(state_.rxInputDevice, true, DeviceRole::RxInput);
  devices_.selectOutputDevice(state_.voiceOutputDevice, false, DeviceRole::VoiceOutput);
  sleepSettling();
  DeviceWriter writer(devices_, alert_, nullptr);
  if (recorder_ != nullptr) recorder_->beginPeriod();
  while (state_.rxActive) {
    // Overruns are not acted on; a failed input yields nothing to process
    // (the layer paces the cycle and reopens the device).
    const long writes = writer.writes();
    if (delivered(devices_.readInputBlock(inputBlock_.data()))) {
      if (recorder_ != nullptr) recorder_->record(RadioDirection::Receive, inputBlock_.data());
      engine_.receiveBlock(inputBlock_.data(), writer);
    }
    // With nothing played, the chosen voice output is kept open (a new
    // choice takes effect at once) with only a little silence queued, so
    // that the first voice block is not heard behind a full queue.
    // A chime still sounds: it is mixed into written silence.
    if (writer.writes() == writes) {
      if (alert_ != nullptr && alert_->active()) {
        writer.writeOutputBlock(kSilence.data());
      } else {
        devices_.keepOutputOpen();
      }
    }
  }
}

void ProcessingLoop::transmitCycle() {
  sleepSettling();
  devices_.selectOutputDevice(state_.txOutputDevice, true, DeviceRole::TxOutput);
  devices_.selectInputDevice(state_.voiceInputDevice, false, DeviceRole::VoiceInput);
  sleepSettling();
  // Silence until the microphone delivers: never the radio's last block.
  inputBlock_.fill(0);
  TransmitterKeying keying(devices_, keying_, cat_);
  if (state_.txActive) keying.keyTransmitter();
  if (recorder_ != nullptr) recorder_->beginPeriod();
  DeviceWriter writer(devices_, nullptr, recorder_);
  auto followOutput = [&] {
    keying.followOutput(writer.lastWrite(), state_.txActive != 0);
    onAir_.store(keying.keyed(), std::memory_order_release);
  };
  if (state_.sendIdBurst) {
    engine_.startIdBurst();
    bool more = true;
    while (more) {
      more = engine_.sendIdBurstBlock(writer);
      followOutput();
      devices_.readInputBlock(inputBlock_.data());
    }
  }
  while (state_.txActive) {
    const ReadStatus read = devices_.readInputBlock(inputBlock_.data());
    // An overrun or a lost microphone gives silence, never its last block
    // again; a block not yet ready is the previous one (or that silence).
    if (read == ReadStatus::Overrun || read == ReadStatus::Failed) inputBlock_.fill(0);
    engine_.transmitBlock(inputBlock_.data(), false, writer);
    followOutput();
  }
  keying.unkeyTransmitter();  // after every transmit set-up, keyed or not
  onAir_.store(false, std::memory_order_release);
}

}  // namespace torva
