// The GUI timer's averaging, acquisition score and tuning clicks over a
// real TerminalState, with spectra published the way the processing thread
// publishes them (bins 1..399, then spectrumCount + 1).

#include "display/DisplayAveraging.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "engine/TerminalState.h"

namespace torva {
namespace {

using Bins = std::array<double, kSpectrumBinCount>;

// The fixture's state must be declared before displays: members are constructed in declaration
// order, and displays is built on state. Tests that step through a table with different starting
// conditions make their own pair instead, so that no average carries over from one case to the
// next.
class DisplayAveragingTest : public ::testing::Test {
 protected:
  // Entry 0 of the argument is ignored. The count goes up after the bins are stored, and repeated
  // calls without a tick between them add up.
  void publish(const Bins& bins) {
    for (std::size_t j = 1; j < kSpectrumBinCount; ++j) state.spectrumBins.store(j, bins[j]);
    state.spectrumCount = state.spectrumCount + 1;
  }
  // Gives the carriers a ramp of errors instead of one value, so mixed-up carriers would show:
  // with q = 0.5, carrier 0 gets 0.5 / 15 and carrier 14 gets the full 0.5.
  void publishErrors(double q) {
    for (std::size_t n = 0; n < kCarrierCount; ++n) state.carrierPhaseErrors.store(n, q * (n + 1) / 15.0);
  }
  // Reference score of bin i from the bins two below and two above it. Two bins of 80 give 6400 /
  // 160.1, about 39.98; if either is 0 the score is 0, and the 0.1 keeps silence from dividing 0
  // by 0. The index must lie in 2..397.
  static double score(const Bins& b, int i) { return (b[i - 2] * b[i + 2]) / (b[i - 2] + b[i + 2] + 0.1); }

