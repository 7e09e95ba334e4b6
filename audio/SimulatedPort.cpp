/*
 * Stands in for sound hardware in memory. open() hands out a stream whose own thread ticks once
 * per block time; on a tick a running stream takes its oldest queued buffer, has the port's source
 * fill it or the sink read it, marks it done and calls the wake-up. The port keeps a plain pointer
 * to each open stream so that vanish() can fail it, and the stream's destructor takes that pointer
 * out again, so the port must outlive its streams.
 */
#include "audio/SimulatedPort.h"

#include <chrono>

namespace torva {

class SimulatedPort::Stream : public WaveStream {
 public:
  Stream(SimulatedPort& port, WaveDirection direction, int device, int blockLength,
         std::function<void()> wake)
      : port_(port), direction_(direction), device_(device), blockLength_(blockLength),
        wake_(std::move(wake)), scratch_(blockLength) {
    // Started in the body, once all members are built, because run() uses them from its first
    // line.
    clock_ = std::thread([this] { run(); });
  }

  ~Stream() override {
    {
      // Leaving the port's list comes first: a vanish() in progress holds this same lock and
      // finishes before the stream is torn down, and a later one no longer finds it.
      std::lock_guard<std::mutex> g(port_.lock_);
      std::erase(port_.streams_, this);
    }
    {
      std::lock_guard<std::mutex> g(lock_);
      stop_ = true;
    }
    cv_.notify_all();
    clock_.join();
  }

  void queue(WaveBuffer* buffer) override {
    std::lock_guard<std::mutex> g(lock_);
    // Nothing would ever complete a buffer queued after the failure, so it goes straight back as
    // done.
    if (failed_) {
      buffer->done.store(true, std::memory_order_release);
      return;
    }
    queue_.push_back(buffer);
  }

  void start() override {
    std::lock_guard<std::mutex> g(lock_);
    running_ = true;
  }

  // Hands back the queued buffers unplayed or unrecorded. An input then needs start() again, while
  // an output runs from here on and plays whatever is queued.
  void reset() override {
    std::lock_guard<std::mutex> g(lock_);
    for (WaveBuffer* b : queue_) b->done.store(true, std::memory_order_release);
    queue_.clear();
    running_ = direction_ == WaveDirection::Output;
  }

  bool failed() const override { return failed_.load(std::memory_order_acquire); }
  WaveDirection direction() const { return direction_; }

  void vanish() {
    {
      std::lock_guard<std::mutex> g(lock_);
      // Set before the done flags, so a thread that sees a buffer done by this loop also sees the
      // failure and does not take it for a completed block.
      failed_ = true;
      for (WaveBuffer* b : queue_) b->done.store(true, std::memory_order_release);
      queue_.clear();
    }
    wake_();
  }

 private:
  void run() {
    using Clock = std::chrono::steady_clock;
    // A block of 480 samples lasts 10 ms at speed 1 and 1 ms at speed 10.
    const auto period = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(blockLength_ / 48000.0 / port_.speed_));
    auto next = Clock::now() + period;
    std::unique_lock<std::mutex> g(lock_);
    while (!stop_) {
      if (cv_.wait_until(g, next, [this] { return stop_; })) break;
      // Counted from the previous deadline, not from now, so time spent in the callbacks does not
      // add up to a drift.
      next += period;
      if (failed_ || !running_) continue;
      WaveBuffer* b = nullptr;
      if (!queue_.empty()) {
        b = queue_.front();
        queue_.pop_front();
      }
      if (direction_ == WaveDirection::Input) {
        // Without a queued buffer the recorded block is lost, as on a card.
        int16_t* target = b ? b->data : scratch_.data();
        // The stream's own lock is held here too, so a source or sink must not call back into the
        // stream or replace itself on the port.
        std::lock_guard<std::mutex> p(port_.callbackLock_);
        if (port_.source_) port_.source_(device_, target, blockLength_);
      } else if (b != nullptr) {
        std::lock_guard<std::mutex> p(port_.callbackLock_);
        if (port_.sink_) port_.sink_(device_, b->data, blockLength_);
      }
      if (b != nullptr) {
        b->done.store(true, std::memory_order_release);
        // Called with the stream's lock held: a wake-up that queued or reset this stream would
        // deadlock, so it should only signal.
        wake_();
      }
    }
  }

  SimulatedPort& port_;
  WaveDirection direction_;
  int device_;
  int blockLength_;
  std::function<void()> wake_;
  std::vector<int16_t> scratch_;
  std::mutex lock_;
  std::condition_variable cv_;
  std::deque<WaveBuffer*> queue_;
  bool stop_ = false;
  bool running_ = false;
  std::atomic<bool> failed_{false};
  std::thread clock_;
};

SimulatedPort::SimulatedPort(std::vector<std::string> inputs, std::vector<std::string> outputs,
                             double speed)
    : inputs_(std::move(inputs)), outputs_(std::move(outputs)), speed_(speed) {}

SimulatedPort::~SimulatedPort() = default;

void SimulatedPort::setSource(Source source) {
  std::lock_guard<std::mutex> g(callbackLock_);
  source_ = std::move(source);
}

void SimulatedPort::setSink(Sink sink) {
  std::lock_guard<std::mutex> g(callbackLock_);
  sink_ = std::move(sink);
}

void SimulatedPort::setOpenFails(WaveDirection direction, int device, bool fails) {
  std::lock_guard<std::mutex> g(lock_);
  const std::pair<int, int> key{static_cast<int>(direction), device};
  if (fails) {
    failing_.insert(key);
  } else {
    failing_.erase(key);
  }
}

void SimulatedPort::vanish(WaveDirection direction) {
  // Held through the wake-ups as well, so these must not open or destroy a stream of this port.
  std::lock_guard<std::mutex> g(lock_);
  for (Stream* s : streams_) {
    if (s->direction() == direction) s->vanish();
  }
}

int SimulatedPort::opens(WaveDirection direction) const {
  std::lock_guard<std::mutex> g(lock_);
  return opens_[static_cast<int>(direction)];
}

int SimulatedPort::lastOpenedDevice(WaveDirection direction) const {
  std::lock_guard<std::mutex> g(lock_);
  return lastDevice_[static_cast<int>(direction)];
}

void SimulatedPort::setDevices(WaveDirection direction, std::vector<std::string> names) {
  std::lock_guard<std::mutex> g(lock_);
  (direction == WaveDirection::Input ? inputs_ : outputs_) = std::move(names);
}

std::vector<std::string> SimulatedPort::deviceNames(WaveDirection direction) {
  std::lock_guard<std::mutex> g(lock_);
  return direction == WaveDirection::Input ? inputs_ : outputs_;
}

std::unique_ptr<WaveStream> SimulatedPort::open(WaveDirection direction, int device, int blockLength,
                                                std::function<void()> wake) {
  std::lock_guard<std::mutex> g(lock_);
  const int d = static_cast<int>(direction);
  // Counted before the refusal below, so opens() and lastOpenedDevice() include attempts that
  // failed.
  ++opens_[d];
  lastDevice_[d] = device;
  if (failing_.count({d, device}) != 0) return nullptr;
  auto stream = std::make_unique<Stream>(*this, direction, device, blockLength, std::move(wake));
  streams_.push_back(stream.get());
  return stream;
}

}  // namespace torva
