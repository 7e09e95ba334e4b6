#include "audio/PortAudioPort.h"

#include <alsa/asoundlib.h>
#include <dirent.h>
#include <dlfcn.h>
#include <pa_linux_alsa.h>
#include <portaudio.h>
#ifdef TORVA_QUIET_JACK
#include <jack/jack.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <semaphore>
#include <thread>
#include <utility>

#include "audio/WaveBufferQueue.h"

namespace torva {
namespace {

constexpr double sampleRate = 48000;            // [samples/s]
constexpr int maximumBlockLength = 1 << 20;     // [samples]
// PortAudio's period [frames]: a power of two, as PipeWire's ALSA emulation
// wants, about 21 ms.
constexpr unsigned long framesPerPeriod = 1024;
// Device buffering [s]: at least this much, or the device's own safe value.
constexpr double minimumLatency = 0.08;
constexpr auto watchPeriod = std::chrono::milliseconds(50);

struct SessionState {
  int users = 0;
  bool initialised = false;
};

// Guarded by PortAudioSession::mutex().
SessionState& sessionState() {
  static SessionState state;
  return state;
}

void discardAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

#if defined(__SANITIZE_ADDRESS__)
// Address-sanitizer builds only. PortAudio's probing loads ALSA plugin
// modules (and through them codec and X libraries) that keep global state
// and are unloaded again at Pa_Terminate; LeakSanitizer then finds that
// memory with its owner gone and reports it as leaked from an "unknown
// module". Loaded with RTLD_NODELETE first, the modules stay and their
// memory stays reachable, so our own leaks are still found.
void keepAlsaPluginsResident() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&snd_pcm_open), &info) == 0 || info.dli_fname == nullptr) return;
  std::string directory = info.dli_fname;
  directory = directory.substr(0, directory.rfind('/') + 1) + "alsa-lib/";
  DIR* listing = opendir(directory.c_str());
  if (listing == nullptr) return;
  while (const dirent* entry = readdir(listing)) {
    const std::string name = entry->d_name;
    if (name.size() > 3 && name.compare(name.size() - 3, 3, ".so") == 0) {
      dlopen((directory + name).c_str(), RTLD_NOW | RTLD_NODELETE);
    }
  }
  closedir(listing);
}
#endif
#ifdef TORVA_QUIET_JACK
void discardJackMessage(const char*) {}
#endif

// ALSA reports every plugin it probes and cannot open (cards that are not
// there, a JACK or pulse plugin without its server) on stderr; while we
// enumerate and probe, those failures are expected and are answers, not
// errors. Used with PortAudioSession::mutex() held.
class QuietAlsa {
 public:
  QuietAlsa() { snd_lib_error_set_handler(discardAlsaMessage); }
  ~QuietAlsa() { snd_lib_error_set_handler(nullptr); }
  QuietAlsa(const QuietAlsa&) = delete;
  QuietAlsa& operator=(const QuietAlsa&) = delete;
};

bool isHardware(const char* name) { return name != nullptr && std::strstr(name, "(hw:") != nullptr; }

// Mono if the device takes it, else stereo (many USB radio interfaces play
// only stereo); leaves the channel count that works. Pa mutex held.
bool chooseChannels(PaStreamParameters& parameters, WaveDirection direction) {
  for (int channels : {1, 2}) {
    parameters.channelCount = channels;
    const bool input = direction == WaveDirection::Input;
    if (Pa_IsFormatSupported(input ? &parameters : nullptr, input ? nullptr : &parameters, sampleRate) ==
        paFormatIsSupported) {
      return true;
    }
  }
  return false;
}

PaStreamParameters deviceParameters(PaDeviceIndex device, WaveDirection direction) {
  PaStreamParameters parameters{};
  parameters.device = device;
  parameters.sampleFormat = paInt16;
  parameters.suggestedLatency = minimumLatency;
  if (const PaDeviceInfo* info = Pa_GetDeviceInfo(device)) {
    parameters.suggestedLatency = std::max(
        minimumLatency,
        direction == WaveDirection::Input ? info->defaultHighInputLatency : info->defaultHighOutputLatency);
  }
  return parameters;
}

