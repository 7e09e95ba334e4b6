#include "dsp/Tuning.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>


namespace torva {
namespace {

TEST(RoundHalfAway, RoundsHalvesAwayFromZero) {
  struct Case {
    double x;
    int expected;
  };
  const Case cases[] = {
      {2.5, 3},   {-2.5, -3}, {-0.4, 0},  {0.4, 0},    {0.5, 1},
      {3.5, 4},   {-0.5, -1}, {1.49, 1},  {2.4999, 2}, {0.0, 0},
      {1e300, std::numeric_limits<int>::max()},
      {-1e300, std::numeric_limits<int>::min()},
      {std::nan(""), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(roundHalfAway(c.x), c.expected) << c.x;
}

class TuningTest : public ::testing::Test {
 protected:
  void symbol(double q) {
    for (int k = 0; k < 15; ++k) tuning.trackPhaseError(q, k);
  }
  Tuning tuning;
};

TEST_F(TuningTest, RetuneSetsBothIncrementsUnlessSplit) {
  struct Case {
    int split;
    double frequency;
    double rx, tx;
  };
  const Case cases[] = {
      {0, 1500.0, 0.78539816375, 0.78539816375},
      {0, 800.0, 800.0 / 12000 * 6.28318531, 800.0 / 12000 * 6.28318531},
      {1, 1500.0, 0.78539816375, 0.78539816375},
      {1, 2200.0, 2200.0 / 12000 * 6.28318531, 0.78539816375},
  };
  for (const auto& c : cases) {
    tuning.setSplit(c.split != 0);
    tuning.retune(c.frequency);
    EXPECT_DOUBLE_EQ(tuning.rxIncrement(), c.rx);
    EXPECT_DOUBLE_EQ(tuning.txIncrement(), c.tx);
  }
}

TEST_F(TuningTest, BurstFrequencyFollowsSplit) {
  EXPECT_EQ(tuning.centreFrequency(), 1500.0);  // the start value
  tuning.setCentreFrequency(900.0);
  EXPECT_EQ(tuning.burstFrequency(), 900.0);
  tuning.setSplit(true);
  EXPECT_EQ(tuning.burstFrequency(), 1500.0);
}

TEST_F(TuningTest, TheTrackersOwnRetunesKeepTheSplit) {
  // In split mode the tracker's own corrections leave the transmitter at
  // 1500 Hz.
  tuning.setCentreFrequency(2000.0);
  tuning.setSplit(true);
  tuning.retune(2000.0);
  symbol(0.1);
  EXPECT_NEAR(tuning.centreFrequency(), 2000.015, 1e-9);
  EXPECT_DOUBLE_EQ(tuning.rxIncrement(), tuning.centreFrequency() / 12000 * 6.28318531);
  EXPECT_DOUBLE_EQ(tuning.txIncrement(), Tuning::kSplitTxIncrement);
}

TEST_F(TuningTest, PhaseErrorIsTheDistanceToTheNearestQuarterTurn) {
  struct Case {
    double q, err;
  };
  for (const Case& c : {Case{2.5, -0.5}, Case{2.4999, 0.4999}, Case{3.9, -0.1}, Case{0.0, 0.0},
                        Case{1.25, 0.25}}) {
    tuning.trackPhaseError(c.q, 3);
    EXPECT_NEAR(tuning.carrierPhaseErrors()[3], c.err, 1e-12) << c.q;
  }
}

TEST_F(TuningTest, CorrectsTheFrequencyOncePerSymbol) {
  // Every carrier 0.1 quarter turn ahead: errorSum 1.5, +0.015 Hz.
  symbol(0.1);
  EXPECT_NEAR(tuning.centreFrequency(), 1500.015, 1e-9);
  EXPECT_DOUBLE_EQ(tuning.rxIncrement(), tuning.centreFrequency() / 12000 * 6.28318531);
  EXPECT_NEAR(tuning.phaseErrorPower(), 15 * 0.01, 1e-12);
  EXPECT_EQ(tuning.errorSum(), 0.0);

  // On whole quarter turns: frequency unchanged, power decays by exactly 0.9.
  const double before = tuning.centreFrequency();
  const double power = tuning.phaseErrorPower();
  symbol(2.0);
  EXPECT_EQ(tuning.centreFrequency(), before);
  EXPECT_EQ(tuning.phaseErrorPower(), 0.9 * power);
}

TEST_F(TuningTest, ADecidedStepOfItsOwnSetsTheQualityAndTheFrequencyFollowsThePlainOne) {
  // Plain steps 0.1 ahead, decided ones 0.3 behind: the frequency moves as
  // for 0.1, the power and the display are those of -0.3.
  for (int k = 0; k < 15; ++k) tuning.trackPhaseError(0.1, 3.7, k);
  EXPECT_NEAR(tuning.centreFrequency(), 1500.015, 1e-9);
  EXPECT_NEAR(tuning.phaseErrorPower(), 15 * 0.09, 1e-12);
  EXPECT_NEAR(tuning.carrierPhaseErrors()[14], -0.3, 1e-12);
  // A decided step that is not a number spoils no sum: the symbol is forgotten.
  const double before = tuning.centreFrequency();
  for (int k = 0; k < 15; ++k) tuning.trackPhaseError(0.1, k == 4 ? std::nan("") : 0.0, k);
  EXPECT_EQ(tuning.centreFrequency(), before);
  EXPECT_EQ(tuning.phaseErrorPower(), 0.0);
  symbol(0.0);
  EXPECT_EQ(tuning.phaseErrorPower(), 0.0);
}

TEST_F(TuningTest, NumericFaultClearsTheSumsWithoutTouchingTheFrequency) {
  symbol(0.2);
  const double before = tuning.centreFrequency();
  tuning.trackPhaseError(std::nan(""), 0);
  for (int k = 1; k < 15; ++k) tuning.trackPhaseError(0.2, k);
  EXPECT_EQ(tuning.centreFrequency(), before);
  EXPECT_EQ(tuning.phaseErrorPower(), 0.0);
  EXPECT_EQ(tuning.errorPower(), 0.0);
  symbol(0.0);  // and it carries on normally afterwards
  EXPECT_EQ(tuning.phaseErrorPower(), 0.0);
}

TEST_F(TuningTest, OffsetDecaysGeometricallyBy0988PerSymbol) {
  // A signal at 1500 + offset turns every carrier by 0.08 x offset quarter
  // turns per symbol relative to the tuning.
  for (double offset : {3.0, -3.0, 5.5}) {
    Tuning t;
    const double signal = 1500.0 + offset;
    for (int n = 1; n <= 200; ++n) {
      double err = 0.08 * (signal - t.centreFrequency());
      double q = err >= 0 ? err : 4.0 + err;
      for (int k = 0; k < 15; ++k) t.trackPhaseError(q, k);
      EXPECT_NEAR(signal - t.centreFrequency(), offset * std::pow(0.988, n), 1e-9) << n;
    }
  }
}

TEST_F(TuningTest, NoiseSettlesNearTwelveAndAHalf) {
  std::mt19937 rng(1);
  std::uniform_real_distribution<double> q(0.0, 4.0);
  double sum = 0.0;
  const int symbols = 20000;
  for (int n = 0; n < symbols + 100; ++n) {
    for (int k = 0; k < 15; ++k) tuning.trackPhaseError(q(rng), k);
    if (n >= 100) sum += tuning.phaseErrorPower();
  }
  // Steady value 10 x 15 / 12 = 12.5; the mean of 20000 correlated values
  // lies well within 0.2 of it.
  EXPECT_NEAR(sum / symbols, 12.5, 0.2);
}

}  // namespace
}  // namespace torva
