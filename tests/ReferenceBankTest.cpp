// The phase references: which kind foretells a channel best, that their
// decided steps are the sent ones on a clean input, and how the choice
// remembers and forgets.

#include "dsp/ReferenceBank.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>
#include <random>

namespace torva {
namespace {

constexpr double kQuarter = std::numbers::pi / 2;

// A carrier value as the front end gives it: its angle is measured from the
// imaginary axis, and a step of d quarter turns adds d x 90 degrees to it.
Complex carrierAt(double amplitude, double angle) { return {amplitude * std::sin(angle), amplitude * std::cos(angle)}; }

enum class Expect { Averaging, Trend };

// All 14 data carriers of a seeded random symbol stream on a channel that
// turns every carrier by `turn` per symbol, with Gaussian noise of `noise`
// per component on values of size 1.
class Stream {
 public:
  Stream(double turn, double noise, unsigned seed) : turn_(turn), noise_(0.0, noise), rng_(seed) {
    for (double& a : angle_) a = std::uniform_real_distribution<double>(-3.0, 3.0)(rng_);
  }
  void setChannel(double turn, double noise) {
    turn_ = turn;
    noise_ = std::normal_distribution<double>(0.0, noise);
  }
  // One symbol through the bank; returns how many steps were decided wrong.
  int symbol(ReferenceBank& bank) {
    int wrong = 0;
    double heard = 0.0;
    for (int k = 0; k < kCarrierCount; ++k) {
      if (k == kPilotCarrier) continue;
      const auto ks = static_cast<std::size_t>(k);
      const int d = static_cast<int>(rng_() % 4);
      angle_[ks] += d * kQuarter + turn_;
      Complex v = carrierAt(1.0, angle_[ks]);
      v.re += noise_(rng_);
      v.im += noise_(rng_);
      wrong += bank.decide(k, v, previous_[ks]).dibit != d ? 1 : 0;
      previous_[ks] = v;
      heard += v.re * v.re + v.im * v.im;
    }
    bank.choose(heard);
    return wrong;
  }

 private:
  double turn_;
  std::normal_distribution<double> noise_;
  std::mt19937 rng_;
  std::array<double, kCarrierCount> angle_{};
  CarrierSet previous_{};
};

bool isTrend(std::size_t reference) { return ReferenceBank::kind(reference).trend != 0; }

TEST(ReferenceBank, TheKindThatForetellsTheChannelBestDecides) {
  struct Case {
    const char* channel;
    double turn;   // [radians per symbol]
    double noise;  // per component, values of size 1
    Expect best;
  };
  const Case cases[] = {
      {"steady, noisy", 0.0, 0.15, Expect::Averaging},
      {"steady, clean", 0.0, 0.02, Expect::Averaging},
      {"turning slowly, noisy", 0.02, 0.15, Expect::Averaging},
      {"turning fast, clean", 0.4, 0.01, Expect::Trend},
      {"turning fast the other way", -0.4, 0.01, Expect::Trend},
  };
  for (const Case& c : cases) {
    ReferenceBank bank;
    Stream stream(c.turn, c.noise, 7);
    for (int n = 0; n < 300; ++n) stream.symbol(bank);
    const ReferenceBank::Kind kind = ReferenceBank::kind(bank.chosen());
    if (c.best == Expect::Averaging) {
      EXPECT_FALSE(isTrend(bank.chosen())) << c.channel;
      // Not the plain last value: averaging beats it on a steady channel.
      EXPECT_GT(kind.memory, 0.0) << c.channel;
      EXPECT_LT(bank.referenceNoise(), 1.0) << c.channel;
    } else {
      EXPECT_TRUE(isTrend(bank.chosen())) << c.channel;
      EXPECT_GT(bank.referenceNoise(), 1.0) << c.channel;
    }
    EXPECT_GT(bank.chosenMiss(), 0.0) << c.channel;
  }
}

TEST(ReferenceBank, DecidedStepsAreTheSentOnesOnACleanInput) {
  for (const double turn : {0.0, 0.1, -0.3}) {
    ReferenceBank bank;
    Stream stream(turn, 0.01, 3);
    int wrong = 0;
    for (int n = 0; n < 200; ++n) {
      const int w = stream.symbol(bank);
      // The first symbol is measured against the zero references.
      if (n > 0) wrong += w;
    }
    EXPECT_EQ(wrong, 0) << turn;
  }
}

TEST(ReferenceBank, TheChoiceRemembersAboutASecondAndForgetsOnAsking) {
  ReferenceBank bank;
  Stream stream(0.0, 0.1, 5);
  for (int n = 0; n < 300; ++n) stream.symbol(bank);
  ASSERT_FALSE(isTrend(bank.chosen()));
  const std::size_t steady = bank.chosen();
  const double steadyMiss = bank.chosenMiss();

  // Digital silence: nothing heard, nothing learnt.
  const CarrierSet silence{};
  for (int n = 0; n < 50; ++n) {
    for (int k = 0; k < kCarrierCount; ++k) {
      if (k != kPilotCarrier) bank.decide(k, silence[static_cast<std::size_t>(k)], {});
    }
    bank.choose(0.0);
  }
  EXPECT_EQ(bank.chosen(), steady);
  EXPECT_EQ(bank.chosenMiss(), steadyMiss);

  // The channel starts turning fast: one symbol does not move the choice,
  // a second or two of them does.
  stream.setChannel(0.4, 0.01);
  stream.symbol(bank);  // the references pick up the silence's gap
  stream.symbol(bank);
  EXPECT_FALSE(isTrend(bank.chosen()));
  int turnedAfter = -1;
  for (int n = 0; n < 150 && turnedAfter < 0; ++n) {
    stream.symbol(bank);
    if (isTrend(bank.chosen())) turnedAfter = n;
  }
  EXPECT_GE(turnedAfter, 3);
  EXPECT_LT(turnedAfter, 150);

  bank.forgetChoice();
  EXPECT_EQ(bank.chosenMiss(), 0.0);
  // With the misses forgotten, the next symbol's alone choose.
  stream.setChannel(0.0, 0.15);
  stream.symbol(bank);
  EXPECT_GT(bank.chosenMiss(), 0.0);
}

}  // namespace
}  // namespace torva
