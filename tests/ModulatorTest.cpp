#include "dsp/Modulator.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/FrameBuilder.h"
#include "dsp/ModemTables.h"
#include "dsp/Tuning.h"

namespace torva {
namespace {

struct TransmitChain {
  Tuning tuning;
  ModemTables tables;
  BitBuffer bits;
  CallsignChannel callsign;
  FrameBuilder frame{bits, callsign};
  Modulator modulator{tables, frame, tuning};

  TransmitChain() { tables.modemInit(tuning); }
};

TEST(Modulator, AlcLevelsTowardsThreeAndAHalf) {
  struct Case {
    Complex in;
    double magnitude;
  };
  for (const Case& c : {Case{{10.0, 0.0}, 3.5}, Case{{6.0, -8.0}, 3.5}, Case{{0.0, 1.0}, 1.3},
                        Case{{0.6, 0.8}, 1.3}, Case{{0.0, 0.0}, 0.0}}) {
    const Complex out = Modulator::alc(c.in);
    EXPECT_NEAR(std::hypot(out.re, out.im), c.magnitude, 1e-12);
    // The direction is kept.
    EXPECT_NEAR(out.re * c.in.im - out.im * c.in.re, 0.0, 1e-12);
  }
}

TEST(Modulator, UpconvertClipsTheMixedSampleToPlusMinusOne) {
  // With txIncrement 0 (not yet tuned) the mixer passes the real part: a
  // constant baseband value R gives about 0.2 x R at 12 kHz.
  for (double r : {8.5, -6.0}) {  // 12 kHz values near 1.7 and -1.2
    Tuning tuning;
    ModemTables tables;
    BitBuffer bits;
    CallsignChannel callsign;
    FrameBuilder frame{bits, callsign};
    Modulator modulator{tables, frame, tuning};
    Interpolator12to48 reference;
    std::array<int16_t, 20> out{};
    std::array<int16_t, 4> expected{};
    for (int call = 0; call < 8; ++call) {
      modulator.upconvert(out.data(), r, 0.0);
      for (int i = 0; i < 5; ++i) reference.interpolate12to48(expected.data(), call >= 5 ? (r > 0 ? 1.0 : -1.0) : 0.0);
    }
    // Once both histories are full of the clipped value the outputs agree.
    for (int i = 0; i < 4; ++i) EXPECT_EQ(out[16 + i], expected[i]) << r;
  }
}

TEST(Modulator, TransmitPhaseWrapsAtPiInSplitMode) {
  TransmitChain tx;
  tx.tuning.setSplit(true);
  tx.tuning.retune(700.0);
  std::array<int16_t, 20> out{};
  // Steps 0, 0.785, 1.571, 2.356, then 3.141592655 >= 3.14159265 wraps.
  tx.modulator.upconvert(out.data(), 0.0, 0.0);
  EXPECT_NEAR(tx.modulator.txPhase(), 4 * 0.78539816375 - 6.28318531 + 0.78539816375, 1e-12);
}

TEST(Modulator, CarrierPhaseAccumulatesStepAndHalfTurn) {
  TransmitChain tx;
  std::array<uint8_t, 54> ones;
  ones.fill(1);
  tx.frame.buildFrame(ones.data());
  std::array<int16_t, 960> out{};
  tx.modulator.modulateSymbol(out.data(), false);
  // 0 + three quarter turns + half turn = 7.8539816325, wrapped once.
  EXPECT_NEAR(tx.modulator.carrierPhase(0), 1.5707963225, 1e-12);
  EXPECT_NEAR(tx.modulator.carrierPhase(1), 3 * 0.25 * 6.28318531 - 6.28318531, 1e-12);
  EXPECT_EQ(tx.modulator.carrierPhase(7), 0.0);
}

// The overlap-add ring against its closed form: baseband sample n of symbol
// call S is the sum over j = 0..3 of pulse[n + 48j] x B_(S-j)[(n + 48j) mod 32],
// where B_s is the 32-sample carrier sum of symbol s. A reference built from
// that formula and a second modulator's own filter and upconverter must give
// the same 48 kHz samples.
TEST(Modulator, OverlapAddMatchesTheClosedFormSum) {
  for (bool alc : {false, true}) {
    TransmitChain tx;
    TransmitChain ref;
    std::mt19937 rng(11);
    std::vector<std::array<Complex, 32>> periods;
    const auto& pulse = tx.tables.pulseTaps();
    const auto& inc = tx.tables.carrierIncrement();
    for (int frameIndex = 0; frameIndex < 6; ++frameIndex) {
      std::array<uint8_t, 54> codec{};
      for (auto& b : codec) b = rng() & 1;
      tx.frame.buildFrame(codec.data());
      for (int half = 0; half < 2; ++half) {
        std::array<int16_t, 960> out{};
        tx.modulator.modulateSymbol(out.data(), alc);
        std::array<Complex, 32> period{};
        for (int k = 0; k < 15; ++k) {
          const double a = k == 7 ? 21.0 : 15.0;
          for (int n = 0; n < 32; ++n) {
            const double phi = tx.modulator.carrierPhase(k) + n * inc[k];
            period[n] += Complex{a * std::cos(phi), a * std::sin(phi)};
          }
        }
        periods.push_back(period);
        const int s = static_cast<int>(periods.size()) - 1;
        std::array<int16_t, 960> expected{};
        for (int n = 0; n < 48; ++n) {
          Complex x;
          for (int j = 0; j < 4 && s - j >= 0; ++j) {
            x += pulse[n + 48 * j] * periods[s - j][(n + 48 * j) % 32];
          }
          if (alc) x = Modulator::alc(x);
          ref.modulator.basebandFilter(x.re, x.im);
          ref.modulator.upconvert(expected.data() + 20 * n, x.re, x.im);
        }
        for (int i = 0; i < 960; ++i) {
          // One sample unit: the reference sums in another order.
          ASSERT_NEAR(out[i], expected[i], 1) << "symbol " << s << " sample " << i;
        }
      }
    }
  }
}

TEST(Modulator, TwoCallsFillOneBlockAndFlushingEmptiesTheTails) {
  TransmitChain tx;
  std::array<uint8_t, 54> codec{};
  std::array<int16_t, 1920 + 8> block;
  block.fill(12345);
  tx.frame.buildFrame(codec.data());
  tx.modulator.modulateSymbol(block.data(), false);
  tx.modulator.modulateSymbol(block.data() + 960, false);
  for (int i = 1920; i < 1928; ++i) EXPECT_EQ(block[i], 12345);  // nothing beyond
  double energy = 0;
  for (int i = 0; i < 1920; ++i) energy += double(block[i]) * block[i];
  EXPECT_GT(energy, 0.0);
  // After the tails and the filters have run out the output is silent.
  for (int i = 0; i < 5; ++i) tx.modulator.flushSymbol(block.data(), false);
  for (int i = 0; i < 960; ++i) EXPECT_EQ(block[i], 0) << i;
}

}  // namespace
}  // namespace torva