  TerminalState state;
  DisplayAveraging displays{state};
};

// A smooth hump centred on `centre`, over a floor.
Bins hump(int centre, double height, double floor) {
  Bins b{};
  // Ten bins from the centre the hump has fallen to half its height, since 1 + 0.01 * 100 = 2. It
  // is symmetric, so the score peaks at the centre bin itself.
  for (int j = 1; j < 400; ++j) b[j] = floor + height / (1.0 + 0.01 * (j - centre) * (j - centre));
  return b;
}

TEST_F(DisplayAveragingTest, LeftClickTunesToTheStrongestScore) {
  struct Case {
    const char* name;
    std::function<Bins()> spectrum;
    double expectedHz;
  };
  // Expected frequencies follow 300 + 6.25 * bin: bin 192 gives 1500 Hz, and silence's bin 148
  // gives 1225 Hz.
  const std::vector<Case> cases = {
      {"no signal", [] { return Bins{}; }, 1225.0},
      {"score peaking at bin 192", [] { return hump(192, 400.0, 2.0); }, 1500.0},
      {"score peaking at bin 120", [] { return hump(120, 50.0, 0.0); }, 1050.0},
      // Bins 190 and 194 give a score at 192 only.
      {"a pair 25 Hz apart", [] { Bins b{}; b[190] = 80.0; b[194] = 80.0; return b; }, 1500.0},
      // Equal scores at 150 and 250: the lower bin wins.
      {"tie", [] { Bins b{}; b[148] = b[152] = b[248] = b[252] = 30.0; return b; }, 1237.5},
      // Bins 97 and 101 score bin 99 and bins 298 and 302 score bin 300,
      // both outside the search: silence's 148 stays.
      {"just outside the search", [] { Bins b{}; b[97] = b[101] = b[298] = b[302] = 500.0; return b; }, 1225.0},
      // A lone line scores nothing: it needs strength on both sides.
      {"a single tone", [] { Bins b{}; b[200] = 1000.0; return b; }, 1225.0},
  };
  for (const Case& c : cases) {
    TerminalState fresh;
    DisplayAveraging d(fresh);
    // Starts away from all the expected results, so even the silent case has to move the tuning to
    // pass.
    fresh.centreFrequency = 1800.0;
    for (std::size_t j = 1; j < kSpectrumBinCount; ++j) fresh.spectrumBins.store(j, c.spectrum()[j]);
    // A count of 2 stands for two spectra since the last tick; one tick must use up both and leave
    // 0.
    fresh.spectrumCount = 2;
    d.requestAcquisition();
    EXPECT_EQ(fresh.clickAction.load(), 1) << c.name;
    d.updateDisplays();
    EXPECT_EQ(fresh.centreFrequency.load(), c.expectedHz) << c.name;
    EXPECT_EQ(fresh.retunePending.load(), 1) << c.name;
    EXPECT_EQ(fresh.clickAction.load(), 0) << c.name;
    EXPECT_EQ(fresh.spectrumCount.load(), 0) << c.name;
  }
}

TEST_F(DisplayAveragingTest, RightClickTunesToTheClickedBinAtOnce) {
  struct Case {
    uint16_t x;
    double expectedHz;
  };
  // The clicked column is held to 100..300 before it becomes a frequency: 50 counts as 100, or 925
  // Hz, and 350 as 300, or 2175 Hz. 101 and 299 check that the columns just inside are left as
  // they are, and 65535 is the largest value x can hold.
  for (const Case& c : {Case{0, 925.0}, Case{50, 925.0}, Case{100, 925.0}, Case{101, 931.25}, Case{200, 1550.0},
                        Case{299, 2168.75}, Case{300, 2175.0}, Case{350, 2175.0}, Case{65535, 2175.0}}) {
    // The state is shared by all the cases, and the tick of the case before left this at 1.
    state.retunePending = 0;
    displays.tuneToBin(c.x);
    EXPECT_EQ(state.centreFrequency.load(), c.expectedHz) << c.x;
    EXPECT_EQ(state.clickAction.load(), 2) << c.x;
    EXPECT_EQ(state.retunePending.load(), 0) << c.x << ": the retune waits for the tick";
    // The click needs a new spectrum to take effect. An empty one also shows that the tick keeps
    // the clicked frequency: a search by score would end at 1225 Hz.
    publish(Bins{});
    displays.updateDisplays();
    EXPECT_EQ(state.retunePending.load(), 1) << c.x;
    EXPECT_EQ(state.clickAction.load(), 0) << c.x;
    EXPECT_EQ(state.centreFrequency.load(), c.expectedHz) << c.x;
  }
}

TEST_F(DisplayAveragingTest, ClicksWithoutANewSpectrumDuringReceiveAreDropped) {
  struct Case {
    const char* name;
    int32_t rxActive;
    int32_t spectrumCount;
    bool rightClick;
    bool takesEffect;
  };
  for (const Case& c : {
           Case{"left, receiving, new spectrum", 1, 1, false, true},
           Case{"right, receiving, new spectra", 1, 3, true, true},
           Case{"left, transmitting", 0, 1, false, false},
           Case{"right, transmitting", 0, 1, true, false},
           Case{"left, no new spectrum", 1, 0, false, false},
           Case{"right, no new spectrum", 1, 0, true, false},
       }) {
    TerminalState s;
    DisplayAveraging d(s);
    const Bins bins = hump(192, 400.0, 1.0);
    for (std::size_t j = 1; j < kSpectrumBinCount; ++j) s.spectrumBins.store(j, bins[j]);
    s.rxActive = c.rxActive;
    s.spectrumCount = c.spectrumCount;
    s.centreFrequency = 1800.0;
    if (c.rightClick) {
      d.tuneToBin(280);  // 2050 Hz
    } else {
      d.requestAcquisition();
    }
    d.updateDisplays();
    // A dropped click is cleared too, so it can't fire on a later tick when a spectrum does
    // arrive.
    EXPECT_EQ(s.clickAction.load(), 0) << c.name;
    EXPECT_EQ(s.retunePending.load(), c.takesEffect ? 1 : 0) << c.name;
    // A right click's frequency stays even when its retune is dropped.
    const double expectedHz = c.rightClick ? 2050.0 : (c.takesEffect ? 1500.0 : 1800.0);
    EXPECT_EQ(s.centreFrequency.load(), expectedHz) << c.name;
    // The score moves only with a new spectrum during receive, which is
    // then counted as used.
    EXPECT_EQ(d.acquisitionMetric()[192] > 0.0, c.takesEffect) << c.name;
    EXPECT_EQ(s.spectrumCount.load(), c.takesEffect ? 0 : c.spectrumCount) << c.name;
  }
}

TEST_F(DisplayAveragingTest, ASecondClickBeforeTheTickReplacesTheFirst) {
  publish(hump(192, 400.0, 1.0));
  displays.requestAcquisition();
  displays.tuneToBin(250);  // 1862.5 Hz
  displays.updateDisplays();
  EXPECT_EQ(state.centreFrequency.load(), 1862.5);
  EXPECT_EQ(state.retunePending.load(), 1);

  // The first tick used up its spectrum, so the second pair of clicks needs another one to take
  // effect.
  publish(hump(192, 400.0, 1.0));
  displays.tuneToBin(250);
  displays.requestAcquisition();
  displays.updateDisplays();
  EXPECT_EQ(state.centreFrequency.load(), 1500.0);
}

TEST_F(DisplayAveragingTest, ScoreIsTheWeightedUpdateAndSettlesAtThreeTimesM) {
  const Bins bins = hump(180, 300.0, 5.0);
  publish(bins);
  displays.updateDisplays();
  for (int i = 0; i < 400; ++i) {
    if (i < 100 || i > 299) {
      EXPECT_EQ(displays.acquisitionMetric()[i], 0.0) << i;
    } else {
      // Written with the same operations and the old score of 0 spelled out, because the
      // comparison is exact and a simplified 0.6 * score could round differently. Calling score()
      // in this branch alone also keeps its index in range.
      EXPECT_EQ(displays.acquisitionMetric()[i], (4 * 0.0 + 3 * score(bins, i)) * 0.2) << i;
    }
  }
  // Each tick needs its own spectrum, or the score would stand still. The update m = 0.8 * m + 0.6
  // * score comes to rest at m = 3 * score.
  for (int tick = 0; tick < 300; ++tick) {
    publish(bins);
    displays.updateDisplays();
  }
  for (int i = 100; i <= 299; ++i) {
    // 0.8^300 of the start is long gone; what is left is rounding.
    EXPECT_NEAR(displays.acquisitionMetric()[i], 3 * score(bins, i), 1e-12 * score(bins, i)) << i;
  }
}

TEST_F(DisplayAveragingTest, AveragingFollowsTheDisplayMode) {
  const Bins first = hump(150, 200.0, 3.0);
  const Bins second = hump(250, 100.0, 7.0);
  struct Case {
    int32_t mode;
    // Expected displaySpectrum from the one before (first), the new bins
    // (second) and the score.
    std::function<double(double before, double bins, double metric)> expected;
    bool movesTrace;
  };
  const std::vector<Case> cases = {
      {kDisplayScope, [](double before, double, double) { return before; }, false},
      {kDisplaySpectrum, [](double before, double bins, double) { return (9 * before + bins) * 0.1; }, false},
      {kDisplayAcquisition, [](double, double, double metric) { return metric; }, false},
      {kDisplayConstellation, [](double before, double, double) { return before; }, false},
      {kDisplayPhaseError, [](double before, double, double) { return before; }, true},
      {kDisplayWaterfall, [](double, double bins, double) { return bins; }, false},
      {kDisplayScrollingWaterfall, [](double, double bins, double) { return bins; }, false},
      {7, [](double before, double, double) { return before; }, false},
  };
  for (const Case& c : cases) {
    TerminalState s;
    DisplayAveraging d(s);
    // Start from displaySpectrum = first, through a waterfall tick.
    for (std::size_t j = 1; j < kSpectrumBinCount; ++j) s.spectrumBins.store(j, first[j]);
    // The waterfall mode copies the bins straight into displaySpectrum, which gives a known start
    // that isn't zero. spectrumCount is still 0 here, so this tick leaves the score alone.
    s.displayMode = kDisplayWaterfall;
    d.updateDisplays();
    ASSERT_EQ(d.displaySpectrum()[150], first[150]);

    for (std::size_t j = 1; j < kSpectrumBinCount; ++j) s.spectrumBins.store(j, second[j]);
    s.spectrumCount = 1;
    // The errors run from -0.05 to 0.09, so the trace is checked for both signs.
    for (std::size_t n = 0; n < kCarrierCount; ++n) s.carrierPhaseErrors.store(n, 0.01 * n - 0.05);
    s.displayMode = c.mode;
    d.updateDisplays();
    for (std::size_t i = 0; i < kSpectrumBinCount; ++i) {
      // The score is read after the tick: the acquisition display must show the value updated in
      // that same tick, not the one before.
      ASSERT_EQ(d.displaySpectrum()[i], c.expected(first[i], second[i], d.acquisitionMetric()[i]))
          << "mode " << c.mode << " bin " << i;
    }
    for (std::size_t n = 0; n < kCarrierCount; ++n) {
      // First step from a trace of 0: carrier 0 with an error of -0.05 moves to 400 * -0.05 * 0.1
      // = -2.
      const double expected = c.movesTrace ? (9 * 0.0 + 400 * (0.01 * n - 0.05)) * 0.1 : 0.0;
      ASSERT_EQ(d.phaseErrorTrace()[n], expected) << "mode " << c.mode << " carrier " << n;
    }
  }
}

TEST_F(DisplayAveragingTest, SpectrumDisplayLagsOnTicksWithoutANewSpectrum) {
  Bins bins{};
  bins[192] = 100.0;
  publish(bins);
  state.displayMode = kDisplaySpectrum;
  double expected = 0.0;
  for (int tick = 0; tick < 5; ++tick) {
    displays.updateDisplays();  // only the first tick has a new spectrum
    // The average keeps closing in on the bins last stored: 10, 19, 27.1, 34.39, 40.951.
    expected = (9 * expected + 100.0) * 0.1;
    EXPECT_EQ(displays.displaySpectrum()[192], expected) << tick;
    // Entry 0 is never published, so the spectrum starts on the baseline.
    EXPECT_EQ(displays.displaySpectrum()[0], 0.0);
  }
  EXPECT_EQ(state.spectrumCount.load(), 0);
}

TEST_F(DisplayAveragingTest, PhaseErrorBarsSettleAt400PixelsPerQuarterTurn) {
  state.displayMode = kDisplayPhaseError;
  publishErrors(0.5);
  // No spectrum is published here, as the bars move on each tick regardless. Their fixed point is
  // t = 0.9 * t + 40 * error, so t = 400 * error.
  for (int tick = 0; tick < 400; ++tick) displays.updateDisplays();
  for (std::size_t n = 0; n < kCarrierCount; ++n) {
    // 0.9^400 of the start is gone; the rest is rounding of the recursion.
    EXPECT_NEAR(displays.phaseErrorTrace()[n], 400 * 0.5 * (n + 1) / 15.0, 1e-9) << n;
  }
  EXPECT_NEAR(displays.phaseErrorTrace()[14], 200.0, 1e-9);
}

TEST_F(DisplayAveragingTest, ScoreAndBarsSurviveModeChangesAndTransmissions) {
  state.displayMode = kDisplayPhaseError;
  publishErrors(0.3);
  publish(hump(192, 400.0, 1.0));
  displays.updateDisplays();
  const auto trace = displays.phaseErrorTrace();
  const auto metric = displays.acquisitionMetric();

  // A transmission: scope display, no scoring.
  state.rxActive = 0;
  state.displayMode = kDisplayScope;
  // This silent spectrum stays uncounted while transmitting. If a tick did score it, the metric
  // would shrink by a fifth and the comparison below would fail.
  publish(Bins{});
  for (int tick = 0; tick < 10; ++tick) displays.updateDisplays();
  EXPECT_EQ(displays.phaseErrorTrace(), trace);
  EXPECT_EQ(displays.acquisitionMetric(), metric);

  // Back to receive, straight into the acquisition display: the score as
  // kept so far, 0 outside 100..299.
  state.rxActive = 1;
  // Discards the spectrum left over from the transmission. Otherwise the first receive tick would
  // score its empty bins and multiply the kept metric by 0.8 before showing it.
  state.spectrumCount = 0;
  state.displayMode = kDisplayAcquisition;
  displays.updateDisplays();
  EXPECT_EQ(displays.displaySpectrum(), metric);
  EXPECT_EQ(displays.displaySpectrum()[99], 0.0);
  EXPECT_EQ(displays.displaySpectrum()[300], 0.0);
  EXPECT_GT(displays.displaySpectrum()[192], 0.0);
}

}  // namespace
}  // namespace torva
