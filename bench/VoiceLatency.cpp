// bench_voice_latency: how late received voice reaches the headset, and
// how late the microphone reaches the radio, on a real private sound server
// (PulseAudio, then PipeWire with its PulseAudio server).
//
// Radio -> headset: an over (speech through the voice codec and the modem,
// after two seconds of silence) is played into the "radio" sink; the
// processing thread receives its monitor and plays the decoded voice to the
// "headset" sink. Both monitors are recorded with the arrival time of each
// block: the over's start on the radio monitor and the first voice sample on
// the headset monitor give the delay at the headset. The same over through
// the receive session on the samples themselves (torva-modem rx) gives the
// receiver's own delay (squelch, framing, codec); the difference is what the
// devices and their queues add, which is what this bench is about.
//
// Microphone -> radio: analog transmit (the microphone block goes to the
// transmitter unchanged); a click played into the headset sink, whose
// monitor is the microphone, is timed on both monitors.
//
//   bench_voice_latency [--overs N] [--server pulseaudio|pipewire|both]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/PipeWireServer.h"
#include "../tests/PulseServer.h"
#include "audio/CatKeying.h"
#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "audio/PulsePort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/ProcessingEngine.h"
#include "engine/ProcessingLoop.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 1920;
constexpr double kRate = 48000;
constexpr int kLeadInBlocks = 50;  // two seconds of silence before each over

int indexOf(const SoundDeviceLayer& layer, bool input, const std::string& name) {
  return layer.deviceIndex(input ? WaveDirection::Input : WaveDirection::Output, name);
}

// The terminal's chain with the real codec, on a port.
struct Receiver {
  explicit Receiver(WavePort& port) : chain(codecOptions()), devices(port, loop, [](const char*) {}), keying({}, lines) {
    devices.enumerateSoundDevices(48000, "/nonexistent");
    chain.state.squelchThreshold = ReceiveSettings{}.squelchThreshold;
    chain.engine.setReceiver(ReceiveSettings{}.receiver);
  }
  static ChainOptions codecOptions() {
    ChainOptions o;
    o.voiceCodec = true;
    return o;
  }
  SignalChain chain;
  LoopLibrary loop;
  SoundDeviceLayer devices;
  PosixSerialLineControl lines;
  KeyingPort keying;
  CatKeying cat;  // no rig chosen
};

// Records a source with the arrival time of each block.
class TimedRecorder {
 public:
  TimedRecorder(WavePort& port, const std::string& source) : devices_(port, loop_, [](const char*) {}) {
    devices_.enumerateSoundDevices(48000, "/nonexistent");
    devices_.selectInputDevice(indexOf(devices_, true, source), true);
    devices_.startInput(kBlock);
    thread_ = std::thread([this] {
      std::array<int16_t, kBlock> block{};
      while (!done_) {
        if (!delivered(devices_.readInputBlock(block.data()))) continue;
        const auto now = Clock::now();
        std::lock_guard lock(mutex_);
        samples_.insert(samples_.end(), block.begin(), block.end());
        arrivals_.push_back(now);
      }
    });
  }
  ~TimedRecorder() {
    done_ = true;
    devices_.abortWaits();
    thread_.join();
    devices_.releaseSoundDevices();
  }
  // When each onset (a sample above threshold after at least quietBlocks of
  // samples at or below it) was captured: its block's arrival less the time
  // of the samples after it in the block.
  std::vector<Clock::time_point> onsets(int threshold, long quietSamples) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> times;
    long last = -quietSamples;
    for (std::size_t b = 0; b < arrivals_.size(); ++b) {
      for (int i = 0; i < kBlock; ++i) {
        const long at = static_cast<long>(b) * kBlock + i;
        if (std::abs(samples_[static_cast<std::size_t>(at)]) <= threshold) continue;
        if (at - last >= quietSamples) {
          times.push_back(arrivals_[b] - std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>((kBlock - i) / kRate)));
        }
        last = at;
      }
    }
    return times;
  }

 private:
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
  std::atomic<bool> done_{false};
  std::mutex mutex_;
  std::vector<int16_t> samples_;
  std::vector<Clock::time_point> arrivals_;
  std::thread thread_;
};

