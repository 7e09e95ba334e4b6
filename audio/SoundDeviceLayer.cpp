#include "audio/SoundDeviceLayer.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "audio/DeviceWatcher.h"
#include "audio/LoopLibrary.h"

namespace torva {

namespace {

// How long a wait sleeps between looks at the stream's health.
constexpr auto kHealthCheck = std::chrono::milliseconds(50);


const char* roleName(DeviceRole role) {
  switch (role) {
    case DeviceRole::Input:
      return "input";
    case DeviceRole::Output:
      return "output";
    case DeviceRole::RxInput:
      return "rx input";
    case DeviceRole::TxOutput:
      return "tx output";
    case DeviceRole::VoiceInput:
      return "voice input";
    case DeviceRole::VoiceOutput:
      return "voice output";
  }
  return "";
}

// What the server's mixer calls the stream.
const char* streamName(DeviceRole role) {
  switch (role) {
    case DeviceRole::Input:
    case DeviceRole::RxInput:
      return "Torva receive";
    case DeviceRole::Output:
    case DeviceRole::TxOutput:
      return "Torva transmit";
    case DeviceRole::VoiceInput:
      return "Torva microphone";
    case DeviceRole::VoiceOutput:
      return "Torva voice";
  }
  return "Torva";
}

}  // namespace

// An empty message function is replaced by printStatusLine, so messages_ can be called without a
// check.
SoundDeviceLayer::SoundDeviceLayer(WavePort& port, LoopLibrary& loop,
                                   StatusLines messages)
    : port_(port), loop_(loop), messages_(messages ? std::move(messages) : printStatusLine) {}

SoundDeviceLayer::~SoundDeviceLayer() {
  watcher_.reset();
  releaseSoundDevices();
}

void SoundDeviceLayer::enumerateSoundDevices(int sampleRate, const std::string& loopDirectory) {
  (void)sampleRate;  // every stream runs at 48000/s, mono, 16-bit
  loopPresent_ = loop_.loadLoopLibrary(loopDirectory);
  {
    std::lock_guard<std::mutex> lock(portLock_);
    inputs_.reset(port_.deviceNames(WaveDirection::Input), loopPresent_ ? kLoopInName : "");
    outputs_.reset(port_.deviceNames(WaveDirection::Output), loopPresent_ ? kLoopOutName : "");
  }
  listChanges_.fetch_add(1, std::memory_order_acq_rel);
  if (inputs_.count() == (loopPresent_ ? 1 : 0) || outputs_.count() == (loopPresent_ ? 1 : 0)) {
    messages_("No audio device found.");
  }
  std::lock_guard<std::mutex> lock(requestLock_);
  inputRequest_ = Request{0, true, false, true, DeviceRole::Input};
  outputRequest_ = Request{0, false, false, true, DeviceRole::Output};
}

void SoundDeviceLayer::watchDevices() {
  if (!watcher_) watcher_ = std::make_unique<DeviceWatcher>([this] { relistDevices(); }, kWatchInterval);
}

bool SoundDeviceLayer::relistDevices() {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(portLock_);
    // Both, whatever the first gave.
    changed = inputs_.update(port_.relistDevices(WaveDirection::Input));
    changed = outputs_.update(port_.relistDevices(WaveDirection::Output)) || changed;
  }
  if (changed) listChanges_.fetch_add(1, std::memory_order_acq_rel);
  return changed;
}

int SoundDeviceLayer::deviceIndex(WaveDirection direction, const std::string& name) const {
  return roster(direction).find(name);
}

int SoundDeviceLayer::rememberDevice(WaveDirection direction, const std::string& name) {
  const int before = roster(direction).count();
  const int index = roster(direction).remember(name);
  if (roster(direction).count() != before) listChanges_.fetch_add(1, std::memory_order_acq_rel);
  return index;
}

void SoundDeviceLayer::selectDevice(Request& request, WaveDirection direction, int index, bool wait,
                                    DeviceRole role) {
  const DeviceRoster& devices = roster(direction);
  if (index >= devices.count()) index = -1;  // the server's default device
  std::lock_guard<std::mutex> lock(requestLock_);
  request = Request{index, wait, devices.loop(index), true, role};
}