// A stream's PortAudio side: the callback, its queue and the thread that
// watches it. Shared between the stream and the close: the ALSA pulse plugin
// can deadlock for good when its server dies while it holds part of a read,
// and then the close never returns and the callback may still come.
class StreamCore {
 public:
  // Opens device, or the ALSA device alsaName when that is not empty.
  static std::shared_ptr<StreamCore> open(const PortAudioPort::Options& options, WaveDirection direction,
                                          PaDeviceIndex device, const std::string& alsaName, int blockLength,
                                          std::function<void()> wake) {
    if (blockLength <= 0 || blockLength > maximumBlockLength) return nullptr;
    std::shared_ptr<StreamCore> core(new StreamCore(options, direction, std::move(wake)));
    if (!core->session_.initialised() || !core->connect(device, alsaName)) return nullptr;
    core->watcher_ = std::thread([raw = core.get()] { raw->watch(); });
    return core;
  }

  ~StreamCore() {
    if (watcher_.joinable()) quiesce();
    if (stream_ == nullptr) return;
    // The abort touches only this stream, and is what hangs with a plugin
    // that deadlocked: without the session's lock, so that other streams
    // and ports still work.
    Pa_AbortStream(stream_);
    std::lock_guard lock(PortAudioSession::mutex());
    Pa_CloseStream(stream_);
  }

  StreamCore(const StreamCore&) = delete;
  StreamCore& operator=(const StreamCore&) = delete;

  // Ends the watch and takes the queued buffers back; from then on nothing
  // touches the caller's buffers or calls its wake-up.
  void quiesce() {
    stopping_.store(true, std::memory_order_release);
    completion_.release();
    if (watcher_.joinable()) watcher_.join();
    std::lock_guard lock(consumerMutex_);
    failed_.store(true, std::memory_order_release);
    returnQueued();
  }

  void queue(WaveBuffer* buffer) {
    if (!queue_.queue(buffer)) wake_();
  }

  void start() { started_.store(true, std::memory_order_release); }

  void reset() {
    {
      std::lock_guard lock(consumerMutex_);
      started_.store(false, std::memory_order_release);
      returnQueued();
    }
    wake_();
  }

  bool failed() const { return failed_.load(std::memory_order_acquire); }

 private:
  StreamCore(const PortAudioPort::Options& options, WaveDirection direction, std::function<void()> wake)
      : direction_(direction),
        stallTimeout_(options.stallTimeout),
        startTimeout_(options.startTimeout),
        wake_(wake ? std::move(wake) : [] {}) {}

  bool connect(PaDeviceIndex device, const std::string& alsaName) {
    std::lock_guard lock(PortAudioSession::mutex());
    QuietAlsa quiet;
    PaAlsaStreamInfo alsa;
    PaStreamParameters parameters;
    if (alsaName.empty()) {
      if (device < 0 || device >= Pa_GetDeviceCount()) return false;
      parameters = deviceParameters(device, direction_);
    } else {
      PaAlsa_InitializeStreamInfo(&alsa);
      alsa.deviceString = alsaName.c_str();
      parameters = PaStreamParameters{};
      parameters.device = paUseHostApiSpecificDeviceSpecification;
      parameters.sampleFormat = paInt16;
      parameters.suggestedLatency = minimumLatency;
      parameters.hostApiSpecificStreamInfo = &alsa;
    }
    if (!chooseChannels(parameters, direction_)) return false;
    channels_ = parameters.channelCount;
    const bool input = direction_ == WaveDirection::Input;
    if (Pa_OpenStream(&stream_, input ? &parameters : nullptr, input ? nullptr : &parameters, sampleRate,
                      framesPerPeriod, paClipOff | paDitherOff, onAudio, this) != paNoError) {
      stream_ = nullptr;
      return false;
    }
    Pa_SetStreamFinishedCallback(stream_, onFinished);
    // Running from the open on, recorded audio is discarded until start():
    // the watch then sees a device that does not work at once.
    return Pa_StartStream(stream_) == paNoError;
  }

