#include "audio/PulsePort.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <utility>

#include "audio/WaveBufferQueue.h"

namespace torva {
namespace {

constexpr uint32_t sampleRate = 48000;            // [samples/s]
constexpr int maximumBlockLength = 1 << 20;       // [samples] keeps buffer sizes in uint32
constexpr pa_usec_t idleTickPeriod = 100'000;     // [us] watchdog granularity
constexpr pa_usec_t hungryTickPeriod = 10'000;    // [us] retry while the server wants audio we lack
constexpr uint32_t playbackBlocks = 3;            // target fill of the server's playback buffer [blocks]

pa_usec_t microseconds(std::chrono::milliseconds time) {
  return static_cast<pa_usec_t>(std::max<std::chrono::milliseconds::rep>(time.count(), 0)) * 1000;
}

class LoopLock {
 public:
  explicit LoopLock(pa_threaded_mainloop* loop) : loop_(loop) { pa_threaded_mainloop_lock(loop_); }
  ~LoopLock() { pa_threaded_mainloop_unlock(loop_); }
  LoopLock(const LoopLock&) = delete;
  LoopLock& operator=(const LoopLock&) = delete;

 private:
  pa_threaded_mainloop* loop_;
};

// One client connection with its own mainloop thread. libpulse's waits have
// no time limit, so every wait here carries a deadline of its own: a server
// that accepts the socket but never answers must not hang the caller.
class Connection {
 public:
  Connection(const std::string& server, std::chrono::milliseconds timeout) {
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return;
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "Torva");
    if (context_ == nullptr) return;
    pa_context_set_state_callback(context_, onContextState, loop_);
    if (pa_threaded_mainloop_start(loop_) < 0) return;
    LoopLock lock(loop_);
    // No autospawn: a terminal started without a sound server should list
    // the hardware devices, not start a server behind the user's back.
    if (pa_context_connect(context_, server.empty() ? nullptr : server.c_str(),
                           PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      return;
    }
    waitLocked(
        [this] {
          const pa_context_state_t state = pa_context_get_state(context_);
          return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
        },
        microseconds(timeout));
    ready_ = pa_context_get_state(context_) == PA_CONTEXT_READY;
  }

  ~Connection() {
    stop();
    if (context_ != nullptr) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool ready() const { return ready_; }
  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  pa_mainloop_api* api() const { return pa_threaded_mainloop_get_api(loop_); }

  // Ends the mainloop thread, after which no callback runs; the objects can
  // then be freed without the lock. Returns at once whatever the server does.
  void stop() {
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
  }

  // With the loop locked: waits until done() or the timeout; true if done.
  template <class Done>
  bool waitLocked(Done done, pa_usec_t timeout) {
    if (done()) return true;
    Deadline deadline{loop_, false};
    pa_time_event* event = pa_context_rttime_new(context_, pa_rtclock_now() + timeout, onDeadline, &deadline);
    if (event == nullptr) return false;
    while (!done() && !deadline.expired) pa_threaded_mainloop_wait(loop_);
    api()->time_free(event);
    return done();
  }

 private:
  struct Deadline {
    pa_threaded_mainloop* loop;
    bool expired;
  };

  static void onContextState(pa_context*, void* loop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0);
  }

  static void onDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
    auto* deadline = static_cast<Deadline*>(user);
    deadline->expired = true;
    pa_threaded_mainloop_signal(deadline->loop, 0);
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool ready_ = false;
};

// All state below the atomics is touched only with the mainloop locked:
// by libpulse's callbacks, which run locked, or by reset() taking the lock.
class PulseStream final : public WaveStream {
 public:
  static std::unique_ptr<WaveStream> open(const PulsePort::Options& options, WaveDirection direction,
                                          const std::string& device, const std::string& streamName,
                                          int blockLength, std::function<void()> wake) {
    if (blockLength <= 0 || blockLength > maximumBlockLength) return nullptr;
    std::unique_ptr<PulseStream> stream(new PulseStream(options, direction, blockLength, std::move(wake)));
    if (!stream->connect(device, streamName, options.connectTimeout)) return nullptr;
    return stream;
  }

