// The terminal object without its window: the transmit countdown as the
// timer runs it, the transmit time-out (on a clock the test moves, keying
// the serial lines' recorder and a real rigctld), and status lines of every
// audio part reaching the text line.

#include "engine/Terminal.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "DeviceTestSupport.h"
#include "RigServer.h"
#include "TestTerminal.h"
#include "audio/SimulatedPort.h"

namespace torva {
namespace {

using namespace std::chrono_literals;

// A serial port the user may not open.
class ForbiddenLines : public SerialLineControl {
 public:
  int openDevice(const std::string&) override {
    errno = EACCES;
    return -1;
  }
  int setLines(int, int) override { return 0; }
  int clearLines(int, int) override { return 0; }
  void closeDevice(int) override {}
};

TEST(Terminal, TxPressedTwiceEndsTheTransmissionOnTheFourthTickAndTheNextPressAfterTheFifthStartsAgain) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  test::RecordingLines lines;
  test::TestTerminal terminal(port, lines);
  terminal.startUp();
  TerminalState& state = terminal->state();
  terminal->setDisplayMode(kDisplaySpectrum);

  EXPECT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
  EXPECT_EQ(state.txActive, 1);
  EXPECT_EQ(state.displayMode, kDisplayScope);  // the microphone on the scope
  terminal->tick();
  EXPECT_EQ(terminal->pressTx(), Terminal::TxPress::Ending);
  EXPECT_EQ(terminal->pressTx(), Terminal::TxPress::AlreadyEnding);
  for (int tick = 1; tick <= 3; ++tick) {
    terminal->tick();
    EXPECT_EQ(state.txActive, 1) << "ended after " << tick << " ticks";
  }
  terminal->tick();
  EXPECT_EQ(state.txActive, 0);
  EXPECT_EQ(state.rxActive, 1);
  EXPECT_EQ(state.displayMode, kDisplaySpectrum);
  // The countdown still stands at 0 for one tick: a press now only
  // releases the button; after it the next over starts.
  EXPECT_EQ(terminal->pressTx(), Terminal::TxPress::AlreadyEnding);
  terminal->tick();
  EXPECT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
}

TEST(Terminal, TheKeyingPortsAndTheLoopLibrarysProblemsReachTheTextLine) {
  ForbiddenLines forbidden;
  test::RecordingLines allowed;
  struct Case {
    const char* what;
    SerialLineControl* lines;
    std::string loopDirectory;
    std::string expected;
  };
  const Case cases[] = {
      {"keying port", &forbidden, "/nonexistent",
       "Cannot open /dev/ttyFAKE0: permission denied (add the user to the dialout group)"},
      {"loop library", &allowed, "lib", "SDR loop library not loaded: library directory 'lib' is not an absolute path"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPort port({"radio-rx"}, {"radio-tx"});
    test::StatusText status;
    test::TestTerminal terminal(port, *c.lines, {.loopDirectory = c.loopDirectory, .deviceMessages = status.sink()});
    terminal.startUp();
    EXPECT_EQ(terminal->tick().text, c.expected);
    EXPECT_EQ(status.str(), c.expected + "\n");
    EXPECT_FALSE(terminal->tick().text.has_value()) << "shown once";
  }
}

// A steady clock the test moves by hand; read on the test's thread only.
class HandClock {
 public:
  std::function<std::chrono::steady_clock::time_point()> source() {
    return [this] { return now_; };
  }
  void advance(std::chrono::steady_clock::duration by) { now_ += by; }

 private:
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
};

// What the ticks gave: every text line in order, and the tick (counted
// from 1) at which the time-out began the end of the transmission.
struct TickLog {
  std::vector<std::string> texts;
  int ticks = 0;
  int timedOutAt = 0;
};

// Ticks of the timer, the clock moving step before each, as the timer does.
void runTicks(Terminal& terminal, HandClock& clock, int count, TickLog& log,
              std::chrono::steady_clock::duration step = 150ms) {
  for (int i = 0; i < count; ++i) {
    clock.advance(step);
    const Terminal::TickResult result = terminal.tick();
    ++log.ticks;
    if (result.text) log.texts.push_back(*result.text);
    if (result.txTimedOut) {
      EXPECT_EQ(log.timedOutAt, 0) << "the time-out fired twice";
      log.timedOutAt = log.ticks;
    }
  }
}

// The warning from `from` seconds down to `to`, one line per second.
std::vector<std::string> warnings(int from, int to = 1) {
  std::vector<std::string> lines;
  for (int n = from; n >= to; --n) lines.push_back("Transmit time-out in " + std::to_string(n) + " s");
  return lines;
}

std::string joinedLines(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

TEST(Terminal, TheTimeOutEndsATransmissionAsASecondPressWouldAfterACountdownInTheTextLine) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  test::RecordingLines lines;
  HandClock clock;
  test::StatusText status;
  test::TestTerminal terminal(port, lines, {.deviceMessages = status.sink(), .clock = clock.source()});
  terminal.startUp();
  terminal->setTransmitTimeout(30s);
  TerminalState& state = terminal->state();
  terminal->setDisplayMode(kDisplaySpectrum);
  clock.advance(1h);  // time spent receiving does not count
  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Started);

  TickLog log;
  runTicks(*terminal, clock, 199, log);  // 29.85 s on air
  EXPECT_EQ(log.timedOutAt, 0);
  EXPECT_EQ(state.txActive, 1);
  EXPECT_EQ(state.txStopCountdown, -1);
  // A line only when the whole seconds left change, not at every tick.
  EXPECT_EQ(log.texts, warnings(10));

  runTicks(*terminal, clock, 1, log);  // 30 s
  EXPECT_EQ(log.timedOutAt, 200);
  ASSERT_FALSE(log.texts.empty());
  EXPECT_EQ(log.texts.back(), "Transmit time-out: unkeyed after 30 s");
  // The second press's countdown: unkeyed on the fourth tick.
  EXPECT_EQ(state.txStopCountdown, 4);
  EXPECT_EQ(terminal->pressTx(), Terminal::TxPress::AlreadyEnding);
  runTicks(*terminal, clock, 3, log);
  EXPECT_EQ(state.txActive, 1);
  runTicks(*terminal, clock, 1, log);
  EXPECT_EQ(state.txActive, 0);
  EXPECT_EQ(state.rxActive, 1);
  EXPECT_EQ(state.displayMode, kDisplaySpectrum);

  // Nothing more while receiving, however long.
  runTicks(*terminal, clock, 100, log, 1min);
  std::vector<std::string> expected = warnings(10);
  expected.push_back("Transmit time-out: unkeyed after 30 s");
  EXPECT_EQ(log.texts, expected);
  // Where the other status lines go (standard error in the program).
  EXPECT_EQ(status.str(), joinedLines(expected));
}

TEST(Terminal, ATimeOutOfZeroNeverEndsTheTransmission) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  test::RecordingLines lines;
  HandClock clock;
  test::TestTerminal terminal(port, lines, {.clock = clock.source()});
  EXPECT_EQ(terminal->transmitTimeout(), 5min) << "the default before the settings are read";
  StoredChoices choices;
  choices.keyingMethod.txTimeoutMinutes = 0;  // as rig.txt's "timeout 0"
  terminal.startUp(choices);
  EXPECT_EQ(terminal->transmitTimeout(), 0s);
  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
  TickLog log;
  runTicks(*terminal, clock, 200, log, 1min);  // far beyond the longest time-out
  EXPECT_EQ(log.timedOutAt, 0);
  EXPECT_TRUE(log.texts.empty()) << log.texts.front();
  EXPECT_EQ(terminal->state().txActive, 1);
  EXPECT_EQ(terminal->state().txStopCountdown, -1);
}

