// bench_processing_thread: what the running processing thread costs, and how
// long the transmit path takes on a real sound server.
//
// 1. CPU time of the processing thread per second of audio, as a fraction of
//    one core, in the receive cycle (spectrum, squelch, frame assembly, voice
//    decoding and burst detection all on, a modem signal at the input) and in
//    the transmit cycle (speech encoding and modulation). The thread runs on
//    the simulated port, whose clock paces it like a sound card's (here at
//    SPEED times real time); the thread's own CPU clock is read, and the audio
//    time it processed is the reference.
// 2. The same two cycles on a private PulseAudio server at real time, as CPU
//    time of the whole process (the processing thread and the backend's
//    threads) per second of audio.
// 3. The end-to-end latency from the microphone to the transmit output on
//    that server: the terminal transmits in analog mode (the microphone block
//    goes straight to the output), a click is played into the "headset" sink
//    whose monitor is the microphone, and the click's arrival on the monitors
//    of the headset and of the "radio" sink is timed.
//
//   bench_processing_thread [--seconds S] [--speed SPEED]

#include <pthread.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../tests/PulseServer.h"
#include "audio/CatKeying.h"
#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "audio/PulsePort.h"
#include "audio/SimulatedPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/ProcessingEngine.h"
#include "engine/ProcessingLoop.h"
#include "engine/TerminalState.h"
#include "engine/SignalChain.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kBlock = 1920;
constexpr double kRate = 48000;

double threadCpuSeconds(std::thread& thread) {
  clockid_t clock;
  timespec t{};
  if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0) return NAN;
  return t.tv_sec + t.tv_nsec * 1e-9;
}

double processCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

// A terminal with the real codec and the vorn library on any port.
ChainOptions withCodecAndBursts() {
  ChainOptions o;
  o.voiceCodec = true;
  o.burstLibrary = true;
  return o;
}

struct Terminal {
  explicit Terminal(WavePort& port)
      : chain(withCodecAndBursts()),
        state(chain.state),
        engine(chain.engine),
        devices(port, loop, [](const char*) {}),
        keying({}, lines) {
    devices.enumerateSoundDevices(48000, "/nonexistent");
    state.detectIdBurst = 1;
  }
  SignalChain chain;
  TerminalState& state;
  ProcessingEngine& engine;
  LoopLibrary loop;
  SoundDeviceLayer devices;
  PosixSerialLineControl lines;
  KeyingPort keying;
  CatKeying cat;  // no rig chosen
};

// The thread's CPU per audio second over `seconds` of audio at `speed`.
double simulatedCycle(bool transmit, double seconds, double speed, const std::vector<int16_t>& radio,
                      const std::vector<int16_t>& speech) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, speed);
  std::atomic<long> delivered{0};
  port.setSource([&](int device, int16_t* block, int length) {
    const auto& source = device == 0 ? radio : speech;
    const long at = delivered.fetch_add(length);
    for (int i = 0; i < length; ++i) block[i] = source[(at + i) % source.size()];
  });
  port.setSink([](int, const int16_t*, int) {});
  Terminal t(port);
  t.state.rxInputDevice = 0;
  t.state.voiceInputDevice = 1;
  t.state.txOutputDevice = 0;
  t.state.voiceOutputDevice = 1;
  t.state.rxActive = transmit ? 0 : 1;
  t.state.txActive = transmit ? 1 : 0;
  ProcessingLoop loop(t.state, t.engine, t.devices, t.keying, t.cat);
  std::thread thread([&] { loop.run(); });
  // Past the start-up and the cycle's settling sleeps.
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int>(600 / std::min(speed, 1.0))));
  const double cpu0 = threadCpuSeconds(thread);
  const auto wall0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds / speed));
  const double cpu = threadCpuSeconds(thread) - cpu0;
  const double audio = std::chrono::duration<double>(Clock::now() - wall0).count() * speed;
  t.state.rxActive = 0;
  t.state.txActive = 0;
  t.state.engineRunning = 0;
  thread.join();
  return cpu / audio;
}

