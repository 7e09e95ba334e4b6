// The processing thread over the simulated sound port: the receive and
// transmit cycles, keying around a transmission, the stop handshake, and a
// thread that ends promptly even when its device never delivers.

#include "engine/ProcessingLoop.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "TestFrames.h"
#include "TestTerminal.h"
#include "audio/SimulatedPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/TerminalState.h"
#include "engine/TransmitterKeying.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using test::RecordingLines;
using test::waitFor;

// The terminal on the simulated port. Devices: input 0 radio, input 1
// microphone; output 0 radio, output 1 headset.
struct Station {
  explicit Station(double speed = 1.0, IdBurstPort* burst = nullptr)
      : port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, speed),
        terminal(port, lines, {.idBurst = burst}),
        state(terminal->state()) {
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
    terminal->setFrameListener([this](const uint8_t*) { ++framesReceived; });
    terminal.startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  }

  // The thread reads the radio below: it stops before they go.
  ~Station() { terminal->stop(); }

  void start() { terminal->startProcessing(); }
  bool stop() { return terminal->stop(); }
  std::size_t radioSamples() {
    std::lock_guard<std::mutex> g(lock);
    return toRadio.size();
  }

  SimulatedPort port;
  RecordingLines lines;
  test::TestTerminal terminal;
  TerminalState& state;

  std::mutex lock;
  std::vector<int16_t> radio;  // what the radio input plays into the terminal
  std::size_t radioPosition = 0;
  std::vector<int16_t> toRadio, toHeadset;
  std::atomic<int> framesReceived{0};
};

std::vector<CodecFrame> randomFrames(int n) { return test::randomFrames(n, 12); }

TEST(ProcessingLoop, ReceivesFramesFromTheRadioInput) {
  Station t(4.0);  // four times real time
  // Two seconds of silence first: the radio input is opened at start-up and
  // reopened by the receive set-up, and what plays before that is lost.
  t.radio.assign(2 * 48000, 0);
  const auto signal = transmitFrames(randomFrames(60), TransmitSettings{});
  t.radio.insert(t.radio.end(), signal.begin(), signal.end());
  t.start();
  EXPECT_TRUE(waitFor([&] { return t.framesReceived >= 55; }, 10s)) << t.framesReceived;
  EXPECT_TRUE(t.stop());
  EXPECT_EQ(t.state.engineRunning, 1);  // the thread's last act
}

TEST(ProcessingLoop, WithTheSquelchClosedTheHeadsetGetsSilenceAndTheRadioNothing) {
  // The voice output is opened and written from the start, so it is the
  // chosen device (never the first listed) and a new choice applies at once.
  Station t(4.0);
  t.start();
  ASSERT_TRUE(waitFor(
      [&] {
        std::lock_guard<std::mutex> g(t.lock);
        return t.toHeadset.size() >= 20 * 1920;
      },
      10s));
  EXPECT_TRUE(t.stop());
  std::lock_guard<std::mutex> g(t.lock);
  EXPECT_TRUE(std::all_of(t.toHeadset.begin(), t.toHeadset.end(), [](int16_t v) { return v == 0; }));
  EXPECT_TRUE(t.toRadio.empty()) << "the radio output was opened in receive";
  EXPECT_EQ(t.port.lastOpenedDevice(WaveDirection::Output), 1);
}

TEST(ProcessingLoop, KeysAroundATransmissionRtsBeforeDtr) {
  Station t(4.0);
  t.start();
  std::this_thread::sleep_for(300ms);
  t.state.rxActive = 0;
  t.state.txActive = 1;
  EXPECT_TRUE(waitFor([&] { return t.radioSamples() >= 20 * 1920; }, 10s));
  t.state.txActive = 0;
  t.state.rxActive = 1;
  EXPECT_TRUE(waitFor([&] { return t.lines.calls().size() >= 6; }, 5s));
  EXPECT_TRUE(t.stop());
  const std::vector<std::string> expected = {"open /dev/ttyFAKE0",      "clear RTS|DTR", "set RTS",  "set DTR",
                                             "clear RTS", "clear DTR",     "clear RTS", "clear DTR"};
  // The last pair: the stop request passes once through the transmit set-up,
  // unkeyed, and unkeys again.
  EXPECT_EQ(t.lines.calls(), expected);
}

