#include "dsp/StandardReceiver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/Tuning.h"

namespace torva {
namespace {

TEST(StandardReceiver, DecisionBoundaries) {
  struct Case {
    double q;
    int dibit, pilot;
  };
  const Case cases[] = {
      {0.0, 0, 0},  {0.4999, 0, 0}, {0.5, 1, 0},    {0.9999, 1, 0}, {1.0, 1, 1},
      {1.4999, 1, 1}, {1.5, 2, 1},  {2.4999, 2, 1}, {2.5, 3, 1},    {2.9999, 3, 1},
      {3.0, 3, 0},  {3.4999, 3, 0}, {3.5, 0, 0},    {3.9999, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decideDibit(c.q), c.dibit) << c.q;
    EXPECT_EQ(decidePilot(c.q), c.pilot) << c.q;
  }
}

TEST(StandardReceiver, TimingEstimate) {
  struct Case {
    double tr, ti, energy, e;
  };
  const Case cases[] = {
      {0.0, 0.0, 0.0, 0.0},    // silence since start
      {0.0, 1.0, 10.0, 3.0},   // Tr = 0, Ti > 0: the fourth evaluation
      {1.0, 0.0, 10.0, 2.0},
      {0.0, -1.0, 10.0, 1.0},
      {-1.0, 1e-12, 10.0, 4.0},
      {0.19, 0.0, 10.0, 0.0},  // below 2 % of the energy
      {0.2, 0.0, 10.0, 0.0},   // not strictly above 2 %
      {0.21, 0.0, 10.0, 2.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(timingEstimate(c.tr, c.ti, c.energy), c.e, 1e-8) << c.tr << " " << c.ti;
  }
}

struct TimingChain {
  Tuning tuning;
  BitBuffer bits;
  CallsignChannel callsign;
  StandardReceiver timing{tuning, bits, callsign};
};

TEST(StandardReceiver, DigitalSilenceCompletesNoFrame) {
  TimingChain c;
  const CarrierSet silence{};
  int frames = 0;
  int symbols = 0;
  for (int i = 0; i < 400; ++i) {
    const SymbolEvent e = c.timing.symbolTiming(silence);
    frames += e.frame ? 1 : 0;
    symbols += e.symbol ? 1 : 0;
  }
  EXPECT_EQ(frames, 0);
  EXPECT_EQ(symbols, 100);  // estimate 0: phase 0 of every four sets
  EXPECT_EQ(c.timing.timingMarker(), -200.0);
  for (int d : c.timing.carrierDecisions()) EXPECT_EQ(d, 0);
}

// Carrier sets of a clean symbol stream: every carrier's value turns by
// step[k] quarter turns from one symbol to the next, the energy peaks at
// the second evaluation of each symbol.
TEST(StandardReceiver, EachFrameCountsOnceAtItsSecondSymbol) {
  TimingChain c;
  std::array<double, 15> phase{};  // transmitted phase, radians
  const double envelope[4] = {0.6, 1.0, 0.6, 0.3};
  for (int symbol = 0; symbol < 200; ++symbol) {
    int increments = 0;
    const bool second = symbol % 2 == 1;
    for (int k = 0; k < 15; ++k) {
      const int step = k == 7 ? (second ? 2 : 0) : (k + symbol) % 4;
      // The decision measures angles from the imaginary axis (the mirrored
      // baseband), so a positive step is a clockwise turn here.
      phase[k] -= step * std::numbers::pi / 2;
    }
    for (int p = 0; p < 4; ++p) {
      CarrierSet s;
      for (int k = 0; k < 15; ++k) {
        s[k] = {1000 * envelope[p] * std::cos(phase[k]), 1000 * envelope[p] * std::sin(phase[k])};
      }
      const SymbolEvent e = c.timing.symbolTiming(s);
      EXPECT_TRUE(e.symbol || !e.frame);  // a frame only with a decided symbol
      increments += e.frame ? 1 : 0;
    }
    // Once the timing vector has built up (a few symbols; before that the
    // first decisions are made against the zero start angles), each second
    // symbol completes exactly one frame and no first symbol does.
    if (symbol >= 10) {
      EXPECT_EQ(increments, second ? 1 : 0) << symbol;
    }
  }
}

}  // namespace
}  // namespace torva
