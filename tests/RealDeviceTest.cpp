// The processing thread on real sound devices: a private sound server with
// two null sinks, "radio" and "headset", once PulseAudio and once PipeWire
// with its PulseAudio server. One terminal transmits into the radio sink,
// keyed through a recording keying seam, while a second one receives the
// radio sink's monitor and plays what it decodes to the headset sink; a
// recorder listens on both monitors. The transmitter runs through the
// PulseAudio backend and through the PortAudio backend's ALSA "pulse"
// device.
//
// The codec ports here stand in for the vocoder so that every frame is
// known: the transmitter's sends numbered frames, the receiver's turns each
// frame into a 300 Hz tone, outside the modem's band, so the tone marks
// where the received voice went.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "PipeWireServer.h"
#include "PulseServer.h"
#include "TestFrames.h"
#include "TestTerminal.h"
#include "audio/LoopLibrary.h"
#include "audio/PortAudioPort.h"
#include "audio/PulsePort.h"
#include "audio/SoundDeviceLayer.h"
#include "dsp/VoiceCodecPort.h"
#include "engine/TerminalState.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using test::frameNumbers;
using test::NumberingCodec;

constexpr int kBlock = 1920;
constexpr int kBits = 54;
constexpr double kRate = 48000;
constexpr double kToneHz = 300;

class ToneCodec : public VoiceCodecPort {
 public:
  void codecEncode(const int16_t*, uint8_t* bits) override { std::fill(bits, bits + kBits, uint8_t(0)); }
  void codecDecode(const uint8_t*, int16_t* out) override {
    for (int i = 0; i < kBlock; ++i, ++phase_) {
      out[i] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * kToneHz * phase_ / kRate));
    }
  }

 private:
  long phase_ = 0;
};

// Shows a PortAudio port's ALSA "pulse" device as its only device: the
// server's default sink and source.
class PulsePluginPort : public WavePort {
 public:
  std::vector<std::string> deviceNames(WaveDirection) override { return {"pulse"}; }
  std::unique_ptr<WaveStream> open(WaveDirection direction, int, int blockLength,
                                   std::function<void()> wake) override {
    return port_.openNamed(direction, "pulse", blockLength, std::move(wake));
  }

 private:
  PortAudioPort port_;
};

// One terminal on a port, with this voice codec.
struct Station {
  Station(WavePort& port, VoiceCodecPort& codec) : terminal(port, lines, {.voiceCodec = &codec}) { terminal.startUp(); }

  test::RecordingLines lines;
  test::TestTerminal terminal;
};

// Reads one source through a layer of its own on a thread.
class MonitorRecorder {
 public:
  MonitorRecorder(WavePort& port, const std::string& source) : devices_(port, loop_, [](const char*) {}) {
    devices_.enumerateSoundDevices(48000, "/nonexistent");
    device_ = devices_.deviceIndex(WaveDirection::Input, source);
    devices_.startInput(kBlock);
    devices_.selectInputDevice(device_, true);
    thread_ = std::thread([this] {
      std::array<int16_t, kBlock> block{};
      while (!done_) {
        if (!delivered(devices_.readInputBlock(block.data()))) continue;
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), block.begin(), block.end());
      }
    });
  }
  ~MonitorRecorder() {
    done_ = true;
    devices_.abortWaits();
    thread_.join();
    devices_.releaseSoundDevices();
  }
  bool found() const { return device_ >= 0; }

  // Share of the recording's power at kToneHz, and its RMS. Per block of
  // 1920 samples (a whole number of periods), so that the gaps where the
  // squelch was closed do not matter.
  std::pair<double, double> toneShareAndRms() {
    std::lock_guard lock(mutex_);
    double total = 0, tone = 0;
    for (std::size_t start = 0; start + kBlock <= samples_.size(); start += kBlock) {
      double re = 0, im = 0;
      for (int i = 0; i < kBlock; ++i) {
        const double x = samples_[start + i];
        total += x * x;
        re += x * std::cos(2 * M_PI * kToneHz * i / kRate);
        im += x * std::sin(2 * M_PI * kToneHz * i / kRate);
      }
      tone += 2 * (re * re + im * im) / kBlock;
    }
    const double n = std::max<double>(samples_.size(), 1);
    return {total > 0 ? tone / total : 0.0, std::sqrt(total / n)};
  }

 private:
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
  int device_ = -1;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::thread thread_;
};

enum class Server { PulseAudio, PipeWire };
enum class Backend { Pulse, PortAudio };

// One of the two private servers, for the life of a test.
class PrivateServer {
 public:
  // Empty when the server runs; else why the test cannot run.
  std::string start(Server server) {
    if (server == Server::PulseAudio) {
      if (!test::PulseServer::available()) return test::PulseServer::unavailableReason();
      pulse_ = std::make_unique<test::PulseServer>();
      if (!pulse_->running()) return "no sound server could be started: " + pulse_->error();
    } else {
      if (!test::PipeWireServer::available()) return test::PipeWireServer::unavailableReason();
      pipewire_ = std::make_unique<test::PipeWireServer>();
      if (!pipewire_->running()) return "PipeWire could not start in this sandbox: " + pipewire_->error();
    }
    return {};
  }
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    return pulse_ ? pulse_->pactl(arguments) : pipewire_->pactl(arguments);
  }

 private:
  std::unique_ptr<test::PulseServer> pulse_;
  std::unique_ptr<test::PipeWireServer> pipewire_;
};