  static int onAudio(const void* input, void* output, unsigned long frames, const PaStreamCallbackTimeInfo*,
                     PaStreamCallbackFlags, void* user) {
    auto* self = static_cast<StreamCore*>(user);
    self->callbacks_.fetch_add(1, std::memory_order_relaxed);
    int completed = 0;
    bool played = false;
    {
      // Never wait in the audio thread: while reset() or a failure holds
      // the queue, this period is lost or silent.
      std::unique_lock lock(self->consumerMutex_, std::try_to_lock);
      if (lock.owns_lock() && !self->failed_.load(std::memory_order_relaxed)) {
        if (self->direction_ == WaveDirection::Input) {
          completed = self->record(static_cast<const int16_t*>(input), frames);
        } else {
          completed = self->play(static_cast<int16_t*>(output), frames);
          played = true;
        }
      }
    }
    if (output != nullptr && !played) {
      std::memset(output, 0, frames * static_cast<unsigned long>(self->channels_) * sizeof(int16_t));
    }
    if (completed > 0) {
      self->completed_.fetch_add(completed, std::memory_order_release);
      self->completion_.release();
    }
    return paContinue;
  }

  static void onFinished(void* user) {
    static_cast<StreamCore*>(user)->finished_.store(true, std::memory_order_release);
  }

  // Takes channel 0 of each frame; consumerMutex_ held. Returns the buffers
  // completed.
  int record(const int16_t* input, unsigned long frames) {
    if (!started_.load(std::memory_order_acquire)) return 0;
    int completed = 0;
    unsigned long frame = 0;
    while (frame < frames) {
      WaveBuffer* buffer = queue_.front();
      if (buffer == nullptr) break;  // no empty buffer: this audio is lost
      const unsigned long take = std::min(frames - frame, static_cast<unsigned long>(buffer->length - fill_));
      int16_t* target = buffer->data + fill_;
      for (unsigned long i = 0; i < take; ++i) {
        target[i] = input != nullptr ? input[(frame + i) * static_cast<unsigned long>(channels_)] : 0;
      }
      frame += take;
      fill_ += static_cast<int>(take);
      if (fill_ == buffer->length) {
        complete();
        ++completed;
      }
    }
    return completed;
  }

  // Fills the period from the queued buffers, silence where they run out;
  // consumerMutex_ held.
  int play(int16_t* output, unsigned long frames) {
    const auto channels = static_cast<unsigned long>(channels_);
    int completed = 0;
    unsigned long frame = 0;
    while (frame < frames) {
      WaveBuffer* buffer = queue_.front();
      if (buffer == nullptr) break;
      const unsigned long take = std::min(frames - frame, static_cast<unsigned long>(buffer->length - fill_));
      const int16_t* source = buffer->data + fill_;
      for (unsigned long i = 0; i < take; ++i) {
        for (unsigned long c = 0; c < channels; ++c) output[(frame + i) * channels + c] = source[i];
      }
      frame += take;
      fill_ += static_cast<int>(take);
      if (fill_ == buffer->length) {
        complete();
        ++completed;
      }
    }
    std::memset(output + frame * channels, 0, (frames - frame) * channels * sizeof(int16_t));
    return completed;
  }

  void complete() {
    fill_ = 0;
    queue_.completeFront();
  }

  void returnQueued() {
    queue_.returnAll();
    fill_ = 0;
  }

  void fail() {
    if (failed_.exchange(true, std::memory_order_acq_rel)) return;
    {
      std::lock_guard lock(consumerMutex_);
      returnQueued();
    }
    wake_();
  }

