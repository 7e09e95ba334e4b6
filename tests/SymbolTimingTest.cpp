#include "dsp/SymbolTiming.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/Tuning.h"
#include "engine/TerminalState.h"

namespace torva {
namespace {

TEST(SymbolTiming, DecisionBoundaries) {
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

TEST(SymbolTiming, TimingEstimate) {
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
  TerminalState state;
  Tuning tuning{state};
  BitBuffer bits;
  CallsignChannel callsign;
  std::array<uint8_t, 56> rxCodecBits{};
  SymbolTiming timing{state, tuning, bits, callsign, rxCodecBits};
};

TEST(SymbolTiming, DigitalSilenceCompletesNoFrame) {
  TimingChain c;
  const CarrierSet silence{};
  for (int i = 0; i < 400; ++i) c.timing.symbolTiming(silence);
  EXPECT_EQ(c.state.frameReady, 0);
  EXPECT_EQ(c.state.timingMarker, -200.0);
  for (int d : c.timing.carrierDecisions()) EXPECT_EQ(d, 0);
}

// Carrier sets of a clean symbol stream: every carrier's value turns by
// step[k] quarter turns from one symbol to the next, the energy peaks at
// the second evaluation of each symbol.
TEST(SymbolTiming, EachFrameCountsOnceAtItsSecondSymbol) {
  TimingChain c;
  c.state.selectedCarrier = 14;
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
      const int before = c.state.frameReady;
      c.timing.symbolTiming(s);
      increments += c.state.frameReady - before;
    }
    // Once the timing vector has built up (a few symbols; before that the
    // first decisions are made against the zero start angles), each second
    // symbol completes exactly one frame and no first symbol does.
    if (symbol >= 10) {
      EXPECT_EQ(increments, second ? 1 : 0) << symbol;
    }
  }
  // The trace holds 8 x the interpolated value of the selected carrier.
  const Complex v = c.timing.symbolValues()[14];
  bool found = false;
  for (int i = 0; i < 32; ++i) {
    found |= c.state.constellationTraceRe.load(i) == 8 * v.re &&
             c.state.constellationTraceIm.load(i) == 8 * v.im;
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace torva