TEST(ProcessingLoop, ALostRadioInputGivesNothingToDecodeUntilTheLayerReopensIt) {
  Station t(4.0);
  t.radio.assign(2 * 48000, 0);
  const auto signal = transmitFrames(randomFrames(400), TransmitSettings{});
  t.radio.insert(t.radio.end(), signal.begin(), signal.end());
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.framesReceived >= 20; }, 10s));
  t.port.setOpenFails(WaveDirection::Input, 0, true);
  t.port.vanish(WaveDirection::Input);
  std::this_thread::sleep_for(100ms);
  // The last block is not processed again: no frame, no spectrum, no level.
  const int frames = t.framesReceived;
  const int spectra = t.state.spectrumCount;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t.framesReceived, frames);
  EXPECT_EQ(t.state.spectrumCount, spectra);
  t.port.setOpenFails(WaveDirection::Input, 0, false);
  EXPECT_TRUE(waitFor([&] { return t.framesReceived >= frames + 20; }, 10s)) << "not reopened";
}

TEST(ProcessingLoop, ALostTransmitOutputUnkeysAtOnceAndKeysAgainWhenItPlays) {
  Station t(1.0);
  t.start();
  std::this_thread::sleep_for(300ms);
  t.state.rxActive = 0;
  t.state.txActive = 1;
  auto keyed = [&] {
    const auto calls = t.lines.calls();
    return !calls.empty() && calls.back() == "set DTR";
  };
  ASSERT_TRUE(waitFor(keyed, 5s));
  t.port.setOpenFails(WaveDirection::Output, 0, true);
  t.port.vanish(WaveDirection::Output);
  const auto lost = std::chrono::steady_clock::now();
  ASSERT_TRUE(waitFor([&] { return t.lines.calls().back() == "clear DTR"; }, 2s));
  // One block time, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - lost, 100ms);
  const std::size_t callsWhileLost = t.lines.calls().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t.lines.calls().size(), callsWhileLost) << "keyed while the output was gone";
  t.port.setOpenFails(WaveDirection::Output, 0, false);
  EXPECT_TRUE(waitFor(keyed, 5s)) << "not keyed again";
  const std::size_t played = t.radioSamples();
  EXPECT_TRUE(waitFor([&] { return t.radioSamples() > played + 10 * 1920; }, 5s));
  t.state.txActive = 0;
  t.state.rxActive = 1;
  EXPECT_TRUE(t.stop());
  EXPECT_EQ(t.lines.calls().back(), "clear DTR");
}

TEST(ProcessingLoop, ALostMicrophoneSendsSilenceNeverItsLastBlockAgain) {
  // Analog transmit passes the microphone block to the radio unchanged, so
  // what reaches the radio is what the loop took as the microphone's.
  Station t(4.0);
  t.port.setSource([](int device, int16_t* block, int length) {
    std::fill(block, block + length, static_cast<int16_t>(device == 1 ? 1000 : 0));
  });
  t.state.analogMode = 1;
  t.start();
  std::this_thread::sleep_for(300ms);
  t.state.rxActive = 0;
  t.state.txActive = 1;
  auto lastBlockIs = [&](int16_t value) {
    std::lock_guard<std::mutex> g(t.lock);
    return t.toRadio.size() >= 1920 &&
           std::all_of(t.toRadio.end() - 1920, t.toRadio.end(), [value](int16_t s) { return s == value; });
  };
  ASSERT_TRUE(waitFor([&] { return lastBlockIs(1000); }, 10s)) << "the microphone never reached the radio";
  t.port.setOpenFails(WaveDirection::Input, 1, true);
  t.port.vanish(WaveDirection::Input);
  ASSERT_TRUE(waitFor([&] { return lastBlockIs(0); }, 5s));
  std::size_t lossEnd;
  {
    std::lock_guard<std::mutex> g(t.lock);
    lossEnd = t.toRadio.size();
  }
  ASSERT_TRUE(waitFor([&] { return t.radioSamples() >= lossEnd + 20 * 1920; }, 10s));
  {
    std::lock_guard<std::mutex> g(t.lock);
    EXPECT_TRUE(std::all_of(t.toRadio.begin() + static_cast<std::ptrdiff_t>(lossEnd), t.toRadio.end(),
                            [](int16_t s) { return s == 0; }))
        << "a microphone block was sent again after the microphone was lost";
  }
  t.port.setOpenFails(WaveDirection::Input, 1, false);
  EXPECT_TRUE(waitFor([&] { return lastBlockIs(1000); }, 10s)) << "the microphone was not reopened";
}

