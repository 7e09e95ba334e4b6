// The terminal object without its window: the transmit countdown as the
// timer runs it, and status lines of every audio part reaching the text
// line.

#include "engine/Terminal.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "DeviceTestSupport.h"
#include "TestTerminal.h"
#include "audio/SimulatedPort.h"

namespace torva {
namespace {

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

}  // namespace
}  // namespace torva