  ~PulseStream() override {
    // Stopping the thread first means no callback can run while we tear
    // down, and nothing here waits for the server.
    connection_.stop();
    if (tick_ != nullptr) connection_.api()->time_free(tick_);
    if (stream_ != nullptr) {
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
  }

  void queue(WaveBuffer* buffer) override {
    if (!queue_.queue(buffer)) wake_();
  }

  void start() override { started_.store(true, std::memory_order_release); }

  void reset() override {
    {
      LoopLock lock(connection_.loop());
      started_.store(false, std::memory_order_release);
      returnQueued();
      if (direction_ == WaveDirection::Output && !failed_.load(std::memory_order_acquire) &&
          pa_stream_get_state(stream_) == PA_STREAM_READY) {
        // Drop what the server still holds, so playback stops now.
        if (pa_operation* flush = pa_stream_flush(stream_, nullptr, nullptr)) pa_operation_unref(flush);
      }
    }
    wake_();
  }

  bool failed() const override { return failed_.load(std::memory_order_acquire); }

 private:
  PulseStream(const PulsePort::Options& options, WaveDirection direction, int blockLength,
              std::function<void()> wake)
      : connection_(options.server, options.connectTimeout),
        direction_(direction),
        blockLength_(blockLength),
        stallTimeout_(microseconds(options.stallTimeout)),
        wake_(wake ? std::move(wake) : [] {}) {}

  bool connect(const std::string& device, const std::string& streamName, std::chrono::milliseconds timeout) {
    if (!connection_.ready()) return false;
    LoopLock lock(connection_.loop());
    // Native-endian 16-bit (S16LE on our hosts) so the layer's int16_t
    // buffers go to the server unconverted.
    const pa_sample_spec spec{PA_SAMPLE_S16NE, sampleRate, 1};
    const bool input = direction_ == WaveDirection::Input;
    stream_ = pa_stream_new(connection_.context(), streamName.c_str(), &spec, nullptr);
    if (stream_ == nullptr) return false;
    pa_stream_set_state_callback(stream_, onStreamState, this);

    const auto blockBytes = static_cast<uint32_t>(blockLength_) * sizeof(int16_t);
    pa_buffer_attr attributes;
    attributes.maxlength = static_cast<uint32_t>(-1);
    attributes.tlength = static_cast<uint32_t>(-1);
    attributes.prebuf = static_cast<uint32_t>(-1);
    attributes.minreq = static_cast<uint32_t>(-1);
    attributes.fragsize = static_cast<uint32_t>(-1);
    // A named device is the one the user chose for the radio: if it goes,
    // the stream must fail rather than be moved to some other device.
    auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY |
                                                (device.empty() ? 0 : PA_STREAM_DONT_MOVE));
    const char* deviceName = device.empty() ? nullptr : device.c_str();
    int result;
    if (input) {
      attributes.fragsize = blockBytes;  // one block per delivery
      pa_stream_set_read_callback(stream_, onReadable, this);
      result = pa_stream_connect_record(stream_, deviceName, &attributes, flags);
    } else {
      // A short server-side queue: the layer's own 16 buffers are the
      // reserve, and the done flags then track what is really played.
      attributes.tlength = playbackBlocks * blockBytes;
      attributes.prebuf = blockBytes;
      pa_stream_set_write_callback(stream_, onWritable, this);
      result = pa_stream_connect_playback(stream_, deviceName, &attributes, flags, nullptr, nullptr);
    }
    if (result < 0) return false;
    connection_.waitLocked(
        [this] {
          const pa_stream_state_t state = pa_stream_get_state(stream_);
          return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        },
        microseconds(timeout));
    if (pa_stream_get_state(stream_) != PA_STREAM_READY) return false;
    // A server may link a stream whose device has just gone to another one
    // (PipeWire's fallback): never play or record on a device not chosen.
    device_ = device;
    if (!onChosenDevice()) return false;
    pa_stream_set_moved_callback(stream_, onMoved, this);
    ready_ = true;
    lastProgress_ = pa_rtclock_now();
    tick_ = pa_context_rttime_new(connection_.context(), lastProgress_ + idleTickPeriod, onTick, this);
    return tick_ != nullptr;
  }

