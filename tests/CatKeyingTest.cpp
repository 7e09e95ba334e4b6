// CAT keying through Hamlib against a real rigctld running the dummy rig,
// reached as NET rigctl: the keying object alone, then the processing
// thread on the simulated sound port keying it around a transmission. The
// rig's PTT is read back with rigctl, as an operator would check it. Rigs
// that do not answer (a socket that never replies, a closed port) must
// cost one status line and never the processing thread's time.

#include "audio/CatKeying.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "RigServer.h"
#include "TestTerminal.h"
#include "audio/SimulatedPort.h"
#include "engine/TerminalState.h"

namespace torva {
namespace {

using namespace std::chrono_literals;
using test::RigServer;
using test::waitFor;

constexpr int kNetRigctl = 2;  // Hamlib's model for a rig behind rigctld

// Requests carried out well within this on an idle rigctld; a loaded
// machine gets room.
constexpr auto kSettle = 5s;

std::size_t countLines(const std::string& text) { return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')); }

#define REQUIRE_RIGCTLD()                                                   \
  if (!RigServer::available()) GTEST_SKIP() << RigServer::unavailableReason(); \
  RigServer rig;                                                            \
  ASSERT_TRUE(rig.running()) << rig.error()

TEST(CatKeying, KeysUnkeysAndReadsTheDialOfARealRig) {
  REQUIRE_RIGCTLD();
  ASSERT_TRUE(rig.command({"F", "7074000"})) << "rigctl cannot set the dummy's dial";
  test::StatusText status;
  CatKeying cat(status.sink());
  cat.openRig({kNetRigctl, rig.address(), 0});
  EXPECT_TRUE(cat.rigChosen());
  ASSERT_TRUE(waitFor([&] { return cat.dialFrequencyHz().has_value(); }, kSettle)) << status.str();
  EXPECT_DOUBLE_EQ(*cat.dialFrequencyHz(), 7074000.0);

  // Each step: the request, then what the rig reports once it is carried out.
  const struct {
    bool key;
    const char* ptt;
  } steps[] = {{true, "1"}, {false, "0"}, {true, "1"}, {true, "1"}, {false, "0"}, {false, "0"}};
  for (const auto& step : steps) {
    step.key ? cat.key() : cat.unkey();
    ASSERT_TRUE(cat.settle(kSettle));
    EXPECT_EQ(rig.pttState(), step.ptt) << (step.key ? "after key" : "after unkey");
  }

  // The dial is read again while receiving: a retune shows.
  ASSERT_TRUE(rig.command({"F", "14076000"}));
  EXPECT_TRUE(waitFor([&] { return cat.dialFrequencyHz() == 14076000.0; }, kSettle))
      << cat.dialFrequencyHz().value_or(-1);
  EXPECT_EQ(status.str(), "") << "a rig that answers gives no status line";
}

TEST(CatKeying, ClosingOrChangingTheRigUnkeysIt) {
  REQUIRE_RIGCTLD();
  {
    CatKeying cat;
    cat.openRig({kNetRigctl, rig.address(), 0});
    cat.key();
    ASSERT_TRUE(cat.settle(kSettle));
    ASSERT_EQ(rig.pttState(), "1");
    // Another choice: the old rig goes unkeyed, and the new one is not keyed
    // until asked.
    cat.closeRig();
    ASSERT_TRUE(cat.settle(kSettle));
    EXPECT_EQ(rig.pttState(), "0") << "closeRig";
    EXPECT_FALSE(cat.rigChosen());
    EXPECT_FALSE(cat.dialFrequencyHz().has_value());
    cat.key();  // no rig: nothing
    ASSERT_TRUE(cat.settle(kSettle));
    EXPECT_EQ(rig.pttState(), "0");

    cat.openRig({kNetRigctl, rig.address(), 0});
    cat.key();
    ASSERT_TRUE(cat.settle(kSettle));
    ASSERT_EQ(rig.pttState(), "1");
  }
  // Destroyed while keyed.
  EXPECT_EQ(rig.pttState(), "0") << "destructor";
}

TEST(CatKeying, ARigLostInATransmissionIsReportedOnceAndFoundAgain) {
  REQUIRE_RIGCTLD();
  test::StatusText status;
  CatKeying cat(status.sink());
  cat.openRig({kNetRigctl, rig.address(), 0});
  cat.key();
  ASSERT_TRUE(cat.settle(kSettle));
  ASSERT_EQ(rig.pttState(), "1");
  rig.stop();
  // Transmissions meanwhile: each request carried out on its own (the
  // worker would merge an unkey and key that come together).
  for (int i = 0; i < 4; ++i) {
    cat.unkey();
    ASSERT_TRUE(cat.settle(kSettle));
    cat.key();
    ASSERT_TRUE(cat.settle(kSettle));
  }
  EXPECT_EQ(countLines(status.str()), 1u) << status.str();
  EXPECT_NE(status.str().find(kCatLinkLostText), std::string::npos) << status.str();
  EXPECT_EQ(cat.linkLossesWhileKeyed(), 1u);
  EXPECT_FALSE(cat.dialFrequencyHz().has_value());

  // Back: the next transmission finds it, keys it and says so once.
  ASSERT_TRUE(rig.restart()) << rig.error();
  cat.unkey();
  ASSERT_TRUE(cat.settle(kSettle));
  cat.key();
  ASSERT_TRUE(cat.settle(kSettle));
  EXPECT_EQ(rig.pttState(), "1");
  EXPECT_EQ(countLines(status.str()), 2u) << status.str();
  EXPECT_NE(status.str().find("answers again"), std::string::npos) << status.str();
  cat.unkey();
  ASSERT_TRUE(cat.settle(kSettle));
  EXPECT_EQ(rig.pttState(), "0");
  // Read while receiving only.
  EXPECT_TRUE(waitFor([&] { return cat.dialFrequencyHz().has_value(); }, kSettle)) << "the dial is not read again";
}

// A radio behind a link that goes mid-over keeps its PTT, as a real rig
// does: the loss shows within a poll or two, and when the link returns the
// radio is set to what is wanted then: unkeyed if the over was ended
// meanwhile, keyed again if it goes on. An unkey is not taken as done
// until the rig has confirmed it.
TEST(CatKeying, ALinkLostMidOverIsNoticedAndTheRadioSetRightWhenItReturns) {
  if (!RigServer::available()) GTEST_SKIP() << RigServer::unavailableReason();
  const struct {
    const char* name;
    bool overEnded;
    const char* radioAfter;
    const char* line;
  } cases[] = {{"over ended while the link was down", true, "0", "the transmitter is unkeyed"},
               {"over going on", false, "1", "keyed again"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RigServer radio;
    ASSERT_TRUE(radio.running()) << radio.error();
    RigServer link(&radio);
    ASSERT_TRUE(link.running()) << link.error();
    test::StatusText status;
    CatKeying cat(status.sink());
    cat.openRig({kNetRigctl, link.address(), 0});
    cat.key();
    ASSERT_TRUE(cat.settle(kSettle));
    ASSERT_EQ(radio.pttState(), "1");

    link.stop();
    EXPECT_TRUE(waitFor([&] { return cat.linkLossesWhileKeyed() == 1; }, kSettle)) << status.str();
    EXPECT_NE(status.str().find(kCatLinkLostText), std::string::npos) << status.str();
    EXPECT_EQ(radio.pttState(), "1") << "the radio should keep its PTT when the link goes";
    EXPECT_TRUE(cat.mayBeKeyed());
    if (c.overEnded) {
      cat.unkey();
      EXPECT_FALSE(cat.waitUnkeyed(1500ms)) << "an unkey the rig never saw taken as done";
    }

    ASSERT_TRUE(link.restart()) << link.error();
    EXPECT_TRUE(waitFor([&] { return radio.pttState() == c.radioAfter; }, kSettle));
    EXPECT_TRUE(waitFor([&] { return status.str().find(c.line) != std::string::npos; }, kSettle)) << status.str();
    EXPECT_EQ(cat.waitUnkeyed(kSettle), c.overEnded);
    EXPECT_EQ(cat.linkLossesWhileKeyed(), 1u);
    cat.shutDown();
    EXPECT_EQ(radio.pttState(), "0") << "left keyed at the end";
  }
}

// Each way a rig can fail to answer: the calls of the processing thread
// return at once, one line says so, and the object still closes promptly.
TEST(CatKeying, ARigThatDoesNotAnswerCostsOneLineAndNeverTheCaller) {
  test::SilentRig silent;
  ASSERT_TRUE(silent.listening());
  const struct {
    const char* name;
    std::string address;
  } cases[] = {{"a socket that never replies", silent.address()}, {"a closed port", test::closedPort()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::StatusText status;
    const auto closeStart = [&] {
      CatKeying cat(status.sink());
      cat.openRig({kNetRigctl, c.address, 0});
      for (int i = 0; i < 3; ++i) {
        // A hand-over, never a wait for the rig: far below one rig timeout.
        const auto start = std::chrono::steady_clock::now();
        cat.key();
        cat.unkey();
        EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);
        EXPECT_TRUE(cat.settle(kSettle));
      }
      EXPECT_FALSE(cat.dialFrequencyHz().has_value());
      cat.key();  // the worker tries the rig again...
      std::this_thread::sleep_for(50ms);
      return std::chrono::steady_clock::now();  // ...and is inside that try now
    }();
    // No rig was ever open, so nothing needs unkeying: the destructor does
    // not wait out the try (0.8 s for the silent socket).
    EXPECT_LT(std::chrono::steady_clock::now() - closeStart, CatKeying::kOpeningWait + 300ms);
    EXPECT_EQ(countLines(status.str()), 1u) << status.str();
    EXPECT_NE(status.str().find(c.address), std::string::npos) << status.str();
  }
}

// The terminal on the simulated port (input 0 radio, 1 microphone; output 0
// radio, 1 headset) keying by CAT.
struct CatStation {
  CatStation(const std::string& rigAddress)
      : port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 1.0),
        terminal(port, lines, {.deviceMessages = status.sink()}),
        state(terminal->state()) {
    port.setSink([this](int device, const int16_t*, int length) {
      if (device == 0) radioSamples += static_cast<std::size_t>(length);
    });
    StoredChoices choices{.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0};
    choices.keyingMethod = {PttMethod::Cat, {kNetRigctl, rigAddress, 0}};
    terminal.startUp(choices);
  }
  ~CatStation() { terminal->stop(); }

  void transmit() {
    state.rxActive = 0;
    state.txActive = 1;
  }
  void receive() {
    state.txActive = 0;
    state.rxActive = 1;
  }

  SimulatedPort port;
  test::RecordingLines lines;
  test::StatusText status;
  test::TestTerminal terminal;
  TerminalState& state;
  std::atomic<std::size_t> radioSamples{0};
};

TEST(CatKeying, TheProcessingThreadKeysTheRigAroundEachTransmission) {
  REQUIRE_RIGCTLD();
  CatStation t(rig.address());
  t.terminal->startProcessing();
  ASSERT_TRUE(waitFor([&] { return t.terminal->dialFrequencyHz().has_value(); }, kSettle));
  EXPECT_EQ(rig.pttState(), "0");
  for (int over = 0; over < 2; ++over) {
    SCOPED_TRACE(over);
    // The first over opens with the identification burst: keyed ahead of
    // it, as the serial lines are, not somewhere in its 1.4 s (35 blocks).
    t.state.sendIdBurst = over == 0 ? 1 : 0;
    const std::size_t before = t.radioSamples;
    t.transmit();
    EXPECT_TRUE(waitFor([&] { return rig.pttState() == "1"; }, kSettle)) << "not keyed";
    if (over == 0) {
      EXPECT_LT(t.radioSamples - before, 20u * 1920) << "keyed late in the burst";
    }
    const std::size_t start = t.radioSamples;
    ASSERT_TRUE(waitFor([&] { return t.radioSamples > start + 10 * 1920; }, kSettle));
    EXPECT_EQ(rig.pttState(), "1") << "unkeyed within the transmission";
    t.receive();
    EXPECT_TRUE(waitFor([&] { return rig.pttState() == "0"; }, kSettle)) << "not unkeyed";
  }
  // The serial lines are not the chosen method: never touched.
  EXPECT_TRUE(t.lines.calls().empty()) << t.lines.calls().front();

  // A lost transmit output unkeys, its return keys again.
  t.transmit();
  ASSERT_TRUE(waitFor([&] { return rig.pttState() == "1"; }, kSettle));
  t.port.setOpenFails(WaveDirection::Output, 0, true);
  t.port.vanish(WaveDirection::Output);
  EXPECT_TRUE(waitFor([&] { return rig.pttState() == "0"; }, kSettle)) << "keyed while the output was gone";
  t.port.setOpenFails(WaveDirection::Output, 0, false);
  EXPECT_TRUE(waitFor([&] { return rig.pttState() == "1"; }, kSettle)) << "not keyed again";

  // Stopped in the middle of a transmission: the rig ends unkeyed.
  EXPECT_TRUE(t.terminal->stop());
  EXPECT_TRUE(t.terminal->cat().settle(kSettle));
  EXPECT_EQ(rig.pttState(), "0");
  EXPECT_EQ(t.status.str().find("CAT"), std::string::npos) << t.status.str();
}

TEST(CatKeying, ARigThatDoesNotAnswerLeavesTheTransmissionRunning) {
  test::SilentRig silent;
  ASSERT_TRUE(silent.listening());
  CatStation t(silent.address());
  t.terminal->startProcessing();
  for (int over = 0; over < 2; ++over) {
    t.transmit();
    const std::size_t start = t.radioSamples;
    // Two seconds of signal, many rig timeouts long.
    EXPECT_TRUE(waitFor([&] { return t.radioSamples > start + 50 * 1920; }, 10s)) << "the transmission stalled";
    t.receive();
    std::this_thread::sleep_for(300ms);
  }
  // The stop handshake answers in time: nothing waited for the rig.
  EXPECT_TRUE(t.terminal->stop());
  EXPECT_EQ(countLines(t.status.str()), 1u) << t.status.str();
  EXPECT_NE(t.status.str().find("no answer"), std::string::npos) << t.status.str();
  EXPECT_FALSE(t.terminal->dialFrequencyHz().has_value());
}

TEST(CatKeying, OnlyTheChosenMethodKeys) {
  REQUIRE_RIGCTLD();
  CatStation t(rig.address());
  const RigChoice dummy{kNetRigctl, rig.address(), 0};
  // method, whether the serial port is open, whether the rig is chosen
  const struct {
    PttMethod method;
    bool serialOpen;
    bool rigChosen;
  } cases[] = {{PttMethod::None, false, false},
               {PttMethod::Serial, true, false},
               {PttMethod::Cat, false, true},
               {PttMethod::Serial, true, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.method));
    t.terminal->setKeyingChoice({c.method, dummy});
    EXPECT_EQ(t.terminal->keying().isOpen(), c.serialOpen);
    EXPECT_EQ(t.terminal->cat().rigChosen(), c.rigChosen);
    EXPECT_EQ(t.terminal->keyingChoice().method, c.method);
  }
  // Set Comport with a port while CAT is chosen switches to the serial lines.
  t.terminal->setKeyingChoice({PttMethod::Cat, dummy});
  EXPECT_TRUE(t.terminal->chooseKeyingPort('1'));
  EXPECT_EQ(t.terminal->keyingChoice().method, PttMethod::Serial);
  EXPECT_TRUE(t.terminal->keying().isOpen());
  EXPECT_FALSE(t.terminal->cat().rigChosen());
  // "None " leaves the method and closes the port.
  EXPECT_FALSE(t.terminal->chooseKeyingPort('0'));
  EXPECT_EQ(t.terminal->keyingChoice().method, PttMethod::Serial);
  EXPECT_FALSE(t.terminal->keying().isOpen());
}

}  // namespace
}  // namespace torva