void SoundDeviceLayer::selectInputDevice(int index, bool wait, DeviceRole role) {
  selectDevice(inputRequest_, WaveDirection::Input, index, wait, role);
}

void SoundDeviceLayer::selectOutputDevice(int index, bool wait, DeviceRole role) {
  selectDevice(outputRequest_, WaveDirection::Output, index, wait, role);
}

void SoundDeviceLayer::say(const Direction& d, const char* what) {
  char line[160];
  std::snprintf(line, sizeof line, "Sound Interface, %s device %s", roleName(d.role), what);
  messages_(line);
}

bool SoundDeviceLayer::applyRequest(Direction& d) {
  std::lock_guard<std::mutex> lock(requestLock_);
  Request& r = d.which == WaveDirection::Input ? inputRequest_ : outputRequest_;
  if (!r.pending) return false;
  d.deviceId = r.index;
  d.wait = r.wait;
  d.loopActive = r.loop;
  d.role = r.role;
  r.pending = false;
  return true;
}

bool SoundDeviceLayer::requestPending(const Direction& d) {
  std::lock_guard<std::mutex> lock(requestLock_);
  return (d.which == WaveDirection::Input ? inputRequest_ : outputRequest_).pending;
}

void SoundDeviceLayer::reopen(Direction& d) {
  if (d.stream) {
    d.stream->reset();
    d.stream.reset();
  }
  d.failureReported = false;
  d.lostSaid = false;
  d.nextReopen = std::chrono::steady_clock::now() + kReopenInterval;
  if (d.loopActive) return;
  if (d.which == WaveDirection::Output && loopPresent_) loop_.setPtt(0);
  d.listChangesTried = listChanges();
  d.stream = openSelected(d);
  d.failureReported = !d.stream;
  if (d.stream) {
    noteFound(d);
  } else if (selectedAbsent(d)) {
    noteMissing(d);
  } else {
    messages_(d.which == WaveDirection::Input ? "Sound Interface Start, waveInOpen() failed."
                                              : "Sound Interface Start, waveOutOpen() failed.");
  }
}

bool SoundDeviceLayer::selectedAbsent(const Direction& d) const {
  return d.deviceId >= 0 && !roster(d.which).present(d.deviceId);
}

void SoundDeviceLayer::noteMissing(Direction& d) {
  // Said once, however often a mode switch selects it again.
  auto& said = d.missingSaid;
  if (std::find(said.begin(), said.end(), d.deviceId) != said.end()) return;
  said.push_back(d.deviceId);
  say(d, ("missing: " + roster(d.which).name(d.deviceId) + ".").c_str());
}

bool SoundDeviceLayer::noteFound(Direction& d) {
  auto& said = d.missingSaid;
  const auto found = std::find(said.begin(), said.end(), d.deviceId);
  if (found == said.end()) return false;
  said.erase(found);
  say(d, "found.");
  return true;
}

std::unique_ptr<WaveStream> SoundDeviceLayer::openSelected(Direction& d) {
  auto wake = [&event = d.event] { event.signal(); };
  std::lock_guard<std::mutex> lock(portLock_);
  port_.setStreamName(d.which, streamName(d.role));
  if (d.deviceId < 0) return port_.open(d.which, -1, d.blockLength, wake);
  // Under the lock the port's index is that of its last list, ours. An
  // absent device is waited for: never another device in its place.
  const int index = roster(d.which).portIndex(d.deviceId);
  if (index < 0) return nullptr;
  return port_.open(d.which, index, d.blockLength, wake);
}

