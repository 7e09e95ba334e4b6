// The real sound backends against a private PulseAudio server: device
// lists, audio through a null sink and back from its monitor, completion
// order and wake-ups, reset, and streams whose server or device goes away.
// Every wait here is for an event; the time limits only turn a hang into a
// failure.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <map>
#include <sstream>
#include <vector>

#include "audio/CompositePort.h"
#include "audio/PortAudioPort.h"
#include "audio/PulsePort.h"
#include "audio/WaveBufferQueue.h"
#include "audio/WavePort.h"
#include "tests/PulseServer.h"
#include "tests/TempDir.h"

namespace torva {
namespace {

using test::PulseServer;
using namespace std::chrono_literals;

constexpr int blockLength = 1920;  // [samples] the layer's block, 40 ms
constexpr int inputBuffers = 32;   // the layer's recording ring
constexpr int outputBuffers = 16;  // the layer's playing pool
constexpr double sampleRate = 48000;
// Longer than anything here should take; reaching it means a hang.
constexpr auto hangLimit = 10s;

// Counts wake-ups; the test thread sleeps until the next one.
class Wakes {
 public:
  std::function<void()> callback() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      changed_.notify_all();
    };
  }

  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

  // At least n wake-ups; false if the hang limit passes first.
  bool waitForCount(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, hangLimit, [&] { return count_ >= n; });
  }

  // Re-checks done() after every wake-up; false if the hang limit passes.
  // done() runs under the lock, so it must not call count().
  template <class Done>
  bool waitUntil(Done done, std::chrono::steady_clock::duration limit = hangLimit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock lock(mutex_);
    while (!done()) {
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout) return done();
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

class Buffers {
 public:
  explicit Buffers(int count) : samples_(static_cast<size_t>(count) * blockLength), buffers_(count) {
    for (int i = 0; i < count; ++i) {
      buffers_[static_cast<size_t>(i)].data = samples_.data() + static_cast<size_t>(i) * blockLength;
      buffers_[static_cast<size_t>(i)].length = blockLength;
    }
  }
  WaveBuffer& operator[](int i) { return buffers_[static_cast<size_t>(i)]; }
  int size() const { return static_cast<int>(buffers_.size()); }
  bool allDone() const {
    return std::all_of(buffers_.begin(), buffers_.end(),
                       [](const WaveBuffer& b) { return b.done.load(std::memory_order_acquire); });
  }
  int doneCount() const {
    return static_cast<int>(std::count_if(buffers_.begin(), buffers_.end(), [](const WaveBuffer& b) {
      return b.done.load(std::memory_order_acquire);
    }));
  }

 private:
  std::vector<int16_t> samples_;
  std::vector<WaveBuffer> buffers_;
};

// round(amplitude * sin(2 pi f n / 48000)) from n = 0. 1234 Hz repeats only
// every 24000 samples, so a recording lines up with it in one place only.
class Tone {
 public:
  static constexpr double frequency = 1234;  // [Hz]
  static constexpr double amplitude = 8000;

  static int16_t at(long n) {
    return static_cast<int16_t>(
        std::lround(amplitude * std::sin(2 * std::numbers::pi * frequency * static_cast<double>(n) / sampleRate)));
  }
  void fill(WaveBuffer& buffer) {
    for (int i = 0; i < buffer.length; ++i) buffer.data[i] = silent_ ? 0 : at(next_++);
  }
  void silence() { silent_ = true; }

 private:
  long next_ = 0;
  bool silent_ = false;
};

// Drives an input stream as the layer does: all 32 buffers queued, each one
// taken in ring order once done and queued again.
class Recorder {
 public:
  explicit Recorder(std::unique_ptr<WaveStream> stream) : stream_(std::move(stream)), ring_(inputBuffers) {
    for (int i = 0; i < ring_.size(); ++i) stream_->queue(&ring_[i]);
    stream_->start();
  }
  // The stream goes first: until it is closed it may still fill the ring.
  ~Recorder() { stream_.reset(); }
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;
  // Appends every recorded buffer; the number taken.
  int drain() {
    int taken = 0;
    while (ring_[position_].done.load(std::memory_order_acquire) && !stream_->failed()) {
      recorded_.insert(recorded_.end(), ring_[position_].data, ring_[position_].data + blockLength);
      stream_->queue(&ring_[position_]);
      position_ = (position_ + 1) % ring_.size();
      ++taken;
    }
    return taken;
  }
  const std::vector<int16_t>& recorded() const { return recorded_; }
  WaveStream& stream() { return *stream_; }
  const Buffers& ring() const { return ring_; }
  std::unique_ptr<WaveStream> release() { return std::move(stream_); }

 private:
  std::unique_ptr<WaveStream> stream_;
  Buffers ring_;
  int position_ = 0;
  std::vector<int16_t> recorded_;
};

// Drives an output stream as the layer does: 16 buffers queued at open,
// each played one refilled and queued again.
class Player {
 public:
  explicit Player(std::unique_ptr<WaveStream> stream, bool silent = false)
      : stream_(std::move(stream)), pool_(outputBuffers) {
    if (silent) tone_.silence();
    for (int i = 0; i < pool_.size(); ++i) {
      tone_.fill(pool_[i]);
      stream_->queue(&pool_[i]);
    }
  }
  // The stream goes first: until it is closed it may still play the pool.
  ~Player() { stream_.reset(); }
  Player(const Player&) = delete;
  Player& operator=(const Player&) = delete;
  void refill() {
    while (pool_[position_].done.load(std::memory_order_acquire) && !stream_->failed()) {
      tone_.fill(pool_[position_]);
      stream_->queue(&pool_[position_]);
      position_ = (position_ + 1) % pool_.size();
    }
  }
  WaveStream& stream() { return *stream_; }
  const Buffers& pool() const { return pool_; }
  std::unique_ptr<WaveStream> release() { return std::move(stream_); }

 private:
  std::unique_ptr<WaveStream> stream_;
  Buffers pool_;
  Tone tone_;
  int position_ = 0;
};

// Index of the first sample the tone reached, or none.
std::optional<size_t> toneOnset(const std::vector<int16_t>& recorded) {
  const auto found = std::find_if(recorded.begin(), recorded.end(),
                                  [](int16_t s) { return std::abs(s) > Tone::amplitude / 100; });
  if (found == recorded.end()) return std::nullopt;
  return static_cast<size_t>(found - recorded.begin());
}

// Plays and records until every recorder holds `wanted` samples after the
// tone's onset on the first recorder, or the first recorder holds `wanted`
// samples at all when no tone arrives.
void exchange(Player& player, std::vector<Recorder*> recorders, Wakes& wakes, size_t wanted) {
  auto enough = [&] {
    player.refill();
    for (Recorder* r : recorders) r->drain();
    const std::vector<int16_t>& first = recorders.front()->recorded();
    const size_t start = toneOnset(first).value_or(0);
    return std::all_of(recorders.begin(), recorders.end(),
                       [&](Recorder* r) { return r->recorded().size() >= start + wanted; });
  };
  ASSERT_TRUE(wakes.waitUntil(enough)) << "the streams stopped delivering audio";
}

struct ToneMeasurement {
  double frequency;  // [Hz]
  double rms;
};

// Frequency from the rising zero crossings (linearly interpolated) and the
// RMS level.
ToneMeasurement measureTone(const int16_t* samples, size_t count) {
  double first = -1, last = -1, sumSquares = 0;
  int crossings = 0;
  for (size_t i = 0; i < count; ++i) {
    sumSquares += double(samples[i]) * samples[i];
    if (i > 0 && samples[i - 1] < 0 && samples[i] >= 0) {
      const double at = double(i - 1) + double(-samples[i - 1]) / double(samples[i] - samples[i - 1]);
      if (first < 0) first = at;
      last = at;
      ++crossings;
    }
  }
  const double frequency = crossings > 1 ? (crossings - 1) * sampleRate / (last - first) : 0;
  return {frequency, std::sqrt(sumSquares / double(count))};
}

// From some point on the recording is the tone sample for sample: the
// server passes a single stream at unity volume into a sink of its own
// format unchanged, so any sample lost, repeated or reordered on the way
// shows. The first few hundred samples of the tone may be missing, because
// the sink was already rendering ahead when the stream began.
void expectTone(const std::vector<int16_t>& recorded, size_t length) {
  const std::optional<size_t> onset = toneOnset(recorded);
  ASSERT_TRUE(onset) << "no tone recorded";
  ASSERT_GE(recorded.size(), *onset + length);
  std::optional<long> phase;  // which tone sample the onset is; unique, as the tone repeats every 24000
  for (long candidate = 0; candidate < 24000 && !phase; ++candidate) {
    bool matches = true;
    for (size_t i = 0; i < 64 && matches; ++i) matches = recorded[*onset + i] == Tone::at(candidate + long(i));
    if (matches) phase = candidate;
  }
  ASSERT_TRUE(phase) << "the recording does not line up with the tone";
  size_t mismatches = 0;
  for (size_t i = 0; i < length; ++i) mismatches += recorded[*onset + i] != Tone::at(*phase + long(i)) ? 1 : 0;
  EXPECT_EQ(mismatches, 0u) << "samples lost, repeated or changed on the way";
  const ToneMeasurement measured = measureTone(recorded.data() + *onset, length);
  // With exact samples only the zero-crossing interpolation (well under
  // 0.01 Hz over 0.5 s) and the 16-bit rounding (0.3 of 5657) remain.
  EXPECT_NEAR(measured.frequency, Tone::frequency, 0.01);
  EXPECT_NEAR(measured.rms, Tone::amplitude / std::sqrt(2.0), Tone::amplitude * 0.001);
}

bool allSilent(const std::vector<int16_t>& recorded) {
  return std::all_of(recorded.begin(), recorded.end(), [](int16_t s) { return s == 0; });
}

// Destroys a stream on another thread; false if that does not return.
bool destroyReturns(std::unique_ptr<WaveStream> stream, double* milliseconds) {
  // On a thread of its own that a hang leaves behind: the test then fails
  // at once instead of waiting on the hung destructor (as a std::async
  // future's own destructor would).
  auto took = std::make_shared<std::promise<double>>();
  std::future<double> destroyed = took->get_future();
  std::thread([s = std::move(stream), took]() mutable {
    const auto start = std::chrono::steady_clock::now();
    s.reset();
    took->set_value(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }).detach();
  if (destroyed.wait_for(hangLimit) != std::future_status::ready) return false;
  *milliseconds = destroyed.get();
  return true;
}

constexpr size_t toneLength = 24000;  // [samples] 0.5 s compared

std::optional<int> indexOf(const std::vector<std::string>& names, const std::string& name) {
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) return std::nullopt;
  return static_cast<int>(found - names.begin());
}

class AudioBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!PulseServer::available()) GTEST_SKIP() << PulseServer::unavailableReason();
    server_.emplace();
    ASSERT_TRUE(server_->running()) << server_->error();
  }

  std::optional<PulseServer> server_;
  Wakes wakes_;
};

