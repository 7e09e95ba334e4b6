// The enhanced receiver's squelch and SNR figure from synthetic symbols:
// steps on their quarter turns (or off them by a seeded Gaussian angle),
// noise at any angle, and a lock a quarter turn off frequency.

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "dsp/VoiceSquelch.h"

namespace torva {
namespace {

constexpr double kPi = 3.141592653589793;

enum class Source { Signal, Noise, QuarterTurnOff };

struct Symbols {
  Source source;
  double angleSpread;  // [radians] of the steps about their quarter turns
  std::mt19937_64 rng{11};

  Complex at(double angle) const { return {std::cos(angle), std::sin(angle)}; }
  double jitter() { return std::normal_distribution<double>(0.0, angleSpread)(rng); }
  double anywhere() { return std::uniform_real_distribution<double>(0.0, 2 * kPi)(rng); }

  // Symbol n of the stream into squelch: the pilot steps 0, then a half
  // turn; a lock a quarter turn off reads a quarter turn more on every step.
  void feed(VoiceSquelch& squelch, long n) {
    std::array<Complex, VoiceSquelch::kDataCarriers> decided;
    const double pilotStep = (n % 2 == 0 ? 0.0 : kPi) + (source == Source::QuarterTurnOff ? kPi / 2 : 0.0);
    for (Complex& z : decided) {
      const double step = std::uniform_int_distribution<int>(0, 3)(rng) * kPi / 2;
      z = at(source == Source::Noise ? anywhere() : step + jitter());
    }
    const Complex pilot = at(source == Source::Noise ? anywhere() : pilotStep + jitter());
    squelch.symbol(decided, pilot, 14.0, 14.0 * 0.01);
    if (n % 2 == 1) squelch.frameCompleted();
  }
};

struct Case {
  const char* what;
  Source source;
  double angleSpread;
  int32_t threshold;
  double leastOpen;  // share of frames open after the window has filled
  double mostOpen;
  double leastSignal;  // share of frames that decode as signal
  double mostSignal;
};

TEST(VoiceSquelch, OpensOnSignalOnlyAsSureAsTheThresholdAsks) {
  const Case cases[] = {
      {"a clean signal opens every frame", Source::Signal, 0.01, 7, 1.0, 1.0, 1.0, 1.0},
      {"a weak one (0.3 rad) still does at the default", Source::Signal, 0.3, 7, 1.0, 1.0, 0.3, 1.0},
      {"and its frames (0.2 rad) decode as signal", Source::Signal, 0.2, 7, 1.0, 1.0, 0.9, 1.0},
      {"threshold 0 never opens", Source::Signal, 0.01, 0, 0.0, 0.0, 1.0, 1.0},
      {"a very weak one (0.45 rad) only low on the slider", Source::Signal, 0.45, 15, 0.95, 1.0, 0.0, 1.0},
      {"... and not high on it", Source::Signal, 0.45, 1, 0.0, 0.01, 0.0, 1.0},
      {"noise never opens at the default", Source::Noise, 0.0, 7, 0.0, 0.0, 0.0, 0.001},
      {"noise opens now and then at the bottom", Source::Noise, 0.0, 15, 1e-4, 0.1, 0.0, 0.001},
      {"a lock a quarter turn off never opens", Source::QuarterTurnOff, 0.01, 15, 0.0, 0.0, 0.0, 0.0},
  };
  constexpr long kFrames = 20000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    VoiceSquelch squelch;
    Symbols symbols{c.source, c.angleSpread};
    long open = 0, signal = 0, counted = 0;
    for (long n = 0; n < 2 * kFrames; ++n) {
      symbols.feed(squelch, n);
      if (n % 2 == 0 || n < VoiceSquelch::kWindow) continue;
      ++counted;
      open += squelch.open(c.threshold);
      signal += squelch.frameIsSignal();
    }
    const double openShare = double(open) / counted, signalShare = double(signal) / counted;
    EXPECT_GE(openShare, c.leastOpen);
    EXPECT_LE(openShare, c.mostOpen);
    EXPECT_GE(signalShare, c.leastSignal);
    EXPECT_LE(signalShare, c.mostSignal);
  }
}

TEST(VoiceSquelch, AHigherThresholdAsksLess) {
  for (int32_t t = 1; t < 15; ++t) EXPECT_GT(VoiceSquelch::requiredScore(t), VoiceSquelch::requiredScore(t + 1));
  EXPECT_TRUE(std::isinf(VoiceSquelch::requiredScore(0)));
  EXPECT_EQ(VoiceSquelch::requiredScore(15), VoiceSquelch::requiredScore(100));
}

// Symbols of noise share s (noise over power), count of them.
void feedShare(VoiceSquelch& squelch, double share, int count) {
  std::array<Complex, VoiceSquelch::kDataCarriers> decided;
  decided.fill({1.0, 0.0});
  for (int i = 0; i < count; ++i) squelch.symbol(decided, {1.0, 0.0}, 14.0, 14.0 * share);
}

TEST(VoiceSquelch, SnrFigureFollowsTheNoiseShareAndIgnoresAMinorityOfBadSymbols) {
  struct Level {
    double share;
  };
  const Level levels[] = {{0.5}, {0.1}, {0.02}, {0.005}};
  double last = -100.0;
  for (const Level& l : levels) {
    VoiceSquelch steady;
    feedShare(steady, l.share, 200);
    const double figure = steady.snrDb();
    // Less noise, a higher figure: a tenth of the share is about 10 dB up.
    EXPECT_GT(figure, last + 5.0) << l.share;
    last = figure;
    // An over's first symbols, found before its steps fit, and a burst of
    // noise within it, do not move the median once most symbols are good.
    VoiceSquelch started;
    feedShare(started, 1.0, 30);
    feedShare(started, l.share, 66);
    EXPECT_DOUBLE_EQ(started.snrDb(), figure) << l.share;
    feedShare(started, 0.9, 20);
    EXPECT_DOUBLE_EQ(started.snrDb(), figure) << l.share;
  }
  VoiceSquelch squelch;
  EXPECT_EQ(squelch.snrDb(), VoiceSquelch::kNoSignalDb);
  feedShare(squelch, 1.0, 100);
  EXPECT_EQ(squelch.snrDb(), VoiceSquelch::kNoSignalDb);
  feedShare(squelch, 0.0, 100);
  EXPECT_EQ(squelch.snrDb(), VoiceSquelch::kMostDb);
  squelch.reset();
  EXPECT_EQ(squelch.snrDb(), VoiceSquelch::kNoSignalDb);
}

}  // namespace
}  // namespace torva