// Plays blocks into a sink on a thread of its own, paced by the sink.
class Player {
 public:
  Player(WavePort& port, const std::string& sink) : devices_(port, loop_, [](const char*) {}) {
    devices_.enumerateSoundDevices(48000, "/nonexistent");
    devices_.selectOutputDevice(indexOf(devices_, false, sink), true);
    devices_.startOutput(kBlock);
  }
  ~Player() { devices_.releaseSoundDevices(); }
  void play(const std::vector<int16_t>& samples) {
    for (std::size_t at = 0; at + kBlock <= samples.size(); at += kBlock) devices_.writeOutputBlock(&samples[at]);
  }

 private:
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
};

// Speech-like audio: a pitch pulse train through two resonances, in
// syllables of 300 ms with 100 ms pauses [sample units at 48000/s].
std::vector<double> syntheticSpeech(double seconds) {
  std::vector<double> speech(static_cast<std::size_t>(seconds * kRate));
  double a1 = 0, a2 = 0, b1 = 0, b2 = 0;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const bool voiced = (i % 19200) < 14400;
    const double pulse = voiced && (i % 400) == 0 ? 60000.0 : 0.0;
    const double a = pulse + 2 * 0.995 * std::cos(2 * M_PI * 700 / kRate) * a1 - 0.990 * a2;
    const double b = pulse + 2 * 0.990 * std::cos(2 * M_PI * 1200 / kRate) * b1 - 0.980 * b2;
    a2 = a1;
    a1 = a;
    b2 = b1;
    b1 = b;
    speech[i] = std::clamp(0.02 * a + 0.015 * b, -20000.0, 20000.0);
  }
  return speech;
}

// The first sample above threshold [samples], or -1.
long firstAbove(const std::vector<int16_t>& samples, int threshold) {
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) > threshold) return static_cast<long>(i);
  }
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Figures {
  std::vector<double> headsetMs;     // over start on the radio monitor -> first voice on the headset monitor
  std::vector<double> microphoneMs;  // click on the headset monitor -> on the radio monitor
};

Figures measure(int overs, const std::vector<int16_t>& over) {
  Figures f;
  {
    PulsePort port;
    Receiver r(port);
    r.chain.state.rxInputDevice = indexOf(r.devices, true, "Monitor of radio-link");
    r.chain.state.voiceOutputDevice = indexOf(r.devices, false, "headset-phones");
    r.chain.state.txOutputDevice = indexOf(r.devices, false, "radio-link");
    r.chain.state.voiceInputDevice = indexOf(r.devices, true, "Monitor of headset-phones");
    r.chain.state.rxActive = 1;
    r.chain.state.txActive = 0;
    ProcessingLoop loop(r.chain.state, r.chain.engine, r.devices, r.keying, r.cat);
    PulsePort recorderPort;
    TimedRecorder radio(recorderPort, "Monitor of radio-link");
    TimedRecorder headset(recorderPort, "Monitor of headset-phones");
    Player player(recorderPort, "radio-link");
    loop.start();
    std::this_thread::sleep_for(1500ms);  // past the receive set-up
    for (int n = 0; n < overs; ++n) player.play(over);
    std::vector<int16_t> tail(static_cast<std::size_t>(kLeadInBlocks) * kBlock, 0);
    player.play(tail);
    loop.stop();
    // The overs on the radio monitor are at least two seconds apart; voice
    // on the headset starts once per over (its syllables' pauses are shorter).
    const auto started = radio.onsets(200, static_cast<long>(kRate));
    const auto heard = headset.onsets(200, static_cast<long>(kRate));
    for (const auto& s : started) {
      const auto next = std::lower_bound(heard.begin(), heard.end(), s);
      if (next != heard.end() && *next - s < 3s) f.headsetMs.push_back(ms(*next - s));
    }
  }
  {
    // Analog transmit: the microphone (the headset's monitor) to the radio.
    PulsePort port;
    Receiver t(port);
    t.chain.state.analogMode = 1;
    t.chain.state.txOutputDevice = indexOf(t.devices, false, "radio-link");
    t.chain.state.voiceInputDevice = indexOf(t.devices, true, "Monitor of headset-phones");
    t.chain.state.rxActive = 0;
    t.chain.state.txActive = 1;
    ProcessingLoop loop(t.chain.state, t.chain.engine, t.devices, t.keying, t.cat);
    PulsePort recorderPort;
    TimedRecorder microphone(recorderPort, "Monitor of headset-phones");
    TimedRecorder radio(recorderPort, "Monitor of radio-link");
    Player clicker(recorderPort, "headset-phones");
    loop.start();
    std::this_thread::sleep_for(1500ms);
    std::vector<int16_t> clicks(static_cast<std::size_t>(13 * kBlock), 0);
    std::fill(clicks.begin(), clicks.begin() + 48, int16_t(20000));
    for (int n = 0; n < 10; ++n) clicker.play(clicks);
    clicker.play(std::vector<int16_t>(static_cast<std::size_t>(40 * kBlock), 0));
    const auto sent = microphone.onsets(10000, 4800);
    const auto onAir = radio.onsets(10000, 4800);
    for (const auto& s : sent) {
      const auto next = std::lower_bound(onAir.begin(), onAir.end(), s);
      if (next != onAir.end() && *next - s < 2s) f.microphoneMs.push_back(ms(*next - s));
    }
    loop.stop();
  }
  return f;
}