bool SoundDeviceLayer::recover(Direction& d) {
  const auto now = std::chrono::steady_clock::now();
  if (d.stream && !d.failureReported) {
    // Reported, and tried again at the next call: the caller first acts on
    // the loss (a transmitter is unkeyed before anything waits on a server).
    d.failureReported = true;
    d.lostSaid = true;
    d.nextReopen = now;
    say(d, "lost.");
    return false;
  }
  if (aborted_.load(std::memory_order_acquire)) return false;
  if (watcher_) {
    // An absent device costs nothing to wait for; a listed one is tried as
    // soon as the lists change, else about once a second.
    if (selectedAbsent(d)) {
      if (!d.lostSaid) noteMissing(d);
      return false;
    }
    if (listChanges() == d.listChangesTried && now < d.nextReopen) return false;
  } else {
    // Nobody watches the lists: they are asked for here, at each attempt.
    if (now < d.nextReopen) return false;
    d.nextReopen = now + kReopenInterval;
    relistDevices();
    if (selectedAbsent(d)) {
      if (!d.lostSaid) noteMissing(d);
      return false;
    }
  }
  d.listChangesTried = listChanges();
  d.nextReopen = now + kReopenInterval;
  if (d.stream) {
    // Nothing of the failed stream may touch the buffers once they are renewed.
    d.stream->reset();
    d.stream.reset();
  }
  std::unique_ptr<WaveStream> stream = openSelected(d);
  if (!stream) return false;
  d.stream = std::move(stream);
  if (d.which == WaveDirection::Input) {
    primeInput();
  } else {
    primeOutput();
  }
  d.failureReported = false;
  // A lost device is reopened, a missing one found.
  if (!noteFound(d)) say(d, "reopened.");
  d.lostSaid = false;
  return true;
}

// Frees the previous buffers, so the stream must have given them all back through reset() before
// this is called.
void SoundDeviceLayer::allocateBuffers(Direction& d, int count) {
  // Buffers are made only here, when a direction (re)starts.
  d.storage.assign(count, std::vector<int16_t>(d.blockLength, 0));
  d.buffers.clear();
  for (int i = 0; i < count; ++i) {
    auto b = std::make_unique<WaveBuffer>();
    b->data = d.storage[i].data();
    b->length = d.blockLength;
    // The stream holds plain pointers to these buffers; owning each through a unique_ptr keeps its
    // address fixed while the vector grows.
    d.buffers.push_back(std::move(b));
  }
}

void SoundDeviceLayer::queue(Direction& d, int index) {
  WaveBuffer& b = *d.buffers[index];
  // Cleared before the hand-over: the stream may finish the buffer at once, and clearing
  // afterwards would wipe out that mark.
  b.done.store(false, std::memory_order_release);
  if (d.stream) d.stream->queue(&b);
}

void SoundDeviceLayer::startInput(int blockLength) {
  Direction& d = input_;
  d.blockLength = blockLength;
  // Without a new request the open stream is kept and only its buffers are renewed; startOutput()
  // differs in this.
  if (applyRequest(d)) reopen(d);
  if (d.loopActive) {
    loop_.initRxRecording(kDeviceRate, blockLength);
    return;
  }
  primeInput();
}

void SoundDeviceLayer::primeInput() {
  Direction& d = input_;
  // The reset must precede allocateBuffers(), which frees memory the stream could still be
  // recording into.
  if (d.stream) d.stream->reset();
  allocateBuffers(d, kInputBuffers);
  for (int i = 0; i < kInputBuffers; ++i) queue(d, i);
  ringPosition_ = 0;
  if (d.stream) d.stream->start();
  // Drops wake-ups left from the old buffers. A block finished just before this is not missed, as
  // readers look at the done flag before they wait.
  d.event.clear();
}

void SoundDeviceLayer::startOutput(int blockLength) {
  Direction& d = output_;
  d.blockLength = blockLength;
  applyRequest(d);
  reopen(d);  // always, pending or not
  if (d.loopActive) {
    loop_.initTxPlayback(kDeviceRate, blockLength);
    return;
  }
  primeOutput();
}

