#include "audio/SoundDeviceLayer.h"

#include <algorithm>
#include <cstdio>
#include <thread>

#include "audio/LoopLibrary.h"

namespace torva {

namespace {

constexpr std::size_t kNameCapacity = 199;  // 200-byte slots with their zero byte
// How long a wait sleeps between looks at the stream's health.
constexpr auto kHealthCheck = std::chrono::milliseconds(50);

void printToStandardOutput(const char* text) {
  std::fputs(text, stdout);
  std::fflush(stdout);
}

}  // namespace

SoundDeviceLayer::SoundDeviceLayer(WavePort& port, LoopLibrary& loop,
                                   std::function<void(const char*)> messages)
    : port_(port), loop_(loop), messages_(messages ? std::move(messages) : printToStandardOutput) {}

SoundDeviceLayer::~SoundDeviceLayer() { releaseSoundDevices(); }

void SoundDeviceLayer::enumerateSoundDevices(int sampleRate, const std::string& loopDirectory) {
  (void)sampleRate;  // every stream runs at 48000/s, mono, 16-bit
  loopPresent_ = loop_.loadLoopLibrary(loopDirectory);
  auto list = [](const std::vector<std::string>& names, auto& slots) {
    const int count = std::min<int>(static_cast<int>(names.size()), kMaxListedDevices);
    for (int i = 0; i < count; ++i) slots[i] = names[i].substr(0, kNameCapacity);
    return count;
  };
  inputCount_ = list(port_.deviceNames(WaveDirection::Input), inputNames_);
  outputCount_ = list(port_.deviceNames(WaveDirection::Output), outputNames_);
  if (inputCount_ == 0 || outputCount_ == 0) messages_("No audio device found.");
  if (loopPresent_) {
    inputNames_[inputCount_++] = kLoopInName;
    outputNames_[outputCount_++] = kLoopOutName;
  }
  std::lock_guard<std::mutex> lock(requestLock_);
  inputRequest_ = Request{0, true, false, true};
  outputRequest_ = Request{0, false, false, true};
}

std::string SoundDeviceLayer::inputDeviceName(int index) const {
  return index >= 0 && index < inputCount_ ? inputNames_[index] : std::string();
}

std::string SoundDeviceLayer::outputDeviceName(int index) const {
  return index >= 0 && index < outputCount_ ? outputNames_[index] : std::string();
}

void SoundDeviceLayer::selectInputDevice(int index, bool wait) {
  std::lock_guard<std::mutex> lock(requestLock_);
  if (index >= inputCount_) index = -1;  // the server's default device
  inputRequest_ = Request{index, wait, loopPresent_ && index + 1 == inputCount_, true};
}

void SoundDeviceLayer::selectOutputDevice(int index, bool wait) {
  std::lock_guard<std::mutex> lock(requestLock_);
  if (index >= outputCount_) index = -1;
  outputRequest_ = Request{index, wait, loopPresent_ && index + 1 == outputCount_, true};
}

bool SoundDeviceLayer::applyRequest(Direction& d) {
  std::lock_guard<std::mutex> lock(requestLock_);
  Request& r = d.which == WaveDirection::Input ? inputRequest_ : outputRequest_;
  if (!r.pending) return false;
  d.deviceId = r.index;
  d.wait = r.wait;
  d.loopActive = r.loop;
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
  if (d.loopActive) return;
  if (d.which == WaveDirection::Output && loopPresent_) loop_.setPtt(0);
  d.stream = port_.open(d.which, d.deviceId, d.blockLength, [&event = d.event] { event.signal(); });
  if (!d.stream) {
    messages_(d.which == WaveDirection::Input ? "Sound Interface Start, waveInOpen() failed."
                                              : "Sound Interface Start, waveOutOpen() failed.");
    d.failureReported = true;
  }
}

void SoundDeviceLayer::allocateBuffers(Direction& d, int count) {
  // Buffers are made only here, when a direction (re)starts.
  d.storage.assign(count, std::vector<int16_t>(d.blockLength, 0));
  d.buffers.clear();
  for (int i = 0; i < count; ++i) {
    auto b = std::make_unique<WaveBuffer>();
    b->data = d.storage[i].data();
    b->length = d.blockLength;
    d.buffers.push_back(std::move(b));
  }
}

void SoundDeviceLayer::queue(Direction& d, int index) {
  WaveBuffer& b = *d.buffers[index];
  b.done.store(false, std::memory_order_release);
  if (d.stream) d.stream->queue(&b);
}

void SoundDeviceLayer::startInput(int blockLength) {
  Direction& d = input_;
  d.blockLength = blockLength;
  if (applyRequest(d)) reopen(d);
  if (d.loopActive) {
    loop_.initRxRecording(kSampleRate, blockLength);
    return;
  }
  if (d.stream) d.stream->reset();
  allocateBuffers(d, kInputBuffers);
  for (int i = 0; i < kInputBuffers; ++i) queue(d, i);
  ringPosition_ = 0;
  if (d.stream) d.stream->start();
  d.event.clear();
}

void SoundDeviceLayer::startOutput(int blockLength) {
  Direction& d = output_;
  d.blockLength = blockLength;
  applyRequest(d);
  reopen(d);  // always, pending or not
  if (d.loopActive) {
    loop_.initTxPlayback(kSampleRate, blockLength);
    return;
  }
  if (d.stream) d.stream->reset();
  allocateBuffers(d, kOutputBuffers);
  for (int i = 0; i < kOutputBuffers; ++i) queue(d, i);  // 640 ms of silence
}

bool SoundDeviceLayer::waitForWake(Direction& d) {
  while (!aborted_.load(std::memory_order_acquire)) {
    if (!d.stream || d.stream->failed()) return false;
    if (d.event.semaphore.try_acquire_for(kHealthCheck)) return true;
  }
  return false;
}

void SoundDeviceLayer::reportLost(Direction& d) {
  if (d.failureReported) return;
  d.failureReported = true;
  messages_(d.which == WaveDirection::Input ? "Sound Interface, input device lost."
                                            : "Sound Interface, output device lost.");
}

void SoundDeviceLayer::idleOneBlock(const Direction& d) const {
  // A direction without a working device still paces the cycle at the block
  // rate, rather than returning at once and spinning the processing thread.
  if (aborted_.load(std::memory_order_acquire)) return;
  const int length = d.blockLength > 0 ? d.blockLength : kSampleRate / 25;
  std::this_thread::sleep_for(std::chrono::microseconds(1000000LL * length / kSampleRate));
}

bool SoundDeviceLayer::readInputBlock(int16_t* destination) {
  Direction& d = input_;
  if (requestPending(d)) startInput(d.blockLength);
  if (d.loopActive) return !loop_.readRx(destination, d.blockLength);
  if (!d.stream || d.stream->failed()) {
    if (d.stream) reportLost(d);
    if (d.wait) idleOneBlock(d);
    return false;
  }
  WaveBuffer* next = d.buffers[ringPosition_].get();
  while (!next->done.load(std::memory_order_acquire)) {
    if (!d.wait) return false;
    if (!waitForWake(d)) {
      if (d.stream && d.stream->failed()) reportLost(d);
      return false;
    }
  }
  int doneCount = 0;
  for (const auto& b : d.buffers) doneCount += b->done.load(std::memory_order_acquire) ? 1 : 0;
  const bool overrun = doneCount == kInputBuffers;
  std::copy(next->data, next->data + d.blockLength, destination);
  queue(d, ringPosition_);
  ringPosition_ = (ringPosition_ + 1) % kInputBuffers;
  d.event.clear();
  return overrun;
}

bool SoundDeviceLayer::writeOutputBlock(const int16_t* source) {
  Direction& d = output_;
  if (requestPending(d)) startOutput(d.blockLength);
  if (d.loopActive) return !loop_.writeTx(source, d.blockLength);
  if (!d.stream || d.stream->failed()) {
    if (d.stream) reportLost(d);
    if (d.wait) idleOneBlock(d);
    return true;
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
    if (!d.wait) return true;  // no free buffer: the block is dropped
    while (doneCount == 0) {
      if (!waitForWake(d)) {
        if (d.stream && d.stream->failed()) reportLost(d);
        return true;
      }
      scan();
    }
  }
  bool result = false;
  int target = highest;
  if (doneCount == kOutputBuffers) {
    // Ran dry: 320 ms of silence ahead of the block.
    for (int i = 0; i < 8; ++i) {
      std::fill(d.buffers[i]->data, d.buffers[i]->data + d.blockLength, 0);
      queue(d, i);
    }
    target = 8;
    result = true;
  }
  std::copy(source, source + d.blockLength, d.buffers[target]->data);
  queue(d, target);
  return result;
}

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
  if (loopPresent_) loop_.setPtt(0);
  for (Direction* d : {&input_, &output_}) {
    if (d->stream) {
      d->stream->reset();
      d->stream.reset();
    }
    d->buffers.clear();
    d->storage.clear();
  }
}

void SoundDeviceLayer::abortWaits() {
  aborted_.store(true, std::memory_order_release);
  input_.event.signal();
  output_.event.signal();
}

}  // namespace torva
