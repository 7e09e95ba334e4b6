/*
 * Checks the values and array sizes a new TerminalState starts with, the order in which two
 * threads see two of its fields, and the text tuningReadout builds from two frequencies. Each test
 * makes its own data, so none depends on another having run. In the threaded test retunePending
 * works as a one-slot mailbox: the writer waits for 0, stores a frequency and sets 1, and the
 * reader checks the frequency and sets 0.
 */
#include "engine/TerminalState.h"

#include "engine/TuningReadout.h"

#include <gtest/gtest.h>

#include <thread>

namespace torva {
namespace {

TEST(TerminalState, HoldsTheStartValues) {
  TerminalState s;
  struct Int {
    const char* name;
    int32_t value, expected;
  };
  const Int ints[] = {
      {"engineRunning", s.engineRunning, 1},   {"rxActive", s.rxActive, 1},
      {"txActive", s.txActive, 0},             {"txStopCountdown", s.txStopCountdown, -1},
      {"analogMode", s.analogMode, 0},         {"alcEnabled", s.alcEnabled, 0},
      {"splitMode", s.splitMode, 0},           {"sendIdBurst", s.sendIdBurst, 0},
      {"detectIdBurst", s.detectIdBurst, 0},   {"squelchThreshold", s.squelchThreshold, 7},
      {"selectedCarrier", s.selectedCarrier, 7}, {"retunePending", s.retunePending, 0},
      {"squelchOpen", s.squelchOpen, 0},
      {"peakLevel", s.peakLevel, 0},           {"spectrumCount", s.spectrumCount, 0},
      {"txOutputDevice", s.txOutputDevice, 0}, {"voiceOutputDevice", s.voiceOutputDevice, 0},
      {"voiceInputDevice", s.voiceInputDevice, 0}, {"rxInputDevice", s.rxInputDevice, 0},
      {"displayMode", s.displayMode, 9},       {"savedDisplayMode", s.savedDisplayMode, 1},
      {"clickAction", s.clickAction, 0},
  };
  for (const auto& f : ints) EXPECT_EQ(f.value, f.expected) << f.name;
  EXPECT_EQ(s.centreFrequency, 1500.0);
  EXPECT_EQ(s.phaseErrorPower, 0.0);
  EXPECT_EQ(s.keyingPortChoice, '0');

  // The loops below repeat these sizes as literals, so a resized array stops the build here
  // instead of leaving elements unchecked or being indexed past its end.
  static_assert(decltype(s.analysisWindow)::size() == 960);
  static_assert(decltype(s.spectrumBins)::size() == 400);
  static_assert(decltype(s.constellationTraceRe)::size() == 32);
  static_assert(decltype(s.constellationTraceIm)::size() == 32);
  static_assert(decltype(s.carrierPhaseErrors)::size() == 15);
  for (std::size_t i = 0; i < 960; ++i) EXPECT_EQ(s.analysisWindow.load(i), 0.0);
  for (std::size_t i = 0; i < 400; ++i) EXPECT_EQ(s.spectrumBins.load(i), 0.0);
  for (std::size_t i = 0; i < 32; ++i) {
    EXPECT_EQ(s.constellationTraceRe.load(i), 0.0);
    EXPECT_EQ(s.constellationTraceIm.load(i), 0.0);
  }
  for (std::size_t i = 0; i < 15; ++i) EXPECT_EQ(s.carrierPhaseErrors.load(i), 0.0);
}

TEST(TerminalState, FlagSetAfterItsDataIsSeenWithTheData) {
  // The GUI writes centreFrequency, then retunePending; the processing
  // thread that sees the flag must see the frequency. Run under TSan this
  // also proves the record is race-free.
  TerminalState s;
  constexpr int kRounds = 2000;
  std::thread gui([&] {
    for (int i = 1; i <= kRounds; ++i) {
      while (s.retunePending) std::this_thread::yield();
      s.centreFrequency = 1000.0 + i;
      s.retunePending = 1;
    }
  });
  int seen = 0;
  while (seen < kRounds) {
    if (s.retunePending) {
      // Counted before the check because the writer's rounds start at 1: the first hand-off must
      // read 1001.0, the last 3000.0.
      ++seen;
      EXPECT_EQ(s.centreFrequency, 1000.0 + seen);
      // Cleared only after the check, since 0 lets the writer store the next frequency, which
      // would no longer match seen.
      s.retunePending = 0;
    }
  }
  gui.join();
}

TEST(TuningReadout, ShowsHowFarTheSignalFoundLiesFromTheChosenFrequency) {
  struct Case {
    double centre, chosen;
    const char* text;
  };
  // An offset that comes to 0 whole hertz is left out, as for +0.3 and -0.4; an offset of 12.5
  // must read +12, not +13.
  for (const Case& c : {Case{1537.24, 1500.0, "1537.2 Hz, +37 Hz"}, Case{1250.0, 1500.0, "1250.0 Hz, -250 Hz"},
                        Case{1500.3, 1500.0, "1500.3 Hz"}, Case{1499.6, 1500.0, "1499.6 Hz"},
                        Case{1512.5, 1500.0, "1512.5 Hz, +12 Hz"}}) {
    EXPECT_EQ(tuningReadout(c.centre, c.chosen), c.text) << c.centre;
  }
}

}  // namespace
}  // namespace torva