void SoundDeviceLayer::primeOutput() {
  Direction& d = output_;
  if (d.stream) d.stream->reset();
  allocateBuffers(d, kOutputBuffers);
  outputSilence_.assign(static_cast<std::size_t>(d.blockLength), 0);
  // A waiting output (the transmitter's) is paced by its full pool of
  // silence; one that never waits (the voice output) starts at the low-water
  // mark, so what it plays first is heard promptly.
  const int primed = d.wait ? kOutputBuffers : kOutputLowWater;
  for (int i = 0; i < kOutputBuffers; ++i) {
    if (i < primed) {
      queue(d, i);
    } else {
      d.buffers[i]->done.store(true, std::memory_order_release);
    }
  }
}

// True only means that something signalled, so callers check the done flags again. False means a
// failed stream or aborted waits, which callers tell apart with working(). The timeout lets a
// failure be noticed even when no signal comes.
bool SoundDeviceLayer::waitForWake(Direction& d) {
  while (!aborted_.load(std::memory_order_acquire)) {
    if (!d.stream || d.stream->failed()) return false;
    if (d.event.semaphore.try_acquire_for(kHealthCheck)) return true;
  }
  return false;
}

void SoundDeviceLayer::idleOneBlock(const Direction& d) const {
  // A direction without a working device still paces the cycle at the block
  // rate, rather than returning at once and spinning the processing thread.
  if (aborted_.load(std::memory_order_acquire)) return;
  const int length = d.blockLength > 0 ? d.blockLength : kBlockLength;
  // At 48000 samples a second, a block of 1920 samples gives 40000 microseconds, or 40 ms.
  std::this_thread::sleep_for(std::chrono::microseconds(1000000LL * length / kDeviceRate));
}

// Delivers the oldest recorded block and queues its buffer again. Overrun also delivers a block,
// but warns that sound may have been lost; after NotReady and Failed the destination holds nothing
// new from a card.
ReadStatus SoundDeviceLayer::readInputBlock(int16_t* destination) {
  Direction& d = input_;
  if (requestPending(d)) startInput(d.blockLength);
  if (d.loopActive) return loop_.readRx(destination, d.blockLength) ? ReadStatus::Block : ReadStatus::Failed;
  if (!working(d) && !recover(d)) {
    if (d.wait) idleOneBlock(d);
    return ReadStatus::Failed;
  }
  WaveBuffer* next = d.buffers[ringPosition_].get();
  while (!next->done.load(std::memory_order_acquire)) {
    if (!d.wait) return ReadStatus::NotReady;
    if (!waitForWake(d)) break;
  }
  // A failed stream hands its buffers back marked done but not recorded:
  // what they hold is old audio, never a block.
  if (!working(d)) {
    recover(d);
    return ReadStatus::Failed;
  }
  if (!next->done.load(std::memory_order_acquire)) return ReadStatus::NotReady;  // waits aborted
  int doneCount = 0;
  for (const auto& b : d.buffers) doneCount += b->done.load(std::memory_order_acquire) ? 1 : 0;
  // Every buffer is full, so the device had none left to record into.
  const bool overrun = doneCount == kInputBuffers;
  std::copy(next->data, next->data + d.blockLength, destination);
  // Only after the copy, since the stream may overwrite the buffer as soon as it has it. It joins
  // the end of the queue, which keeps ring order and recording order the same.
  queue(d, ringPosition_);
  ringPosition_ = (ringPosition_ + 1) % kInputBuffers;
  d.event.clear();
  return overrun ? ReadStatus::Overrun : ReadStatus::Block;
}