  static void onStreamState(pa_stream* stream, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const pa_stream_state_t state = pa_stream_get_state(stream);
    if (state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state)) {
      pa_threaded_mainloop_signal(self->connection_.loop(), 0);
    }
    // Server gone (the context fails all its streams) or device removed.
    if (self->ready_ && !PA_STREAM_IS_GOOD(state)) self->fail();
  }

  bool onChosenDevice() const {
    if (device_.empty()) return true;
    const char* at = pa_stream_get_device_name(stream_);
    return at != nullptr && device_ == at;
  }

  // Moved all the same (DONT_MOVE is the server's to honour): the chosen
  // device is gone for this stream.
  static void onMoved(pa_stream*, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (self->ready_ && !self->onChosenDevice()) self->fail();
  }

  static void onReadable(pa_stream*, size_t, void* user) { static_cast<PulseStream*>(user)->record(); }

  static void onWritable(pa_stream*, size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->play();
    if (self->hungry_ && self->tick_ != nullptr) {
      pa_context_rttime_restart(self->connection_.context(), self->tick_, pa_rtclock_now() + hungryTickPeriod);
    }
  }

  static void onTick(pa_mainloop_api*, pa_time_event*, const timeval*, void* user) {
    static_cast<PulseStream*>(user)->tick();
  }

  void record() {
    for (;;) {
      const void* data = nullptr;
      size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) {
        fail();
        return;
      }
      if (bytes == 0) return;  // nothing more buffered
      lastProgress_ = pa_rtclock_now();
      // Null data is a hole in the recording: silence.
      deliver(static_cast<const int16_t*>(data), bytes / sizeof(int16_t));
      pa_stream_drop(stream_);
    }
  }

  // Fills the queued buffers in order; whatever finds no buffer is lost, as
  // a wave-in device loses audio when it has no empty buffer.
  void deliver(const int16_t* samples, size_t count) {
    if (failed_.load(std::memory_order_relaxed) || !started_.load(std::memory_order_acquire)) return;
    while (count > 0) {
      WaveBuffer* buffer = queue_.front();
      if (buffer == nullptr) return;
      const size_t take = std::min(count, static_cast<size_t>(buffer->length - fill_));
      if (samples != nullptr) {
        std::memcpy(buffer->data + fill_, samples, take * sizeof(int16_t));
        samples += take;
      } else {
        std::memset(buffer->data + fill_, 0, take * sizeof(int16_t));
      }
      count -= take;
      fill_ += static_cast<int>(take);
      if (fill_ == buffer->length) complete();
    }
  }

  void play() {
    if (failed_.load(std::memory_order_relaxed)) return;
    const size_t writable = pa_stream_writable_size(stream_);
    if (writable == static_cast<size_t>(-1)) {
      fail();
      return;
    }
    size_t wanted = writable / sizeof(int16_t);
    while (wanted > 0) {
      WaveBuffer* buffer = queue_.front();
      if (buffer == nullptr) break;
      const size_t take = std::min(wanted, static_cast<size_t>(buffer->length - fill_));
      if (pa_stream_write(stream_, buffer->data + fill_, take * sizeof(int16_t), nullptr, 0, PA_SEEK_RELATIVE) <
          0) {
        fail();
        return;
      }
      lastProgress_ = pa_rtclock_now();
      wanted -= take;
      fill_ += static_cast<int>(take);
      if (fill_ == buffer->length) complete();
    }
    // The server asks only once for the room it has; if we had nothing to
    // give, the tick retries soon after the layer queues more.
    hungry_ = wanted > 0;
  }