TEST(ProcessingLoop, AStopDuringReceivePassesThroughTheTransmitSetUpUnkeyed) {
  Station t(4.0);
  t.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t.stop());
  const std::vector<std::string> expected = {"open /dev/ttyFAKE0", "clear RTS|DTR", "clear RTS", "clear DTR"};
  EXPECT_EQ(t.lines.calls(), expected);
}

TEST(ProcessingLoop, EndsPromptlyEvenWhenItsDeviceNeverDelivers) {
  Station t(0.0001);  // one block every 400 s: every wait would block
  t.start();
  // The receive set-up's reopen of the radio input: the thread then waits
  // for its first block.
  ASSERT_TRUE(waitFor([&] { return t.port.opens(WaveDirection::Input) >= 2; }, 10s));
  std::this_thread::sleep_for(50ms);
  const auto start = std::chrono::steady_clock::now();
  // Released from its wait at once, it answers the handshake.
  EXPECT_TRUE(t.stop());
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 1500ms);  // a bound, not a speed figure: the handshake is 1 s
}

// Counts the burst calls; each burst is three blocks long.
class CountingBurst : public IdBurstPort {
 public:
  int vornCheck(const double*) override { return 0; }
  double getrsfreq() override { return 0; }
  int vornEncode(double) override {
    ++encodes;
    left = 3;
    return 0;
  }
  int vornGet(int16_t* block) override {
    std::fill(block, block + 1920, int16_t(1000));
    ++blocks;
    return --left > 0;
  }
  std::atomic<int> encodes{0}, blocks{0};
  int left = 0;
};

TEST(ProcessingLoop, AStopDuringReceiveStillSendsTheBurstWhenAskedButNeverKeys) {
  CountingBurst burst;
  Station t(4.0, &burst);
  t.state.sendIdBurst = 1;
  t.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(t.stop());
  EXPECT_EQ(burst.encodes, 1);
  EXPECT_EQ(burst.blocks, 3);
  const std::vector<std::string> expected = {"open /dev/ttyFAKE0", "clear RTS|DTR", "clear RTS", "clear DTR"};
  EXPECT_EQ(t.lines.calls(), expected);
}