  // Calls the wake-ups the callback may not, and watches the callback come.
  void watch() {
    using Clock = std::chrono::steady_clock;
    unsigned lastCount = callbacks_.load(std::memory_order_relaxed);
    const Clock::time_point opened = Clock::now();
    Clock::time_point lastChange = opened;
    while (!stopping_.load(std::memory_order_acquire)) {
      (void)completion_.try_acquire_for(watchPeriod);
      for (int n = completed_.exchange(0, std::memory_order_acquire); n > 0; --n) wake_();
      if (failed_.load(std::memory_order_acquire)) continue;
      const unsigned count = callbacks_.load(std::memory_order_relaxed);
      const Clock::time_point now = Clock::now();
      // While the stream starts, a server behind an ALSA plugin may take a
      // first burst of periods and then nothing for a second or two until
      // it begins to play them: only after that do gaps mean a lost device.
      const auto limit = now - opened < startTimeout_ ? startTimeout_ : stallTimeout_;
      if (count != lastCount) {
        lastCount = count;
        lastChange = now;
      } else if (now - lastChange > limit) {
        fail();
      }
      // PortAudio stopped the stream by itself: the device went away.
      if (finished_.load(std::memory_order_acquire)) fail();
    }
  }

  PortAudioSession session_;
  const WaveDirection direction_;
  const std::chrono::milliseconds stallTimeout_;
  const std::chrono::milliseconds startTimeout_;
  const std::function<void()> wake_;
  PaStream* stream_ = nullptr;
  int channels_ = 1;
  WaveBufferQueue queue_;
  std::mutex consumerMutex_;  // the consumer side of queue_, and fill_
  int fill_ = 0;              // [samples] already moved of the oldest buffer
  std::atomic<bool> started_{false};
  std::atomic<bool> failed_{false};
  std::atomic<bool> finished_{false};
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> callbacks_{0};
  std::atomic<int> completed_{0};
  std::counting_semaphore<> completion_{0};
  std::thread watcher_;
};

class PortAudioStream final : public WaveStream {
 public:
  PortAudioStream(std::shared_ptr<StreamCore> core, std::chrono::milliseconds closeTimeout)
      : core_(std::move(core)), closeTimeout_(closeTimeout) {}

  // Closes on a thread of its own and waits for that only so long: a close
  // that hangs keeps the core there and costs the caller closeTimeout once.
  ~PortAudioStream() override {
    core_->quiesce();
    auto closed = std::make_shared<std::promise<void>>();
    std::future<void> done = closed->get_future();
    std::thread([core = std::move(core_), closed]() mutable {
      core.reset();
      closed->set_value();
    }).detach();
    (void)done.wait_for(closeTimeout_);
  }

  PortAudioStream(const PortAudioStream&) = delete;
  PortAudioStream& operator=(const PortAudioStream&) = delete;

  void queue(WaveBuffer* buffer) override { core_->queue(buffer); }
  void start() override { core_->start(); }
  void reset() override { core_->reset(); }
  bool failed() const override { return core_->failed(); }

 private:
  std::shared_ptr<StreamCore> core_;
  const std::chrono::milliseconds closeTimeout_;
};

std::unique_ptr<WaveStream> openStream(const PortAudioPort::Options& options, WaveDirection direction,
                                       PaDeviceIndex device, const std::string& alsaName, int blockLength,
                                       std::function<void()> wake) {
  std::shared_ptr<StreamCore> core =
      StreamCore::open(options, direction, device, alsaName, blockLength, std::move(wake));
  if (!core) return nullptr;
  return std::make_unique<PortAudioStream>(std::move(core), options.closeTimeout);
}

}  // namespace

std::mutex& PortAudioSession::mutex() {
  static std::mutex mutex;
  return mutex;
}

PortAudioSession::PortAudioSession() {
  std::lock_guard lock(mutex());
  SessionState& state = sessionState();
  if (state.users++ == 0) {
    QuietAlsa quiet;
#if defined(__SANITIZE_ADDRESS__)
    static const bool resident = (keepAlsaPluginsResident(), true);
    (void)resident;
#endif
#ifdef TORVA_QUIET_JACK
    // A JACK server that is not running is an answer, as for ALSA above.
    jack_set_error_function(discardJackMessage);
    jack_set_info_function(discardJackMessage);
#endif
    state.initialised = Pa_Initialize() == paNoError;
  }
  initialised_ = state.initialised;
}