  void tick() {
    if (failed_.load(std::memory_order_relaxed)) return;  // the timer stays idle
    if (direction_ == WaveDirection::Output && hungry_) play();
    if (failed_.load(std::memory_order_relaxed)) return;
    const pa_usec_t now = pa_rtclock_now();
    const bool waiting =
        queue_.front() != nullptr && (direction_ == WaveDirection::Output || started_.load(std::memory_order_acquire));
    if (!waiting || stallTimeout_ == 0) {
      lastProgress_ = now;  // the stall clock runs only while buffers wait
    } else if (now - lastProgress_ > stallTimeout_) {
      fail();  // a server that stopped answering keeps its socket open
      return;
    }
    pa_context_rttime_restart(connection_.context(), tick_, now + (hungry_ ? hungryTickPeriod : idleTickPeriod));
  }

  void complete() {
    fill_ = 0;
    queue_.completeFront();
    wake_();
  }

  void returnQueued() {
    queue_.returnAll();
    fill_ = 0;
  }

  void fail() {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    returnQueued();
    wake_();
  }

  Connection connection_;
  std::string device_;  // the one chosen; empty: the server's default
  const WaveDirection direction_;
  const int blockLength_;  // [samples]
  const pa_usec_t stallTimeout_;
  const std::function<void()> wake_;
  WaveBufferQueue queue_;
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  pa_stream* stream_ = nullptr;
  pa_time_event* tick_ = nullptr;
  bool ready_ = false;
  bool hungry_ = false;        // the server has room we could not fill
  int fill_ = 0;               // [samples] already moved of the oldest buffer
  pa_usec_t lastProgress_ = 0; // [us, pa_rtclock] last audio moved, or last idle tick
};

struct DeviceList {
  pa_threaded_mainloop* loop;
  std::vector<PulseDevice> devices;
  bool finished = false;
  bool complete = false;
};

template <class Info>
void collectDevice(pa_context*, const Info* info, int endOfList, void* user) {
  auto* list = static_cast<DeviceList*>(user);
  if (endOfList != 0) {
    list->finished = true;
    list->complete = endOfList > 0;
    pa_threaded_mainloop_signal(list->loop, 0);
    return;
  }
  if (info == nullptr || info->name == nullptr) return;
  list->devices.push_back(
      PulseDevice{info->name, info->description != nullptr ? info->description : info->name});
}

std::vector<PulseDevice> listDevices(const PulsePort::Options& options, WaveDirection direction) {
  Connection connection(options.server, options.connectTimeout);
  if (!connection.ready()) return {};
  DeviceList list{connection.loop(), {}};
  LoopLock lock(connection.loop());
  pa_operation* operation =
      direction == WaveDirection::Input
          ? pa_context_get_source_info_list(connection.context(), collectDevice<pa_source_info>, &list)
          : pa_context_get_sink_info_list(connection.context(), collectDevice<pa_sink_info>, &list);
  if (operation == nullptr) return {};
  connection.waitLocked([&list] { return list.finished; }, microseconds(options.connectTimeout));
  if (!list.finished) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  if (!list.complete) return {};
  return std::move(list.devices);
}

}  // namespace