TEST(Terminal, ATimeOutChangedOnAirCountsFromThePressThatStartedTheOver) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  test::RecordingLines lines;
  HandClock clock;
  test::TestTerminal terminal(port, lines, {.clock = clock.source()});
  terminal.startUp();
  terminal->setTransmitTimeout(30s);
  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
  TickLog log;
  runTicks(*terminal, clock, 180, log);  // 27 s: 3 s left
  ASSERT_EQ(log.texts, warnings(10, 3));
  // Turned off in its warning: the warning goes, the over goes on.
  terminal->setTransmitTimeout(0s);
  runTicks(*terminal, clock, 100, log);
  EXPECT_EQ(log.texts.size(), 9u);
  EXPECT_EQ(log.texts.back(), "");
  EXPECT_EQ(log.timedOutAt, 0);
  // On again, shorter than the time on air already: ended at the next tick.
  terminal->setTransmitTimeout(20s);
  runTicks(*terminal, clock, 1, log);
  EXPECT_EQ(log.timedOutAt, 281);
  EXPECT_EQ(log.texts.back(), "Transmit time-out: unkeyed after 20 s");
}

TEST(Terminal, AnOverEndedBeforeItsTimeOutLeavesTheNextOverItsWholeTime) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  test::RecordingLines lines;
  HandClock clock;
  test::TestTerminal terminal(port, lines, {.clock = clock.source()});
  terminal.startUp();
  terminal->setTransmitTimeout(30s);
  TerminalState& state = terminal->state();

  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
  TickLog first;
  runTicks(*terminal, clock, 190, first);  // 28.5 s, well into the warning
  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Ending);
  runTicks(*terminal, clock, 5, first);
  ASSERT_EQ(state.txActive, 0);
  EXPECT_EQ(first.timedOutAt, 0);
  // No time-out line for an over the operator ended, and the warning goes.
  std::vector<std::string> expected = warnings(10, 2);
  expected.emplace_back();
  EXPECT_EQ(first.texts, expected);

  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
  TickLog second;
  runTicks(*terminal, clock, 199, second);
  EXPECT_EQ(second.timedOutAt, 0) << "timed from the first over's press";
  EXPECT_EQ(second.texts, warnings(10)) << "the warning starts afresh";
  runTicks(*terminal, clock, 1, second);
  EXPECT_EQ(second.timedOutAt, 200);
}

