// The processing thread over the simulated sound port: the receive and
// transmit cycles, keying around a transmission, the stop handshake, and a
// thread that ends promptly even when its device never delivers.

#include "engine/ProcessingLoop.h"

#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "audio/SimulatedPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using namespace std::chrono_literals;

// Records the modem-control calls instead of touching a serial device.
class RecordingLines : public SerialLineControl {
 public:
  int openDevice(const std::string&) override {
    record("open");
    return 42;
  }
  int setLines(int, int bits) override {
    record(std::string("set ") + lineName(bits));
    return 0;
  }
  int clearLines(int, int bits) override {
    record(std::string("clear ") + lineName(bits));
    return 0;
  }
  void closeDevice(int) override { record("close"); }
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> g(lock_);
    return calls_;
  }

 private:
  static const char* lineName(int bits) {
    if (bits == (TIOCM_RTS | TIOCM_DTR)) return "RTS|DTR";
    if (bits == TIOCM_RTS) return "RTS";
    if (bits == TIOCM_DTR) return "DTR";
    return "?";
  }
  void record(std::string call) {
    std::lock_guard<std::mutex> g(lock_);
    calls_.push_back(std::move(call));
  }
  std::mutex lock_;
  std::vector<std::string> calls_;
};

// Devices: input 0 radio, input 1 microphone; output 0 radio, output 1 headset.
struct Terminal {
  explicit Terminal(double speed = 1.0)
      : port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, speed),
        devices(port, loop, [](const char*) {}),
        keying({"/dev/ttyFAKE0"}, lines),
        engine(state),
        thread(state, engine, devices, keying) {
    port.setSource([this](int device, int16_t* block, int length) {
      std::lock_guard<std::mutex> g(lock);
      for (int i = 0; i < length; ++i) {
        block[i] = device == 0 && radioPosition < radio.size() ? radio[radioPosition++] : 0;
      }
    });
    port.setSink([this](int device, const int16_t* block, int length) {
      std::lock_guard<std::mutex> g(lock);
      auto& target = device == 0 ? toRadio : toHeadset;
      target.insert(target.end(), block, block + length);
    });
    devices.enumerateSoundDevices(48000, "/nonexistent");
    state.rxInputDevice = 0;
    state.voiceInputDevice = 1;
    state.txOutputDevice = 0;
    state.voiceOutputDevice = 1;
    keying.openKeyingPort('1');
    engine.initSpectrumTables();
    engine.modemInit();
    engine.setFrameListener([this](const uint8_t*) { ++framesReceived; });
  }
  ~Terminal() { thread.stop(); }

  std::size_t radioSamples() {
    std::lock_guard<std::mutex> g(lock);
    return toRadio.size();
  }

  TerminalState state;
  SimulatedPort port;
  LoopLibrary loop;
  SoundDeviceLayer devices;
  RecordingLines lines;
  KeyingPort keying;
  ProcessingEngine engine;
  ProcessingLoop thread;

  std::mutex lock;
  std::vector<int16_t> radio;  // what the radio input plays into the terminal
  std::size_t radioPosition = 0;
  std::vector<int16_t> toRadio, toHeadset;
  std::atomic<int> framesReceived{0};
};

std::vector<CodecFrame> randomFrames(int n) {
  std::mt19937 rng(12);
  std::vector<CodecFrame> frames(n);
  for (auto& f : frames) {
    for (auto& b : f) b = rng() & 1;
  }
  return frames;
}

template <typename Predicate>
bool waitFor(Predicate done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

TEST(ProcessingLoop, ReceivesFramesFromTheRadioInput) {
  Terminal t(4.0);  // four times real time
  // Two seconds of silence first: the radio input is opened at start-up and
  // reopened by the receive set-up, and what plays before that is lost.
  t.radio.assign(2 * 48000, 0);
  const auto signal = transmitFrames(randomFrames(60), TransmitSettings{});
  t.radio.insert(t.radio.end(), signal.begin(), signal.end());
  t.thread.start();
  EXPECT_TRUE(waitFor([&] { return t.framesReceived >= 55; }, 10s)) << t.framesReceived;
  EXPECT_TRUE(t.thread.stop());
  EXPECT_EQ(t.state.engineRunning, 1);  // the thread's last act
}

TEST(ProcessingLoop, KeysAroundATransmissionRtsBeforeDtr) {
  Terminal t(4.0);
  t.thread.start();
  std::this_thread::sleep_for(300ms);
  t.state.rxActive = 0;
  t.state.txActive = 1;
  EXPECT_TRUE(waitFor([&] { return t.radioSamples() >= 20 * 1920; }, 10s));
  t.state.txActive = 0;
  t.state.rxActive = 1;
  EXPECT_TRUE(waitFor([&] { return t.lines.calls().size() >= 6; }, 5s));
  EXPECT_TRUE(t.thread.stop());
  const std::vector<std::string> expected = {"open",      "clear RTS|DTR", "set RTS",  "set DTR",
                                             "clear RTS", "clear DTR",     "clear RTS", "clear DTR"};
  // The last pair: the stop request passes once through the transmit set-up,
  // unkeyed, and unkeys again.
  EXPECT_EQ(t.lines.calls(), expected);
}

TEST(ProcessingLoop, AStopDuringReceivePassesThroughTheTransmitSetUpUnkeyed) {
  Terminal t(4.0);
  t.thread.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t.thread.stop());
  const std::vector<std::string> expected = {"open", "clear RTS|DTR", "clear RTS", "clear DTR"};
  EXPECT_EQ(t.lines.calls(), expected);
}

TEST(ProcessingLoop, EndsPromptlyEvenWhenItsDeviceNeverDelivers) {
  Terminal t(0.0001);  // one block every 400 s: every wait would block
  t.thread.start();
  std::this_thread::sleep_for(300ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.thread.stop());  // it did not answer within the second
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1500ms);  // a bound, not a speed figure: the handshake is 1 s
}

}  // namespace
}  // namespace torva