WriteStatus SoundDeviceLayer::writeOutputBlock(const int16_t* source) {
  Direction& d = output_;
  if (requestPending(d)) startOutput(d.blockLength);
  if (d.loopActive) return loop_.writeTx(source, d.blockLength) ? WriteStatus::Queued : WriteStatus::Refused;
  if (!working(d) && !recover(d)) {
    if (d.wait) idleOneBlock(d);
    return WriteStatus::Failed;
  }
  int doneCount = 0;
  int highest = -1;
  auto scan = [&] {
    doneCount = 0;
    highest = -1;
    for (int i = 0; i < kOutputBuffers; ++i) {
      if (d.buffers[i]->done.load(std::memory_order_acquire)) {
        ++doneCount;
        highest = i;
      }
    }
  };
  scan();
  if (doneCount == 0) {
    if (!d.wait) return WriteStatus::Dropped;
    while (doneCount == 0) {
      if (!waitForWake(d)) {
        if (!working(d)) {
          recover(d);
          return WriteStatus::Failed;
        }
        return WriteStatus::Dropped;  // waits aborted
      }
      scan();
    }
  }
  // A stream that failed while we looked hands every buffer back done.
  if (!working(d)) {
    recover(d);
    return WriteStatus::Failed;
  }
  WriteStatus result = WriteStatus::Queued;
  int target = highest;
  if (doneCount == kOutputBuffers) {
    // Ran dry: 320 ms of silence ahead of the block; the low-water mark's
    // on an output that never waits, so the voice is not heard later still.
    const int silent = d.wait ? 8 : kOutputLowWater;
    for (int i = 0; i < silent; ++i) {
      std::fill(d.buffers[i]->data, d.buffers[i]->data + d.blockLength, 0);
      queue(d, i);
    }
    target = silent;
    result = WriteStatus::Underrun;
  }
  std::copy(source, source + d.blockLength, d.buffers[target]->data);
  queue(d, target);
  return result;
}

WriteStatus SoundDeviceLayer::keepOutputOpen() {
  Direction& d = output_;
  if (requestPending(d)) startOutput(d.blockLength);
  if (outputSilence_.size() != static_cast<std::size_t>(d.blockLength)) {
    outputSilence_.assign(static_cast<std::size_t>(d.blockLength), 0);  // a loop output is never primed
  }
  if (d.loopActive || !working(d)) return writeOutputBlock(outputSilence_.data());
  // Queued directly, never as an underrun: a server that takes every block
  // at once into its own short buffer empties the pool without running dry,
  // and the underrun's long silence would be heard ahead of the next voice.
  // A few per call at most, however fast the device takes them.
  for (int i = 0; i < kOutputLowWater && outputBlocksQueued() < kOutputLowWater; ++i) {
    for (int b = 0; b < kOutputBuffers; ++b) {
      if (!d.buffers[b]->done.load(std::memory_order_acquire)) continue;
      std::fill(d.buffers[b]->data, d.buffers[b]->data + d.blockLength, 0);
      queue(d, b);
      break;
    }
  }
  return working(d) ? WriteStatus::Queued : WriteStatus::Failed;
}

int SoundDeviceLayer::outputBlocksQueued() const {
  int queued = 0;
  for (const auto& b : output_.buffers) queued += b->done.load(std::memory_order_acquire) ? 0 : 1;
  return queued;
}

// Returns whether the loop is the output in use and so took the keying; false leaves it to the
// caller to key some other way.
bool SoundDeviceLayer::setLoopPtt(int on) {
  if (!loopPresent_) return false;
  {
    // A selection not yet applied (it is, at the next write) already decides:
    // the transmit set-up keys between selecting and writing.
    std::lock_guard<std::mutex> lock(requestLock_);
    if (!(outputRequest_.pending ? outputRequest_.loop : output_.loopActive)) return false;
  }
  loop_.setPtt(on != 0 ? 1 : 0);
  return true;
}

void SoundDeviceLayer::releaseSoundDevices() {
  // Unkeyed first, so that the loop is not left transmitting while the streams close.
  if (loopPresent_) loop_.setPtt(0);
  for (Direction* d : {&input_, &output_}) {
    if (d->stream) {
      // Each stream gives up its buffers before they are freed below.
      d->stream->reset();
      d->stream.reset();
    }
    d->buffers.clear();
    d->storage.clear();
  }
}

void SoundDeviceLayer::abortWaits() {
  // Set before the signals, so a thread they wake finds the flag and leaves its wait. From then on
  // recover() makes no more attempts and idleOneBlock() returns at once.
  aborted_.store(true, std::memory_order_release);
  input_.event.signal();
  output_.event.signal();
}

}  // namespace torva