TEST(WaveBufferQueueTest, KeepsOrderAcrossWrapAroundAndRefusesWhenFull) {
  std::vector<WaveBuffer> buffers(WaveBufferQueue::capacity + 1);
  WaveBufferQueue queue;
  EXPECT_EQ(queue.front(), nullptr);
  size_t pushed = 0, popped = 0;
  // Three times round the ring, in uneven steps.
  while (popped < 3 * WaveBufferQueue::capacity) {
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(queue.push(&buffers[pushed++ % buffers.size()]));
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(queue.front(), &buffers[popped++ % buffers.size()]);
      queue.pop();
    }
    if (pushed - popped > WaveBufferQueue::capacity - 5) {
      while (queue.front() != nullptr) {
        ASSERT_EQ(queue.front(), &buffers[popped++ % buffers.size()]);
        queue.pop();
      }
    }
  }
  while (queue.front() != nullptr) queue.pop();
  for (size_t i = 0; i < WaveBufferQueue::capacity; ++i) ASSERT_TRUE(queue.push(&buffers[i]));
  EXPECT_FALSE(queue.push(&buffers[WaveBufferQueue::capacity])) << "a full queue must refuse";
  EXPECT_EQ(queue.front(), &buffers[0]);
}

TEST_F(AudioBackendTest, PulseListsSinksAndSourcesByDescriptionInServerOrder) {
  PulsePort port;
  EXPECT_EQ(port.deviceNames(WaveDirection::Output), (std::vector<std::string>{"radio-link", "headset-phones"}));
  EXPECT_EQ(port.deviceNames(WaveDirection::Input),
            (std::vector<std::string>{"Monitor of radio-link", "Monitor of headset-phones"}));
  std::vector<std::string> sinkNames, sourceNames;
  for (const PulseDevice& d : port.devices(WaveDirection::Output)) sinkNames.push_back(d.name);
  for (const PulseDevice& d : port.devices(WaveDirection::Input)) sourceNames.push_back(d.name);
  EXPECT_EQ(sinkNames, (std::vector<std::string>{"radio", "headset"}));
  EXPECT_EQ(sourceNames, (std::vector<std::string>{"radio.monitor", "headset.monitor"}));

  // A device plugged in later shows on the next listing, after the others.
  ASSERT_TRUE(server_->pactl({"load-module", "module-null-sink", "sink_name=rig",
                              "sink_properties=device.description=usb-rig", "rate=48000", "channels=1"}));
  EXPECT_EQ(port.deviceNames(WaveDirection::Output),
            (std::vector<std::string>{"radio-link", "headset-phones", "usb-rig"}));
  EXPECT_EQ(port.deviceNames(WaveDirection::Input),
            (std::vector<std::string>{"Monitor of radio-link", "Monitor of headset-phones", "Monitor of usb-rig"}));
}