// A connection subscribed to the server's sink and source events, which
// counts them; it counts one more when it comes up, since anything may
// have changed while there was none.
class PulseWatch {
 public:
  PulseWatch(const std::string& server, std::chrono::milliseconds timeout) : connection_(server, timeout) {
    if (!connection_.ready()) return;
    LoopLock lock(connection_.loop());
    pa_context_set_subscribe_callback(connection_.context(), onEvent, &changes_);
    pa_operation* operation = pa_context_subscribe(
        connection_.context(),
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE), nullptr,
        nullptr);
    if (operation == nullptr) return;
    pa_operation_unref(operation);
    subscribed_ = true;
    changes_.fetch_add(1, std::memory_order_acq_rel);
  }
  ~PulseWatch() {
    connection_.stop();
    if (connection_.context() != nullptr) pa_context_set_subscribe_callback(connection_.context(), nullptr, nullptr);
  }
  PulseWatch(const PulseWatch&) = delete;
  PulseWatch& operator=(const PulseWatch&) = delete;

  // Subscribed and still connected.
  bool up() {
    if (!subscribed_) return false;
    LoopLock lock(connection_.loop());
    return pa_context_get_state(connection_.context()) == PA_CONTEXT_READY;
  }
  uint64_t changes() const { return changes_.load(std::memory_order_acquire); }

 private:
  static void onEvent(pa_context*, pa_subscription_event_type_t, uint32_t, void* changes) {
    static_cast<std::atomic<uint64_t>*>(changes)->fetch_add(1, std::memory_order_acq_rel);
  }

  std::atomic<uint64_t> changes_{0};
  Connection connection_;
  bool subscribed_ = false;
};

PulsePort::PulsePort() : PulsePort(Options{}) {}

PulsePort::PulsePort(Options options) : options_(std::move(options)) {}

PulsePort::~PulsePort() = default;

std::vector<std::string> PulsePort::relistDevices(WaveDirection direction) {
  std::lock_guard watchGuard(watchLock_);
  if (!watch_ || !watch_->up()) {
    // Not watched: a fresh subscription (a server may have come), and a list.
    watch_.reset();
    watch_ = std::make_unique<PulseWatch>(options_.server, options_.connectTimeout);
  }
  const bool input = direction == WaveDirection::Input;
  uint64_t& listedAt = input ? sourcesListedAt_ : sinksListedAt_;
  bool& listed = input ? sourcesListed_ : sinksListed_;
  const uint64_t changes = watch_->changes();
  if (listed && watch_->up() && changes == listedAt) {
    std::vector<std::string> names;
    for (const PulseDevice& device : devices(direction)) names.push_back(device.description);
    return names;
  }
  // Counted before asking: an event during the list makes the next call ask again.
  listedAt = changes;
  listed = true;
  return deviceNames(direction);
}

std::vector<std::string> PulsePort::deviceNames(WaveDirection direction) {
  std::vector<PulseDevice> devices = listDevices(options_, direction);
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const PulseDevice& device : devices) names.push_back(device.description);
  std::lock_guard lock(mutex_);
  (direction == WaveDirection::Input ? sources_ : sinks_) = std::move(devices);
  return names;
}

std::vector<PulseDevice> PulsePort::devices(WaveDirection direction) const {
  std::lock_guard lock(mutex_);
  return direction == WaveDirection::Input ? sources_ : sinks_;
}

std::unique_ptr<WaveStream> PulsePort::open(WaveDirection direction, int device, int blockLength,
                                            std::function<void()> wake) {
  std::string name;
  if (device >= 0) {
    std::vector<PulseDevice> list = devices(direction);
    if (list.empty()) {
      deviceNames(direction);
      list = devices(direction);
    }
    if (static_cast<size_t>(device) >= list.size()) return nullptr;
    name = list[static_cast<size_t>(device)].name;
  }
  return openNamed(direction, name, blockLength, std::move(wake));
}

void PulsePort::setStreamName(WaveDirection direction, const std::string& name) {
  std::lock_guard lock(mutex_);
  (direction == WaveDirection::Input ? sourceStreamName_ : sinkStreamName_) = name;
}

std::unique_ptr<WaveStream> PulsePort::openNamed(WaveDirection direction, const std::string& name,
                                                 int blockLength, std::function<void()> wake) {
  std::string streamName;
  {
    std::lock_guard lock(mutex_);
    streamName = direction == WaveDirection::Input ? sourceStreamName_ : sinkStreamName_;
  }
  return PulseStream::open(options_, direction, name, streamName, blockLength, std::move(wake));
}

}  // namespace torva