void report(const char* what, std::vector<double> values, double referenceMs) {
  if (values.empty()) {
    std::printf("  %s: nothing measured\n", what);
    return;
  }
  std::sort(values.begin(), values.end());
  const double median = values[values.size() / 2];
  std::printf("  %s (%zu): median %.0f ms, min %.0f, max %.0f", what, values.size(), median, values.front(),
              values.back());
  if (!std::isnan(referenceMs)) {
    std::printf("; %.0f ms after torva-modem rx, ratio %.2f", median - referenceMs, median / referenceMs);
  }
  std::printf("\n");
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  using namespace torva;
  int overs = 5;
  std::string servers = "both";
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--overs")) overs = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--server")) servers = argv[i + 1];
  }
  // One over: two seconds of silence, then four seconds of speech.
  const std::vector<int16_t> speech = transmitSpeech(syntheticSpeech(4.0), TransmitSettings{});
  std::vector<int16_t> over(static_cast<std::size_t>(kLeadInBlocks) * kBlock, 0);
  over.insert(over.end(), speech.begin(), speech.end());
  over.resize((over.size() + kBlock - 1) / kBlock * kBlock, 0);

  // The receiver's own delay: torva-modem rx on the same over.
  std::vector<int16_t> voice;
  receiveSamples(std::vector<double>(over.begin(), over.end()), ReceiveSettings{}, &voice);
  const long signalAt = firstAbove(over, 200);
  const long voiceAt = firstAbove(voice, 200);
  const double modemMs = voiceAt >= 0 ? (voiceAt - signalAt) * 1000.0 / kRate : NAN;
  std::printf("torva-modem rx: voice %.0f ms after the over's start\n", modemMs);

  auto run = [&](const char* name, bool running, const std::string& why) {
    if (!running) {
      std::printf("%s: no private server (%s); skipped\n", name, why.c_str());
      return;
    }
    const Figures f = measure(overs, over);
    std::printf("%s:\n", name);
    report("radio -> headset, over start to voice", f.headsetMs, modemMs);
    report("microphone -> radio (analog transmit)", f.microphoneMs, NAN);
  };
  if (servers != "pipewire") {
    test::PulseServer server;
    run("PulseAudio", server.running(), server.error());
  }
  if (servers != "pulseaudio") {
    if (!test::PipeWireServer::available()) {
      std::printf("PipeWire: %s; skipped\n", test::PipeWireServer::unavailableReason().c_str());
    } else {
      test::PipeWireServer server;
      run("PipeWire", server.running(), server.error());
    }
  }
  return 0;
}