PortAudioSession::~PortAudioSession() {
  std::lock_guard lock(mutex());
  SessionState& state = sessionState();
  if (--state.users == 0 && state.initialised) {
    Pa_Terminate();
    state.initialised = false;
  }
}

PortAudioPort::PortAudioPort() : PortAudioPort(Options{}) {}

PortAudioPort::PortAudioPort(Options options) : options_(options) {}

std::vector<std::string> PortAudioPort::deviceNames(WaveDirection direction) {
  std::vector<Device> devices;
  if (session_.initialised()) {
    std::lock_guard lock(PortAudioSession::mutex());
    const PaHostApiIndex alsa = Pa_HostApiTypeIdToHostApiIndex(paALSA);
    const PaDeviceIndex count = Pa_GetDeviceCount();
    for (PaDeviceIndex i = 0; alsa >= 0 && i < count; ++i) {
      const PaDeviceInfo* info = Pa_GetDeviceInfo(i);
      if (info == nullptr || info->hostApi != alsa || !isHardware(info->name)) continue;
      const int channels = direction == WaveDirection::Input ? info->maxInputChannels : info->maxOutputChannels;
      if (channels > 0) devices.push_back(Device{info->name, i});
    }
  }
  std::vector<std::string> names;
  names.reserve(devices.size());
  for (const Device& device : devices) names.push_back(device.name);
  std::lock_guard lock(mutex_);
  if (direction == WaveDirection::Input) {
    inputs_ = std::move(devices);
    listedInputs_ = true;
  } else {
    outputs_ = std::move(devices);
    listedOutputs_ = true;
  }
  return names;
}

std::optional<PortAudioPort::Device> PortAudioPort::listed(WaveDirection direction, int device) {
  const bool input = direction == WaveDirection::Input;
  bool known;
  {
    std::lock_guard lock(mutex_);
    known = input ? listedInputs_ : listedOutputs_;
  }
  if (!known) deviceNames(direction);
  std::lock_guard lock(mutex_);
  const std::vector<Device>& devices = input ? inputs_ : outputs_;
  if (device < 0 || static_cast<size_t>(device) >= devices.size()) return std::nullopt;
  return devices[static_cast<size_t>(device)];
}

bool PortAudioPort::deviceFree(WaveDirection direction, int device) {
  const std::optional<Device> listedDevice = listed(direction, device);
  if (!listedDevice || !session_.initialised()) return false;
  std::lock_guard lock(PortAudioSession::mutex());
  QuietAlsa quiet;
  PaStreamParameters parameters = deviceParameters(listedDevice->index, direction);
  return chooseChannels(parameters, direction);
}

std::unique_ptr<WaveStream> PortAudioPort::open(WaveDirection direction, int device, int blockLength,
                                                std::function<void()> wake) {
  PaDeviceIndex index = paNoDevice;
  if (device < 0) {
    if (!session_.initialised()) return nullptr;
    std::lock_guard lock(PortAudioSession::mutex());
    index = direction == WaveDirection::Input ? Pa_GetDefaultInputDevice() : Pa_GetDefaultOutputDevice();
  } else if (const std::optional<Device> listedDevice = listed(direction, device)) {
    index = listedDevice->index;
  }
  if (index == paNoDevice) return nullptr;
  return openStream(options_, direction, index, {}, blockLength, std::move(wake));
}

std::unique_ptr<WaveStream> PortAudioPort::openNamed(WaveDirection direction, const std::string& alsaName,
                                                     int blockLength, std::function<void()> wake) {
  if (alsaName.empty()) return nullptr;
  return openStream(options_, direction, paNoDevice, alsaName, blockLength, std::move(wake));
}

}  // namespace torva