int indexOf(const SoundDeviceLayer& layer, bool input, const std::string& name) {
  return layer.deviceIndex(input ? WaveDirection::Input : WaveDirection::Output, name);
}

// Records a source with the arrival time of each block.
class TimedRecorder {
 public:
  TimedRecorder(WavePort& port, const std::string& source) : devices_(port, loop_, [](const char*) {}) {
    devices_.enumerateSoundDevices(48000, "/nonexistent");
    devices_.startInput(kBlock);
    devices_.selectInputDevice(indexOf(devices_, true, source), true);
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
  // When each click (a sample above threshold, 100 ms after the last one)
  // was captured: its block's arrival less the time of the samples after it.
  std::vector<Clock::time_point> clickTimes(int threshold) {
    std::lock_guard lock(mutex_);
    std::vector<Clock::time_point> times;
    long last = -48000;
    for (std::size_t b = 0; b < arrivals_.size(); ++b) {
      for (int i = 0; i < kBlock; ++i) {
        const long at = static_cast<long>(b) * kBlock + i;
        if (std::abs(samples_[at]) <= threshold || at - last < 4800) continue;
        last = at;
        times.push_back(arrivals_[b] - std::chrono::duration_cast<Clock::duration>(
                                           std::chrono::duration<double>((kBlock - i) / kRate)));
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

struct PulseFigures {
  double receiveCpu = NAN, transmitCpu = NAN;
  std::vector<double> latenciesMs;
};

PulseFigures pulseFigures(double seconds, const std::vector<int16_t>& radio) {
  PulseFigures f;
  test::PulseServer server;
  if (!server.running()) {
    std::printf("pulseaudio loop: no private server (%s); skipped\n", server.error().c_str());
    return f;
  }
  // Receive: the modem signal is played into the radio sink by a second
  // layer; the terminal receives its monitor and plays voice to the headset.
  for (bool transmit : {false, true}) {
    PulsePort port;
    Terminal t(port);
    t.state.rxInputDevice = indexOf(t.devices, true, "Monitor of radio-link");
    t.state.voiceOutputDevice = indexOf(t.devices, false, "headset-phones");
    t.state.txOutputDevice = indexOf(t.devices, false, "radio-link");
    t.state.voiceInputDevice = indexOf(t.devices, true, "Monitor of headset-phones");
    t.state.rxActive = transmit ? 0 : 1;
    t.state.txActive = transmit ? 1 : 0;
    std::atomic<bool> playing{!transmit};
    PulsePort playerPort;
    LoopLibrary loop;
    SoundDeviceLayer player(playerPort, loop, [](const char*) {});
    player.enumerateSoundDevices(48000, "/nonexistent");
    player.startOutput(kBlock);
    player.selectOutputDevice(indexOf(player, false, "radio-link"), true);
    std::thread playerThread([&] {
      for (std::size_t at = 0; playing; at = (at + kBlock) % (radio.size() - kBlock)) {
        player.writeOutputBlock(radio.data() + at);
      }
    });
    ProcessingLoop loop2(t.state, t.engine, t.devices, t.keying, t.cat);
    loop2.start();
    std::this_thread::sleep_for(1s);
    const double cpu0 = processCpuSeconds();
    const auto wall0 = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    const double cpu = processCpuSeconds() - cpu0;
    const double audio = std::chrono::duration<double>(Clock::now() - wall0).count();
    (transmit ? f.transmitCpu : f.receiveCpu) = cpu / audio;
    loop2.stop();
    playing = false;
    player.abortWaits();
    playerThread.join();
    player.releaseSoundDevices();
  }

  // Latency: analog transmit, clicks into the headset sink.
  PulsePort port;
  Terminal t(port);
  t.state.analogMode = 1;
  t.state.txOutputDevice = indexOf(t.devices, false, "radio-link");
  t.state.voiceInputDevice = indexOf(t.devices, true, "Monitor of headset-phones");
  t.state.rxActive = 0;
  t.state.txActive = 1;
  ProcessingLoop loop(t.state, t.engine, t.devices, t.keying, t.cat);
  loop.start();
  PulsePort recorderPort;
  TimedRecorder headset(recorderPort, "Monitor of headset-phones");
  TimedRecorder radioOut(recorderPort, "Monitor of radio-link");
  LoopLibrary clickLoop;
  SoundDeviceLayer clicker(recorderPort, clickLoop, [](const char*) {});
  clicker.enumerateSoundDevices(48000, "/nonexistent");
  clicker.startOutput(kBlock);
  clicker.selectOutputDevice(indexOf(clicker, false, "headset-phones"), true);
  std::array<int16_t, kBlock> silence{}, click{};
  for (int i = 0; i < 48; ++i) click[i] = 20000;
  std::this_thread::sleep_for(1500ms);
  // Ten clicks half a second apart, then time for the last to come through.
  for (int n = 0; n < 10; ++n) {
    clicker.writeOutputBlock(click.data());
    for (int i = 0; i < 12; ++i) clicker.writeOutputBlock(silence.data());
  }
  for (int i = 0; i < 40; ++i) clicker.writeOutputBlock(silence.data());
  const auto heard = headset.clickTimes(10000);
  const auto transmitted = radioOut.clickTimes(10000);
  for (const auto& h : heard) {
    const auto next = std::lower_bound(transmitted.begin(), transmitted.end(), h);
    if (next != transmitted.end() && *next - h < 1s) {
      f.latenciesMs.push_back(std::chrono::duration<double, std::milli>(*next - h).count());
    }
  }
  loop.stop();
  clicker.releaseSoundDevices();
  return f;
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  double seconds = 20, speed = 8;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atof(argv[i + 1]);
    if (!std::strcmp(argv[i], "--speed")) speed = std::atof(argv[i + 1]);
  }
  using namespace torva;
  // A received modem signal: random frames, looped.
  std::vector<CodecFrame> frames(250);
  unsigned x = 1;
  for (auto& f : frames) {
    for (auto& b : f) b = (x = x * 1103515245u + 12345u) >> 31;
  }
  const std::vector<int16_t> radio = transmitFrames(frames, TransmitSettings{});
  // Speech-like microphone input: a pitch pulse train through a resonance.
  std::vector<int16_t> speech(10 * 48000);
  double y1 = 0, y2 = 0;
  for (std::size_t i = 0; i < speech.size(); ++i) {
    const double pulse = (i % 400) == 0 ? 30000.0 : 0.0;
    const double y = pulse + 1.8 * std::cos(2 * M_PI * 700 / 48000.0) * y1 * 0.995 - 0.990 * y2;
    y2 = y1;
    y1 = y;
    speech[i] = static_cast<int16_t>(std::clamp(y * 0.05, -32767.0, 32767.0));
  }
  const double rx = simulatedCycle(false, seconds, speed, radio, speech);
  const double tx = simulatedCycle(true, seconds, speed, radio, speech);
  std::printf("processing thread, simulated port, %.0f s of audio each at %.0fx real time:\n", seconds, speed);
  std::printf("  receive (spectrum, burst detection, decoding): %.4f of one core per second of audio\n", rx);
  std::printf("  transmit (encoding, modulation):               %.4f of one core per second of audio\n", tx);
  const PulseFigures p = pulseFigures(std::min(seconds, 10.0), radio);
  if (!std::isnan(p.receiveCpu)) {
    std::printf("whole process on a private PulseAudio server, real time:\n");
    std::printf("  receive:  %.4f of one core per second of audio\n", p.receiveCpu);
    std::printf("  transmit: %.4f of one core per second of audio\n", p.transmitCpu);
  }
  if (!p.latenciesMs.empty()) {
    std::vector<double> l = p.latenciesMs;
    std::sort(l.begin(), l.end());
    std::printf("microphone to transmit output on the PulseAudio loop (%zu clicks): median %.0f ms, "
                "min %.0f ms, max %.0f ms (%.1f blocks of 40 ms)\n",
                l.size(), l[l.size() / 2], l.front(), l.back(), l[l.size() / 2] / 40.0);
  }
  return 0;
}