struct Setup {
  Server server;
  Backend backend;
};

class RealDeviceTest : public ::testing::TestWithParam<Setup> {
 protected:
  void SetUp() override {
#if defined(__SANITIZE_THREAD__)
    // libpulse behind the ALSA pulse plugin races on its own memory against
    // pipewire-pulse now and then, in frames without symbols that no
    // suppression can name without hiding our own callbacks too.
    if (GetParam().server == Server::PipeWire && GetParam().backend == Backend::PortAudio) {
      GTEST_SKIP() << "not under ThreadSanitizer: libpulse's own races through the ALSA pulse plugin on PipeWire";
    }
#endif
    if (const std::string why = server_.start(GetParam().server); !why.empty()) GTEST_SKIP() << why;
  }
  PrivateServer server_;
};

class RealDeviceListTest : public ::testing::TestWithParam<Server> {
 protected:
  void SetUp() override {
    if (const std::string why = server_.start(GetParam()); !why.empty()) GTEST_SKIP() << why;
  }
  PrivateServer server_;
};

TEST_P(RealDeviceListTest, TheSinksAndTheirMonitorsAreListedByTheNamesTheMixerShows) {
  PulsePort port;
  LoopLibrary loop;
  SoundDeviceLayer devices(port, loop, [](const char*) {});
  devices.enumerateSoundDevices(48000, "/nonexistent");
  for (const char* name : {"radio-link", "headset-phones"}) {
    EXPECT_GE(devices.deviceIndex(WaveDirection::Output, name), 0) << name;
  }
  for (const char* name : {"Monitor of radio-link", "Monitor of headset-phones"}) {
    EXPECT_GE(devices.deviceIndex(WaveDirection::Input, name), 0) << name;
  }
  EXPECT_FALSE(devices.loopLibraryPresent());
}

INSTANTIATE_TEST_SUITE_P(Servers, RealDeviceListTest, ::testing::Values(Server::PulseAudio, Server::PipeWire),
                         [](const ::testing::TestParamInfo<Server>& info) {
                           return info.param == Server::PulseAudio ? "PulseAudio" : "PipeWire";
                         });

TEST_P(RealDeviceTest, FramesSentIntoTheRadioComeBackAndVoiceGoesToTheHeadset) {
  PulsePort receiverPort;
  ToneCodec tone;
  Station receiver(receiverPort, tone);
  ASSERT_TRUE(receiver.terminal.select("Monitor of radio-link", "", "", "headset-phones"));
  std::mutex framesLock;
  std::vector<std::array<uint8_t, kBits>> received;
  receiver.terminal->setFrameListener([&](const uint8_t* bits) {
    std::array<uint8_t, kBits> frame{};
    std::copy(bits, bits + kBits, frame.begin());
    std::lock_guard lock(framesLock);
    received.push_back(frame);
  });

  // The transmitter's microphone is the headset's monitor; what it hears
  // does not matter, its codec sends numbered frames.
  std::unique_ptr<WavePort> transmitterPort;
  if (GetParam().backend == Backend::Pulse) {
    transmitterPort = std::make_unique<PulsePort>();
  } else {
    ASSERT_TRUE(server_.pactl({"set-default-sink", "radio"}));
    ASSERT_TRUE(server_.pactl({"set-default-source", "headset.monitor"}));
    transmitterPort = std::make_unique<PulsePluginPort>();
  }
  NumberingCodec numbering;
  Station transmitter(*transmitterPort, numbering);
  if (GetParam().backend == Backend::Pulse) {
    ASSERT_TRUE(transmitter.terminal.select("", "Monitor of headset-phones", "radio-link", ""));
  }  // else the plugin's one device, 0, is already chosen
  TerminalState& transmitterState = transmitter.terminal->state();

  PulsePort recorderPort;
  MonitorRecorder radioMonitor(recorderPort, "Monitor of radio-link");
  MonitorRecorder headsetMonitor(recorderPort, "Monitor of headset-phones");
  ASSERT_TRUE(radioMonitor.found() && headsetMonitor.found());

  receiver.terminal->startProcessing();
  transmitterState.rxActive = 0;
  transmitterState.txActive = 1;
  transmitter.terminal->startProcessing();
  // About 100 frames, then the end of transmit and the stop handshake.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (numbering.sent() < 100 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
  ASSERT_GE(numbering.sent(), 100u) << "the transmitter's cycle did not run";
  // Keyed while on air, through the keying port: RTS, then DTR.
  const std::vector<std::string> keyed = {"open /dev/ttyFAKE0", "clear RTS|DTR", "set RTS", "set DTR"};
  EXPECT_EQ(transmitter.lines.calls(), keyed);
  EXPECT_TRUE(transmitter.terminal->stop());
  std::vector<std::string> unkeyed = keyed;
  unkeyed.insert(unkeyed.end(), {"clear RTS", "clear DTR"});
  EXPECT_EQ(transmitter.lines.calls(), unkeyed) << "not unkeyed at the end of transmit";
  std::this_thread::sleep_for(1s);  // what is still queued plays out
  EXPECT_TRUE(receiver.terminal->stop());
  const uint32_t sent = numbering.sent();

  // Each received frame that is one of the sent ones, by number, in order.
  std::vector<int> numbers;
  {
    std::lock_guard lock(framesLock);
    numbers = frameNumbers(received, sent);
  }
  ASSERT_FALSE(numbers.empty()) << received.size() << " frames received, none of them sent";
  EXPECT_TRUE(std::is_sorted(numbers.begin(), numbers.end()));
  // No gap from the first frame after the receiver settled (as on a file)
  // to the last one played: the end of transmit drops what is still queued
  // in the output pool and the server's buffer.
  std::size_t run = numbers.size() - 1;
  while (run > 0 && numbers[run - 1] == numbers[run] - 1) --run;
  EXPECT_LE(numbers[run], 8) << "the unbroken run of frames starts only at " << numbers[run];
  EXPECT_GE(numbers.back(), static_cast<int>(sent) - SoundDeviceLayer::kOutputBuffers - 8)
      << "frames " << numbers[run] << ".." << numbers.back() << " of " << sent << " came back";

  // The decoded voice is on the headset, and only there.
  const auto [headsetShare, headsetRms] = headsetMonitor.toneShareAndRms();
  const auto [radioShare, radioRms] = radioMonitor.toneShareAndRms();
  EXPECT_GT(headsetShare, 0.9) << "headset RMS " << headsetRms;
  EXPECT_GT(headsetRms, 1000.0);
  EXPECT_GT(radioRms, 1000.0) << "the modem signal did not reach the radio sink";
  EXPECT_LT(radioShare, 0.01) << "received voice leaked into the radio sink";
}