// The cheap relisting a watcher calls often: it follows sinks plugged in
// and pulled out, and a server that goes and comes back.
TEST_F(AudioBackendTest, PulseRelistingFollowsTheServer) {
  PulsePort port;
  const std::vector<std::string> two{"radio-link", "headset-phones"};
  const std::vector<std::string> three{"radio-link", "headset-phones", "usb-rig"};
  EXPECT_EQ(port.relistDevices(WaveDirection::Output), two);
  EXPECT_EQ(port.relistDevices(WaveDirection::Output), two);  // nothing changed
  auto until = [&port](const std::vector<std::string>& wanted) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::string> names = port.relistDevices(WaveDirection::Output);
    while (names != wanted && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      names = port.relistDevices(WaveDirection::Output);
    }
    return names;
  };
  const std::optional<std::string> module = server_->pactl({"load-module", "module-null-sink", "sink_name=rig",
                                                           "sink_properties=device.description=usb-rig",
                                                           "rate=48000", "channels=1"});
  ASSERT_TRUE(module);
  EXPECT_EQ(until(three), three);
  EXPECT_EQ(port.relistDevices(WaveDirection::Input).back(), "Monitor of usb-rig");
  ASSERT_TRUE(server_->pactl({"unload-module", std::to_string(std::stoi(*module))}));
  EXPECT_EQ(until(two), two);
  server_->stop();
  EXPECT_EQ(until({}), std::vector<std::string>{});
  ASSERT_TRUE(server_->start()) << server_->error();
  EXPECT_EQ(until(two), two);
}

// Each stream carries the name it was given, for the server's mixer.
TEST_F(AudioBackendTest, PulseStreamsAreNamedAsTold) {
  PulsePort port;
  const std::optional<int> headset = indexOf(port.deviceNames(WaveDirection::Output), "headset-phones");
  const std::optional<int> monitor = indexOf(port.deviceNames(WaveDirection::Input), "Monitor of headset-phones");
  ASSERT_TRUE(headset && monitor);
  port.setStreamName(WaveDirection::Output, "Torva voice");
  port.setStreamName(WaveDirection::Input, "Torva microphone");
  auto output = port.open(WaveDirection::Output, *headset, blockLength, wakes_.callback());
  auto input = port.open(WaveDirection::Input, *monitor, blockLength, wakes_.callback());
  ASSERT_TRUE(output && input);
  const std::string playback = server_->pactl({"list", "sink-inputs"}).value_or("");
  const std::string recording = server_->pactl({"list", "source-outputs"}).value_or("");
  EXPECT_NE(playback.find("media.name = \"Torva voice\""), std::string::npos) << playback;
  EXPECT_EQ(playback.find("Torva transmit"), std::string::npos) << playback;
  EXPECT_NE(recording.find("media.name = \"Torva microphone\""), std::string::npos) << recording;
}

