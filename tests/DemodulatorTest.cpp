#include "dsp/Demodulator.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/ModemTables.h"
#include "dsp/StandardReceiver.h"
#include "dsp/Tuning.h"

namespace torva {
namespace {

// The front end on a fixed tuning: the standard receiver's frequency
// tracker is a Tuning of its own, so its corrections do not retune the
// front end.
struct ReceiveChain {
  Tuning tuning;
  Tuning trackerTuning;
  ModemTables tables;
  BitBuffer bits;
  CallsignChannel callsign;
  StandardReceiver receiver{trackerTuning, bits, callsign};
  Demodulator demodulator{tables, tuning};
  long sample = 0;  // absolute 12 kHz sample count

  ReceiveChain() { tables.modemInit(tuning); }

  // Feeds n samples of a sine at frequencyHz; returns the carrier sets seen.
  std::vector<CarrierSet> tone(double frequencyHz, double amplitude, int n) {
    std::vector<CarrierSet> sets;
    for (int i = 0; i < n; ++i, ++sample) {
      const long before = demodulator.evaluations();
      demodulator.demodulateSample(amplitude * std::sin(2 * std::numbers::pi * frequencyHz * sample / 12000.0),
                                   receiver);
      if (demodulator.evaluations() != before) sets.push_back(demodulator.carrierValues());
    }
    return sets;
  }
};

double angleOf(const Complex& z) { return std::atan2(z.im, z.re); }
double magnitudeOf(const Complex& z) { return std::hypot(z.re, z.im); }

TEST(Demodulator, EightCarrierSetsPerBlockWhereverTheBlockStarts) {
  ReceiveChain rx;
  EXPECT_EQ(rx.tone(1500, 1000, 59).size(), 0u);
  EXPECT_EQ(rx.tone(1500, 1000, 1).size(), 1u);  // the 60th sample
  for (int offset : {0, 7, 59, 133}) {
    rx.tone(1500, 1000, offset);
    for (int block = 0; block < 5; ++block) {
      EXPECT_EQ(rx.tone(1500, 1000, 240).size(), 4u);
      EXPECT_EQ(rx.tone(1500, 1000, 240).size(), 4u);
    }
  }
}

TEST(Demodulator, SilenceEmptiesTheRing) {
  ReceiveChain rx;
  rx.tone(1425, 5000, 3000);
  auto sets = rx.tone(0, 0, 1440 + 30 + 60);  // ring, mixer history, one evaluation
  for (const Complex& v : sets.back()) {
    EXPECT_EQ(v.re, 0.0);
    EXPECT_EQ(v.im, 0.0);
  }
}

TEST(Demodulator, SteadyToneOnACarrierGivesAConstantValue) {
  for (int k : {0, 3, 7, 10, 14}) {
    for (double centre : {800.0, 1500.0, 2200.0}) {
      ReceiveChain rx;
      rx.tuning.retune(centre);
      const double f = centre + (k - 7) * 75.0;
      rx.tone(f, 3000, 2400);  // fill the ring
      auto sets = rx.tone(f, 3000, 600);
      const Complex first = sets.front()[k];
      for (const CarrierSet& s : sets) {
        // The mixer's sum-frequency image is only attenuated, not removed,
        // by the lowpass and aliases into the baseband: up to 0.1 % of the
        // tone at the band edges (a 275 Hz or 2425 Hz tone), far less in the
        // middle. 2e-3 allows that and catches a wrong phase reference.
        EXPECT_NEAR(magnitudeOf(s[k]), magnitudeOf(first), 2e-3 * magnitudeOf(first)) << k << " at " << centre;
        EXPECT_NEAR(std::remainder(angleOf(s[k]) - angleOf(first), 2 * std::numbers::pi), 0.0, 2e-3);
        for (int other = 0; other < 15; ++other) {
          if (other == k) continue;
          EXPECT_LT(magnitudeOf(s[other]), 0.01 * magnitudeOf(s[k])) << k << " " << other;
        }
      }
    }
  }
}

TEST(Demodulator, ToneAboveACarrierTurnsItClockwise) {
  for (double d : {2.0, 5.0, -3.0}) {
    ReceiveChain rx;
    const int k = 9;
    const double f = 1500 + (k - 7) * 75.0 + d;
    rx.tone(f, 3000, 2400);
    auto sets = rx.tone(f, 3000, 1200);
    for (std::size_t i = 1; i < sets.size(); ++i) {
      const double turn = std::remainder(angleOf(sets[i][k]) - angleOf(sets[i - 1][k]), 2 * std::numbers::pi);
      EXPECT_NEAR(turn, -2 * std::numbers::pi * d * 0.005, 1e-4) << d;
    }
  }
}

}  // namespace
}  // namespace torva