// The receive cycle's pattern on a real server: one block read from the
// radio's monitor (waiting) paces each step; with the squelch closed the
// voice output is only kept open. However long that goes on, the first
// voice block then waits behind no more than the low-water mark of silence,
// the queue never runs dry meanwhile, and the block reaches the headset.
TEST_P(RealDeviceListTest, TheFirstVoiceBlockIsQueuedBehindNoMoreThanTheLowWaterMarkOfSilence) {
  PulsePort port;
  LoopLibrary loop;
  SoundDeviceLayer devices(port, loop, [](const char*) {});
  devices.enumerateSoundDevices(48000, "/nonexistent");
  const int radioMonitor = devices.deviceIndex(WaveDirection::Input, "Monitor of radio-link");
  const int headset = devices.deviceIndex(WaveDirection::Output, "headset-phones");
  ASSERT_TRUE(radioMonitor >= 0 && headset >= 0);
  PulsePort recorderPort;
  MonitorRecorder headsetMonitor(recorderPort, "Monitor of headset-phones");
  ASSERT_TRUE(headsetMonitor.found());

  devices.selectInputDevice(radioMonitor, true);
  devices.selectOutputDevice(headset, false);
  devices.startInput(kBlock);
  devices.startOutput(kBlock);
  std::array<int16_t, kBlock> block{};
  // Three seconds: longer than the whole output pool would take to play.
  int read = 0;
  int mostQueued = 0;
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (read < 75 && std::chrono::steady_clock::now() < limit) {
    if (delivered(devices.readInputBlock(block.data()))) ++read;
    ASSERT_EQ(devices.keepOutputOpen(), WriteStatus::Queued) << "the voice output ran dry or failed";
    mostQueued = std::max(mostQueued, devices.outputBlocksQueued());
  }
  ASSERT_EQ(read, 75) << "the radio monitor delivered too little";
  EXPECT_LE(mostQueued, SoundDeviceLayer::kOutputLowWater);

  ToneCodec tone;
  tone.codecDecode(nullptr, block.data());
  EXPECT_LE(devices.outputBlocksQueued(), SoundDeviceLayer::kOutputLowWater) << "silent blocks ahead of the voice";
  EXPECT_EQ(devices.writeOutputBlock(block.data()), WriteStatus::Queued);
  // Played: the tone is on the headset's monitor.
  EXPECT_TRUE(test::waitFor([&] { return headsetMonitor.toneShareAndRms().second > 100; }, 10s));
  devices.releaseSoundDevices();
}

INSTANTIATE_TEST_SUITE_P(Backends, RealDeviceTest,
                         ::testing::Values(Setup{Server::PulseAudio, Backend::Pulse},
                                           Setup{Server::PulseAudio, Backend::PortAudio},
                                           Setup{Server::PipeWire, Backend::Pulse},
                                           Setup{Server::PipeWire, Backend::PortAudio}),
                         [](const ::testing::TestParamInfo<Setup>& info) {
                           const std::string backend =
                               info.param.backend == Backend::Pulse ? "PulseAudio" : "PortAudioPulseDevice";
                           // The PulseAudio server's cases keep their names.
                           return info.param.server == Server::PulseAudio ? backend : "PipeWire" + backend;
                         });

}  // namespace
}  // namespace torva