TEST(Terminal, ANewTimeOutAloneLeavesTheKeyingOpen) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  test::RecordingLines lines;
  test::TestTerminal terminal(port, lines);
  StoredChoices choices;
  choices.keyingMethod.txTimeoutMinutes = 10;  // serial lines, not the default time-out
  terminal.startUp(choices);
  const std::vector<std::string> opened = {"open /dev/ttyFAKE0", "clear RTS|DTR"};
  EXPECT_EQ(lines.calls(), opened) << "the start-up opens the port whatever the time-out";
  EXPECT_EQ(terminal->transmitTimeout(), 10min);

  KeyingChoice next = terminal->keyingChoice();
  next.txTimeoutMinutes = 20;
  next.rig.model = 2;  // as Rig Control fills it in: unused by the serial lines
  terminal->setKeyingChoice(next);
  // Reopening would drop the lines of a transmission on air.
  EXPECT_EQ(lines.calls(), opened);
  EXPECT_EQ(terminal->transmitTimeout(), 20min);
  EXPECT_EQ(terminal->keyingChoice(), next) << "what Rig Control and Set Comport save";

  next.method = PttMethod::None;
  terminal->setKeyingChoice(next);
  EXPECT_EQ(lines.calls().back(), "close") << "a new method still changes the keying";
}

// The time-out on the processing thread's real keying path (the simulated
// sound port in real time): keyed by the TX press, unkeyed after the time-out.
void expectTheTimeOutUnkeys(const KeyingChoice& keyingMethod, test::RecordingLines& lines,
                            const std::function<bool()>& keyed, const std::function<bool()>& unkeyed) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"});
  HandClock clock;
  test::StatusText status;
  test::TestTerminal terminal(port, lines, {.deviceMessages = status.sink(), .clock = clock.source()});
  StoredChoices choices{.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0};
  choices.keyingMethod = keyingMethod;
  terminal.startUp(choices);
  terminal->startProcessing();
  ASSERT_EQ(terminal->pressTx(), Terminal::TxPress::Started);
  ASSERT_TRUE(test::waitFor(keyed, 10s)) << "not keyed; " << status.str();

  TickLog log;
  runTicks(*terminal, clock, 1, log, 55s);
  runTicks(*terminal, clock, 1, log, 5s);
  EXPECT_EQ(log.timedOutAt, 2);
  EXPECT_EQ(log.texts, (std::vector<std::string>{"Transmit time-out in 5 s", "Transmit time-out: unkeyed after 60 s"}));
  runTicks(*terminal, clock, 4, log);
  EXPECT_EQ(terminal->state().txActive, 0);
  EXPECT_TRUE(test::waitFor(unkeyed, 10s)) << "still keyed after the time-out";
  EXPECT_TRUE(terminal->stop());
}

TEST(Terminal, TheTimeOutLowersTheSerialLines) {
  test::RecordingLines lines;
  auto called = [&lines](const char* call) {
    const auto calls = lines.calls();
    return std::find(calls.begin(), calls.end(), call) != calls.end();
  };
  auto lastTwo = [&lines](const char* a, const char* b) {
    const auto calls = lines.calls();
    return calls.size() >= 2 && calls[calls.size() - 2] == a && calls.back() == b;
  };
  expectTheTimeOutUnkeys({PttMethod::Serial, {}, 1}, lines, [&] { return lastTwo("set RTS", "set DTR"); },
                         [&] { return lastTwo("clear RTS", "clear DTR") && called("set RTS"); });
}

TEST(Terminal, TheTimeOutUnkeysARealRigByCat) {
  if (!test::RigServer::available()) GTEST_SKIP() << test::RigServer::unavailableReason();
  test::RigServer rig;
  ASSERT_TRUE(rig.running()) << rig.error();
  test::RecordingLines lines;
  constexpr int kNetRigctl = 2;  // Hamlib's model for a rig behind rigctld
  expectTheTimeOutUnkeys({PttMethod::Cat, {kNetRigctl, rig.address(), 0}, 1}, lines,
                         [&] { return rig.pttState() == "1"; }, [&] { return rig.pttState() == "0"; });
  EXPECT_TRUE(lines.calls().empty()) << "the serial lines are not the chosen method";
}

}  // namespace
}  // namespace torva