// The test loop library's own record of its PTT calls.
std::vector<int> loopPttCalls() {
  void* handle = dlopen((std::string(TORVA_TESTLOOP_DIR) + "/libloop.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return {-99};
  auto count = reinterpret_cast<int (*)()>(dlsym(handle, "TestLoop_pttCallCount"));
  auto call = reinterpret_cast<int (*)(int)>(dlsym(handle, "TestLoop_pttCall"));
  std::vector<int> calls;
  for (int i = 0; count && call && i < count(); ++i) calls.push_back(call(i));
  dlclose(handle);
  return calls;
}

TEST(ProcessingLoop, TheLoopDeviceComesLastIsStoredAsTenAndKeysOnlyThroughTheLibrary) {
  std::vector<std::string> inputs;
  for (int i = 0; i < 12; ++i) inputs.push_back("card" + std::to_string(i));
  SimulatedPort port(inputs, {"radio-tx", "headset"}, 4.0);
  port.setSource([](int, int16_t* block, int length) { std::fill(block, block + length, int16_t(0)); });
  port.setSink([](int, const int16_t*, int) {});
  RecordingLines lines;
  test::TestTerminal terminal(port, lines, {.loopDirectory = TORVA_TESTLOOP_DIR});
  terminal.startUp({.txOutputDevice = 2});
  const SoundDeviceLayer& devices = terminal->devices();
  ASSERT_TRUE(devices.loopLibraryPresent());
  EXPECT_EQ(devices.inputDeviceCount(), 13);
  EXPECT_EQ(devices.inputDeviceName(11), "card11");
  EXPECT_EQ(devices.inputDeviceName(12), "SDR Loop In Device");
  ASSERT_EQ(devices.outputDeviceCount(), 3);
  EXPECT_EQ(devices.outputDeviceName(2), "SDR Loop Out Device");
  // The settings file numbers the loop device 10, as when lists stopped at
  // ten cards; the cards past ten move up by one there.
  struct Numbering {
    int index, stored;
  };
  for (const Numbering n : {Numbering{9, 9}, Numbering{12, 10}, Numbering{10, 11}, Numbering{11, 12}, Numbering{-1, -1}}) {
    EXPECT_EQ(devices.storedNumber(WaveDirection::Input, n.index), n.stored) << n.index;
    EXPECT_EQ(devices.listIndex(WaveDirection::Input, n.stored), n.index) << n.stored;
  }
  EXPECT_EQ(devices.storedNumber(WaveDirection::Output, 2), 2);  // two cards: as before

  TerminalState& state = terminal->state();
  state.rxActive = 0;
  state.txActive = 1;
  terminal->startProcessing();
  std::this_thread::sleep_for(600ms);
  state.txActive = 0;
  state.rxActive = 1;
  std::this_thread::sleep_for(400ms);
  EXPECT_TRUE(terminal->stop());
  // The serial port is opened (its lines dropped) but never keyed; the
  // library gets key and unkey, and the stop's pass through the transmit
  // set-up unkeys once more.
  const std::vector<std::string> serial = {"open /dev/ttyFAKE0", "clear RTS|DTR"};
  EXPECT_EQ(lines.calls(), serial);
  // Every (re)open of an output releases the library's PTT as well, so
  // zeros come around the one key.
  const std::vector<int> ptt = loopPttCalls();
  ASSERT_FALSE(ptt.empty());
  EXPECT_EQ(std::count(ptt.begin(), ptt.end(), 1), 1);
  const auto key = std::find(ptt.begin(), ptt.end(), 1);
  ASSERT_NE(key, ptt.end());
  ASSERT_NE(key + 1, ptt.end());
  EXPECT_EQ(key[1], 0);
  EXPECT_EQ(ptt.back(), 0);
}

// The test loop library's calls, for a test that drives it while the
// processing thread writes.
template <class Function>
Function testLoopCall(const char* name) {
  void* handle = dlopen((std::string(TORVA_TESTLOOP_DIR) + "/libloop.so").c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  auto function = reinterpret_cast<Function>(dlsym(handle, name));
  dlclose(handle);  // still loaded by the terminal
  return function;
}

struct RefusalCase {
  const char* what;
  int refusals;
  std::vector<int> pttFromKey;  // the library's PTT calls from the first key on
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.what; }

class LoopRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(LoopRefusal, OneRefusedBlockIsAGapALongerRefusalUnkeysUntilWritesSucceed) {
  const RefusalCase& c = GetParam();
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 4.0);
  port.setSource([](int, int16_t* block, int length) { std::fill(block, block + length, int16_t(0)); });
  port.setSink([](int, const int16_t*, int) {});
  RecordingLines lines;
  test::TestTerminal terminal(port, lines, {.loopDirectory = TORVA_TESTLOOP_DIR});
  terminal.startUp({.txOutputDevice = 2, .voiceInputDevice = 1});
  ASSERT_TRUE(terminal->devices().loopLibraryPresent());
  auto refuse = testLoopCall<void (*)(int)>("TestLoop_refuseWrites");
  auto left = testLoopCall<int (*)()>("TestLoop_refusalsLeft");
  auto after = testLoopCall<int (*)()>("TestLoop_writesAfterRefusals");
  ASSERT_TRUE(refuse && left && after);

  TerminalState& state = terminal->state();
  state.rxActive = 0;
  state.txActive = 1;
  terminal->startProcessing();
  // On air first, then the refusals, then enough accepted blocks that a
  // lost output would have been keyed again.
  ASSERT_TRUE(waitFor([&] { return after() >= 5; }, 10s));
  refuse(c.refusals);
  ASSERT_TRUE(waitFor([&] { return left() == 0 && after() >= 5; }, 10s));
  state.txActive = 0;
  state.rxActive = 1;
  EXPECT_TRUE(terminal->stop());
  const std::vector<int> ptt = loopPttCalls();
  const auto key = std::find(ptt.begin(), ptt.end(), 1);
  ASSERT_NE(key, ptt.end()) << "never keyed";
  // The end of the over unkeys, and the stop's pass through the transmit
  // set-up and the release of the devices unkey once more.
  EXPECT_EQ(std::vector<int>(key, ptt.end()), c.pttFromKey);
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, LoopRefusal,
    ::testing::Values(RefusalCase{"one block", 1, {1, 0, 0}},
                      RefusalCase{"one block short of a loss", TransmitterKeying::kLostOutputBlocks - 1, {1, 0, 0}},
                      RefusalCase{"a lost output", TransmitterKeying::kLostOutputBlocks, {1, 0, 1, 0, 0}},
                      RefusalCase{"a long loss", 4 * TransmitterKeying::kLostOutputBlocks, {1, 0, 1, 0, 0}}),
    [](const auto& info) {
      std::string name = info.param.what;
      std::replace(name.begin(), name.end(), ' ', '_');
      return name;
    });

}  // namespace
}  // namespace torva