// The sink each of our playback streams is on, by sink name.
std::vector<std::string> sinksOfOurStreams(const PulseServer& server) {
  std::map<std::string, std::string> sinkByIndex;
  std::istringstream sinks(server.pactl({"list", "short", "sinks"}).value_or(""));
  for (std::string line; std::getline(sinks, line);) {
    std::istringstream fields(line);
    std::string index, name;
    if (fields >> index >> name) sinkByIndex[index] = name;
  }
  std::vector<std::string> found;
  std::istringstream inputs(server.pactl({"list", "short", "sink-inputs"}).value_or(""));
  for (std::string line; std::getline(inputs, line);) {
    std::istringstream fields(line);
    std::string index, sink;
    if (fields >> index >> sink) found.push_back(sinkByIndex.count(sink) ? sinkByIndex[sink] : "?" + sink);
  }
  return found;
}

TEST_F(AudioBackendTest, PulseDefaultStreamsFollowTheServersDefaultEvenAfterANamedOne) {
  // A desktop server remembers where a program's streams went and puts its
  // next stream there: a stream on the radio by name must not make a later
  // default stream play into the radio.
  ASSERT_TRUE(server_->pactl({"load-module", "module-stream-restore"}));
  PulsePort port;
  const std::optional<int> radio = indexOf(port.deviceNames(WaveDirection::Output), "radio-link");
  ASSERT_TRUE(radio);
  {
    Player named(port.open(WaveDirection::Output, *radio, blockLength, wakes_.callback()), true);
    ASSERT_EQ(sinksOfOurStreams(*server_), std::vector<std::string>{"radio"});
  }
  ASSERT_TRUE(server_->pactl({"set-default-sink", "headset"}));
  auto stream = port.open(WaveDirection::Output, -1, blockLength, wakes_.callback());
  ASSERT_TRUE(stream);
  Player player(std::move(stream), true);
  EXPECT_EQ(sinksOfOurStreams(*server_), std::vector<std::string>{"headset"});
  // And it moves when the default does.
  ASSERT_TRUE(server_->pactl({"set-default-sink", "radio"}));
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (sinksOfOurStreams(*server_) != std::vector<std::string>{"radio"} && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(sinksOfOurStreams(*server_), std::vector<std::string>{"radio"});
}

struct NoServerCase {
  const char* name;
  bool paused;  // a server that accepts the connection and never answers, else none at all
};
// Names the case in test listings instead of its bytes.
void PrintTo(const NoServerCase& c, std::ostream* out) { *out << c.name; }

class PulseWithoutServerTest : public AudioBackendTest, public ::testing::WithParamInterface<NoServerCase> {};

TEST_P(PulseWithoutServerTest, ListsNothingAndOpensNothing) {
  PulsePort::Options options;
  options.connectTimeout = 300ms;
  if (GetParam().paused) {
    options.server = server_->address();
    server_->pause();
  } else {
    options.server = "unix:/nonexistent/torva/pulse-native";
  }
  PulsePort port(options);
  EXPECT_TRUE(port.deviceNames(WaveDirection::Output).empty());
  EXPECT_TRUE(port.deviceNames(WaveDirection::Input).empty());
  EXPECT_EQ(port.open(WaveDirection::Input, -1, blockLength, wakes_.callback()), nullptr);
  EXPECT_EQ(port.open(WaveDirection::Output, -1, blockLength, wakes_.callback()), nullptr);
  EXPECT_EQ(port.open(WaveDirection::Output, 0, blockLength, wakes_.callback()), nullptr);
  server_->resume();
}

INSTANTIATE_TEST_SUITE_P(Servers, PulseWithoutServerTest,
                         ::testing::Values(NoServerCase{"Absent", false}, NoServerCase{"NotAnswering", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct SinkCase {
  const char* name;
  const char* output;  // description of the sink played into, or null for the default (radio)
  const char* heard;   // the monitor that must carry the tone
  const char* silent;  // the monitor that must stay silent
};
// Names the case in test listings instead of its bytes.
void PrintTo(const SinkCase& c, std::ostream* out) { *out << c.name; }

class PulseToneTest : public AudioBackendTest, public ::testing::WithParamInterface<SinkCase> {};

TEST_P(PulseToneTest, ToneComesBackFromTheChosenSinksMonitorOnly) {
  const SinkCase& c = GetParam();
  PulsePort port;
  const std::vector<std::string> outputs = port.deviceNames(WaveDirection::Output);
  const std::vector<std::string> inputs = port.deviceNames(WaveDirection::Input);
  const std::optional<int> heard = indexOf(inputs, c.heard), silent = indexOf(inputs, c.silent);
  ASSERT_TRUE(heard && silent);
  int output = -1;
  if (c.output != nullptr) {
    const std::optional<int> found = indexOf(outputs, c.output);
    ASSERT_TRUE(found);
    output = *found;
  }
  // Readers first, so that they are attached when the tone starts.
  auto heardStream = port.open(WaveDirection::Input, *heard, blockLength, wakes_.callback());
  auto silentStream = port.open(WaveDirection::Input, *silent, blockLength, wakes_.callback());
  ASSERT_TRUE(heardStream && silentStream);
  Recorder heardRecorder(std::move(heardStream)), silentRecorder(std::move(silentStream));
  auto outputStream = port.open(WaveDirection::Output, output, blockLength, wakes_.callback());
  ASSERT_TRUE(outputStream);
  Player player(std::move(outputStream));
  exchange(player, {&heardRecorder, &silentRecorder}, wakes_, toneLength);
  expectTone(heardRecorder.recorded(), toneLength);
  EXPECT_TRUE(allSilent(silentRecorder.recorded())) << c.silent << " heard what was played into another sink";
  EXPECT_FALSE(heardRecorder.stream().failed() || silentRecorder.stream().failed() || player.stream().failed());
}

INSTANTIATE_TEST_SUITE_P(
    Sinks, PulseToneTest,
    ::testing::Values(SinkCase{"Headset", "headset-phones", "Monitor of headset-phones", "Monitor of radio-link"},
                      SinkCase{"Radio", "radio-link", "Monitor of radio-link", "Monitor of headset-phones"},
                      SinkCase{"Default", nullptr, "Monitor of radio-link", "Monitor of headset-phones"}),
    [](const auto& info) { return std::string(info.param.name); });

class PulseDirectionTest : public AudioBackendTest, public ::testing::WithParamInterface<WaveDirection> {
 protected:
  // A stream on the radio sink or its monitor.
  std::unique_ptr<WaveStream> openRadio(PulsePort& port) {
    const bool input = GetParam() == WaveDirection::Input;
    const std::optional<int> device =
        indexOf(port.deviceNames(GetParam()), input ? "Monitor of radio-link" : "radio-link");
    if (!device) return nullptr;
    return port.open(GetParam(), *device, blockLength, wakes_.callback());
  }
};

std::string directionName(const ::testing::TestParamInfo<WaveDirection>& info) {
  return info.param == WaveDirection::Input ? "Input" : "Output";
}

TEST_P(PulseDirectionTest, BuffersCompleteInQueueOrderWithAWakeUpEach) {
  constexpr int queued = 12;
  PulsePort port;
  std::unique_ptr<WaveStream> stream = openRadio(port);
  ASSERT_TRUE(stream);
  Buffers buffers(queued);
  for (int i = 0; i < queued; ++i) {
    std::fill(buffers[i].data, buffers[i].data + blockLength, int16_t(0));
    stream->queue(&buffers[i]);
  }
  stream->start();
  bool inOrder = true;
  ASSERT_TRUE(wakes_.waitUntil([&] {
    // Read from the last to the first: a done buffer before an undone one
    // would then be caught even while completions go on.
    bool laterDone = false;
    for (int i = queued - 1; i >= 0; --i) {
      const bool done = buffers[i].done.load(std::memory_order_acquire);
      if (laterDone && !done) inOrder = false;
      laterDone = laterDone || done;
    }
    return buffers.allDone();
  })) << buffers.doneCount() << " of " << queued << " buffers done";
  EXPECT_TRUE(inOrder) << "a buffer completed before one queued ahead of it";
  ASSERT_TRUE(wakes_.waitForCount(queued));
  EXPECT_EQ(wakes_.count(), queued) << "one wake-up per completed buffer";
  EXPECT_FALSE(stream->failed());
}

TEST_P(PulseDirectionTest, ResetReturnsEveryQueuedBufferDoneAtOnce) {
  PulsePort port;
  std::unique_ptr<WaveStream> stream = openRadio(port);
  ASSERT_TRUE(stream);
  const int count = GetParam() == WaveDirection::Input ? inputBuffers : outputBuffers;
  Buffers buffers(count);
  Tone tone;
  for (int i = 0; i < count; ++i) {
    tone.fill(buffers[i]);
    stream->queue(&buffers[i]);
  }
  stream->start();
  ASSERT_TRUE(wakes_.waitUntil([&] { return buffers[0].done.load(); })) << "the stream never ran";
  ASSERT_FALSE(buffers.allDone()) << "the stream got through all buffers before the reset; nothing to test";
  const int wakesBefore = wakes_.count();
  stream->reset();
  EXPECT_TRUE(buffers.allDone()) << buffers.doneCount() << " of " << count << " done right after reset()";
  EXPECT_GT(wakes_.count(), wakesBefore) << "reset() must wake a waiting reader";
  // Usable again, as the layer's restart of a direction expects.
  stream->queue(&buffers[0]);
  EXPECT_FALSE(buffers[0].done.load());
  stream->start();
  EXPECT_TRUE(wakes_.waitUntil([&] { return buffers[0].done.load(); })) << "no buffer completed after the reset";
  EXPECT_FALSE(stream->failed());
}

INSTANTIATE_TEST_SUITE_P(Directions, PulseDirectionTest,
                         ::testing::Values(WaveDirection::Input, WaveDirection::Output), directionName);

struct ServerLossCase {
  const char* name;
  bool crash;  // SIGKILL at once, else SIGTERM as a user would
};
// Names the case in test listings instead of its bytes.
void PrintTo(const ServerLossCase& c, std::ostream* out) { *out << c.name; }

class PulseServerLossTest : public AudioBackendTest, public ::testing::WithParamInterface<ServerLossCase> {};

TEST_P(PulseServerLossTest, StreamsFailPromptlyAndAReopenAfterRestartWorks) {
  PulsePort port;
  const std::optional<int> input = indexOf(port.deviceNames(WaveDirection::Input), "Monitor of radio-link");
  const std::optional<int> output = indexOf(port.deviceNames(WaveDirection::Output), "radio-link");
  ASSERT_TRUE(input && output);
  auto inputStream = port.open(WaveDirection::Input, *input, blockLength, wakes_.callback());
  auto outputStream = port.open(WaveDirection::Output, *output, blockLength, wakes_.callback());
  ASSERT_TRUE(inputStream && outputStream);
  Recorder recorder(std::move(inputStream));
  Player player(std::move(outputStream));
  ASSERT_TRUE(wakes_.waitUntil([&] {
    player.refill();
    return recorder.drain() > 0;
  })) << "no audio before the server went";

  const int wakesBefore = wakes_.count();
  if (GetParam().crash) {
    server_->crash();
  } else {
    server_->stop();
  }
  ASSERT_TRUE(wakes_.waitUntil([&] { return recorder.stream().failed() && player.stream().failed(); }))
      << "a stream did not notice that its server went";
  EXPECT_TRUE(recorder.ring().allDone()) << "queued input buffers must come back done";
  EXPECT_TRUE(player.pool().allDone()) << "queued output buffers must come back done";
  EXPECT_GT(wakes_.count(), wakesBefore) << "a failure must wake a waiting reader";
  double inputMs = 0, outputMs = 0;
  EXPECT_TRUE(destroyReturns(recorder.release(), &inputMs)) << "destroying the failed input stream hangs";
  EXPECT_TRUE(destroyReturns(player.release(), &outputMs)) << "destroying the failed output stream hangs";
  RecordProperty("destroy_input_ms", std::to_string(inputMs));
  RecordProperty("destroy_output_ms", std::to_string(outputMs));

  ASSERT_TRUE(server_->start()) << server_->error();
  PulsePort again;
  const std::optional<int> reopened = indexOf(again.deviceNames(WaveDirection::Input), "Monitor of radio-link");
  ASSERT_TRUE(reopened);
  auto stream = again.open(WaveDirection::Input, *reopened, blockLength, wakes_.callback());
  ASSERT_TRUE(stream) << "no stream from the restarted server";
  Recorder fresh(std::move(stream));
  EXPECT_TRUE(wakes_.waitUntil([&] { return fresh.drain() > 0; })) << "the restarted server's stream records nothing";
}

INSTANTIATE_TEST_SUITE_P(Losses, PulseServerLossTest,
                         ::testing::Values(ServerLossCase{"Stopped", false}, ServerLossCase{"Crashed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioBackendTest, PulseStreamsOnADeviceThatVanishesFail) {
  const std::optional<std::string> module =
      server_->pactl({"load-module", "module-null-sink", "sink_name=rig",
                      "sink_properties=device.description=usb-rig", "rate=48000", "channels=1"});
  ASSERT_TRUE(module);
  PulsePort port;
  const std::optional<int> input = indexOf(port.deviceNames(WaveDirection::Input), "Monitor of usb-rig");
  const std::optional<int> output = indexOf(port.deviceNames(WaveDirection::Output), "usb-rig");
  ASSERT_TRUE(input && output);
  auto inputStream = port.open(WaveDirection::Input, *input, blockLength, wakes_.callback());
  auto outputStream = port.open(WaveDirection::Output, *output, blockLength, wakes_.callback());
  ASSERT_TRUE(inputStream && outputStream);
  Recorder recorder(std::move(inputStream));
  Player player(std::move(outputStream));

  // Unplugging the card: the server removes the sink and its monitor.
  ASSERT_TRUE(server_->pactl({"unload-module", module->substr(0, module->find_first_of("\r\n"))}));
  ASSERT_TRUE(wakes_.waitUntil([&] { return recorder.stream().failed() && player.stream().failed(); }))
      << "a stream was moved to another device instead of failing";
  EXPECT_TRUE(recorder.ring().allDone());
  EXPECT_TRUE(player.pool().allDone());
}

TEST_F(AudioBackendTest, PulseStreamsFailWhenTheServerStopsAnswering) {
  PulsePort::Options options;
  options.stallTimeout = 500ms;  // short, so that the test does not wait the default 5 s
  PulsePort port(options);
  const std::optional<int> input = indexOf(port.deviceNames(WaveDirection::Input), "Monitor of radio-link");
  const std::optional<int> output = indexOf(port.deviceNames(WaveDirection::Output), "radio-link");
  ASSERT_TRUE(input && output);
  auto inputStream = port.open(WaveDirection::Input, *input, blockLength, wakes_.callback());
  auto outputStream = port.open(WaveDirection::Output, *output, blockLength, wakes_.callback());
  ASSERT_TRUE(inputStream && outputStream);
  Recorder recorder(std::move(inputStream));
  Player player(std::move(outputStream));
  ASSERT_TRUE(wakes_.waitUntil([&] {
    player.refill();
    return recorder.drain() > 0;
  }));

  server_->pause();
  ASSERT_TRUE(wakes_.waitUntil([&] { return recorder.stream().failed() && player.stream().failed(); }))
      << "a stream waits for ever on a server that stopped answering";
  EXPECT_TRUE(recorder.ring().allDone());
  EXPECT_TRUE(player.pool().allDone());
  double inputMs = 0, outputMs = 0;
  EXPECT_TRUE(destroyReturns(recorder.release(), &inputMs));
  EXPECT_TRUE(destroyReturns(player.release(), &outputMs));
  RecordProperty("destroy_input_ms", std::to_string(inputMs));
  RecordProperty("destroy_output_ms", std::to_string(outputMs));
  server_->resume();
}

// Whether the recording holds `length` samples of the tone, exactly, from
// its onset on.
bool holdsExactTone(const std::vector<int16_t>& recorded, size_t length) {
  const std::optional<size_t> onset = toneOnset(recorded);
  if (!onset || recorded.size() < *onset + length) return false;
  for (long phase = 0; phase < 24000; ++phase) {
    size_t i = 0;
    while (i < length && recorded[*onset + i] == Tone::at(phase + long(i))) ++i;
    if (i == length) return true;
  }
  return false;
}

TEST_F(AudioBackendTest, PortAudioPlaysAndRecordsThroughThePulseDevice) {
  // ALSA's "pulse" device is the server's default sink and source; make
  // those the headset, which nothing else here would pick.
  ASSERT_TRUE(server_->pactl({"set-default-sink", "headset"}));
  ASSERT_TRUE(server_->pactl({"set-default-source", "headset.monitor"}));
  // The ALSA plugin between PortAudio and the server has short buffers of
  // its own; on a loaded machine one of them may run dry and put a gap in
  // the tone. Sample-exact in one of three tries shows the path is right.
  for (int attempt = 1; attempt <= 3; ++attempt) {
    PortAudioPort port;
    auto inputStream = port.openNamed(WaveDirection::Input, "pulse", blockLength, wakes_.callback());
    ASSERT_TRUE(inputStream);
    Recorder recorder(std::move(inputStream));
    auto outputStream = port.openNamed(WaveDirection::Output, "pulse", blockLength, wakes_.callback());
    ASSERT_TRUE(outputStream);
    Player player(std::move(outputStream));
    exchange(player, {&recorder}, wakes_, toneLength);
    EXPECT_FALSE(recorder.stream().failed() || player.stream().failed());
    if (holdsExactTone(recorder.recorded(), toneLength) || attempt == 3) {
      expectTone(recorder.recorded(), toneLength);
      break;
    }
  }
}

TEST_F(AudioBackendTest, PortAudioListsOnlyHardwareDevicesYetOpensPulseByName) {
  PortAudioPort port;
  for (WaveDirection direction : {WaveDirection::Input, WaveDirection::Output}) {
    const std::vector<std::string> names = port.deviceNames(direction);
    for (const std::string& name : names) EXPECT_NE(name.find("(hw:"), std::string::npos) << name;
    for (const char* plugin : {"pulse", "default", "sysdefault", "dmix", "pipewire"}) {
      EXPECT_FALSE(indexOf(names, plugin)) << plugin << " is a plugin, not a card";
    }
    EXPECT_EQ(port.open(direction, static_cast<int>(names.size()), blockLength, wakes_.callback()), nullptr);
    EXPECT_NE(port.openNamed(direction, "pulse", blockLength, wakes_.callback()), nullptr)
        << "the server's ALSA device must open by name";
  }
}

TEST_F(AudioBackendTest, PortAudioStreamsFailWhenTheServerGoes) {
  PortAudioPort port;
  auto inputStream = port.openNamed(WaveDirection::Input, "pulse", blockLength, wakes_.callback());
  auto outputStream = port.openNamed(WaveDirection::Output, "pulse", blockLength, wakes_.callback());
  ASSERT_TRUE(inputStream && outputStream);
  Recorder recorder(std::move(inputStream));
  Player player(std::move(outputStream));
  ASSERT_TRUE(wakes_.waitUntil([&] {
    player.refill();
    return recorder.drain() > 0;
  }));
  server_->crash();
  ASSERT_TRUE(wakes_.waitUntil([&] { return recorder.stream().failed() && player.stream().failed(); }))
      << "a PortAudio stream did not notice that its device went";
  EXPECT_TRUE(recorder.ring().allDone());
  EXPECT_TRUE(player.pool().allDone());
  double inputMs = 0, outputMs = 0;
  EXPECT_TRUE(destroyReturns(recorder.release(), &inputMs));
  EXPECT_TRUE(destroyReturns(player.release(), &outputMs));
  RecordProperty("destroy_input_ms", std::to_string(inputMs));
  RecordProperty("destroy_output_ms", std::to_string(outputMs));
}

// The ALSA name of the test device that keeps its files in dir (quoted:
// the temporary directory's path may hold ALSA's separators).
std::string stuckDevice(const test::TempDir& dir) { return "torvastuck:\"" + dir.path().string() + "\""; }

// A device whose plugin deadlocked (as ALSA's pulse plugin can when its
// server dies in the middle of a read): the stream still fails, its
// destructor returns, PortAudio still opens other streams meanwhile, and
// the abandoned close finishes once the device lets go.
TEST(PortAudioStuckDevice, ADeadlockedPluginCostsItsStreamOnly) {
  test::TempDir stuckDir("torva-stuck"), otherDir("torva-stuck");
  PortAudioPort::Options options;
  options.stallTimeout = 300ms;
  options.startTimeout = 300ms;
  options.closeTimeout = 500ms;
  PortAudioPort port(options);
  Wakes wakes;
  auto stream = port.openNamed(WaveDirection::Input, stuckDevice(stuckDir), blockLength, wakes.callback());
  ASSERT_TRUE(stream) << "the stuck device's plugin did not load (ALSA_CONFIG_PATH)";
  std::filesystem::remove(stuckDir / "closed");  // left by the probe of the open
  Recorder recorder(std::move(stream));
  ASSERT_TRUE(wakes.waitUntil([&] { return recorder.drain() > 0; }));

  std::ofstream(stuckDir / "stall").close();
  ASSERT_TRUE(wakes.waitUntil([&] { return recorder.stream().failed(); }));
  EXPECT_TRUE(recorder.ring().allDone());
  double destroyMs = 0;
  ASSERT_TRUE(destroyReturns(recorder.release(), &destroyMs)) << "destroying the stuck stream hangs";
  RecordProperty("destroy_ms", std::to_string(destroyMs));
  EXPECT_FALSE(std::filesystem::exists(stuckDir / "closed")) << "the stall did not hold the close";

  auto other = port.openNamed(WaveDirection::Input, stuckDevice(otherDir), blockLength, wakes.callback());
  ASSERT_TRUE(other) << "PortAudio is blocked by the abandoned close";
  Recorder otherRecorder(std::move(other));
  EXPECT_TRUE(wakes.waitUntil([&] { return otherRecorder.drain() > 0; }));

  std::filesystem::remove(stuckDir / "stall");
  const auto deadline = std::chrono::steady_clock::now() + hangLimit;
  while (!std::filesystem::exists(stuckDir / "closed") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(std::filesystem::exists(stuckDir / "closed")) << "the abandoned close never finished";
}

TEST_F(AudioBackendTest, CompositeListsServerDevicesFirstAndOpensWhatItLists) {
  CompositePort composite;
  PulsePort pulse;
  PortAudioPort portAudio;
  for (WaveDirection direction : {WaveDirection::Input, WaveDirection::Output}) {
    std::vector<std::string> expected = pulse.deviceNames(direction);
    ASSERT_FALSE(expected.empty());
    const std::vector<std::string> hardware = portAudio.deviceNames(direction);
    for (int i = 0; i < static_cast<int>(hardware.size()); ++i) {
      if (portAudio.deviceFree(direction, i)) expected.push_back(hardware[static_cast<size_t>(i)]);
    }
    const std::vector<std::string> names = composite.deviceNames(direction);
    EXPECT_EQ(names, expected);
    EXPECT_EQ(composite.open(direction, static_cast<int>(names.size()), blockLength, wakes_.callback()), nullptr);
  }
  const std::optional<int> input = indexOf(composite.deviceNames(WaveDirection::Input), "Monitor of headset-phones");
  const std::optional<int> output = indexOf(composite.deviceNames(WaveDirection::Output), "headset-phones");
  ASSERT_TRUE(input && output);
  auto inputStream = composite.open(WaveDirection::Input, *input, blockLength, wakes_.callback());
  ASSERT_TRUE(inputStream);
  Recorder recorder(std::move(inputStream));
  auto outputStream = composite.open(WaveDirection::Output, *output, blockLength, wakes_.callback());
  ASSERT_TRUE(outputStream);
  Player player(std::move(outputStream));
  exchange(player, {&recorder}, wakes_, toneLength);
  expectTone(recorder.recorded(), toneLength);
}

TEST_F(AudioBackendTest, CompositeWithoutServerListsOnlyFreeHardware) {
  server_->stop();
  CompositePort composite;
  PortAudioPort portAudio;
  for (WaveDirection direction : {WaveDirection::Input, WaveDirection::Output}) {
    std::vector<std::string> expected;
    const std::vector<std::string> hardware = portAudio.deviceNames(direction);
    for (int i = 0; i < static_cast<int>(hardware.size()); ++i) {
      if (portAudio.deviceFree(direction, i)) expected.push_back(hardware[static_cast<size_t>(i)]);
    }
    EXPECT_EQ(composite.deviceNames(direction), expected);
    // The default then is PortAudio's, whatever this machine has.
    const bool portAudioDefault = portAudio.open(direction, -1, blockLength, wakes_.callback()) != nullptr;
    EXPECT_EQ(composite.open(direction, -1, blockLength, wakes_.callback()) != nullptr, portAudioDefault);
  }
}

struct BadOpenCase {
  const char* name;
  int deviceAfterLast;  // added to the device count
  int blockLength;
};
// Names the case in test listings instead of its bytes.
void PrintTo(const BadOpenCase& c, std::ostream* out) { *out << c.name; }

class BadOpenTest : public AudioBackendTest, public ::testing::WithParamInterface<BadOpenCase> {};

TEST_P(BadOpenTest, EveryPortRefusesIt) {
  const BadOpenCase& c = GetParam();
  PulsePort pulse;
  PortAudioPort portAudio;
  CompositePort composite;
  for (WavePort* port : std::initializer_list<WavePort*>{&pulse, &portAudio, &composite}) {
    for (WaveDirection direction : {WaveDirection::Input, WaveDirection::Output}) {
      const int device = c.deviceAfterLast < 0 ? -1 : static_cast<int>(port->deviceNames(direction).size()) + c.deviceAfterLast;
      EXPECT_EQ(port->open(direction, device, c.blockLength, wakes_.callback()), nullptr)
          << "device " << device << ", block " << c.blockLength;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, BadOpenTest,
                         ::testing::Values(BadOpenCase{"DeviceCount", 0, blockLength},
                                           BadOpenCase{"BeyondDeviceCount", 5, blockLength},
                                           BadOpenCase{"EmptyBlock", -1, 0},
                                           BadOpenCase{"NegativeBlock", -1, -1920}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace torva
