// The frequency search finds real transmitted signals anywhere in its
// window, to a fraction of a hertz, and tells two apart; the acquisition
// takes a signal after noise, leaves a lock a quarter turn off, holds the
// signal it decodes against a stronger one, takes the next over elsewhere
// once the held one has gone, keeps to a frequency chosen by hand, and is
// never moved by noise, a level step or a steady carrier.

#include "dsp/FrequencyAcquisition.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <numbers>
#include <string>
#include <vector>

#include "TestFrames.h"
#include "dsp/Resamplers.h"
#include "tools/ChannelSimulator.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

constexpr double kRate = 48000.0;
constexpr double kTuned = 1500.0;

struct Over {
  double startS;
  double lengthS;
  double offsetHz;
  double levelDb = 0.0;
};

// The transmitter's own signal power, the reference of every level.
double referencePower() {
  static const double power = [] {
    const std::vector<double> x = test::toDouble(transmitFrames(test::randomFrames(50, 9), {}));
    return meanPower(x.data(), x.size());
  }();
  return power;
}

// Overs from the real transmitter, each shifted and scaled, in noise at
// snrDb (in 3000 Hz, of a 0 dB over), at 12000/s as the receiver gets it.
std::vector<double> scene(double seconds, const std::vector<Over>& overs, double snrDb, uint64_t seed,
                          const std::function<void(std::vector<double>&)>& extra = {}) {
  std::vector<double> air(static_cast<std::size_t>(seconds * kRate), 0.0);
  unsigned frameSeed = 1;
  for (const Over& o : overs) {
    const int frames = static_cast<int>(o.lengthS / 0.04);
    std::vector<double> x = test::toDouble(transmitFrames(test::randomFrames(frames, frameSeed++), {}));
    ChannelSettings shift;
    shift.offsetHz = o.offsetHz;
    ChannelSimulator channel(shift, referencePower());
    channel.process(x.data(), x.data(), x.size());
    const double gain = std::pow(10.0, o.levelDb / 20);
    const auto at = static_cast<std::size_t>(o.startS * kRate);
    for (std::size_t i = 0; i < x.size() && at + i < air.size(); ++i) air[at + i] += gain * x[i];
  }
  if (extra) extra(air);
  ChannelSettings noise;
  noise.snrDb = snrDb;
  noise.seed = seed;
  ChannelSimulator channel(noise, referencePower());
  channel.process(air.data(), air.data(), air.size());
  std::vector<int16_t> block(air.size());
  for (std::size_t i = 0; i < air.size(); ++i) block[i] = toBlockSample(air[i]);
  Decimator48to12 decimator;
  std::vector<double> x12;
  for (std::size_t i = 0; i + 4 <= block.size(); i += 4) x12.push_back(decimator.decimate48to12(&block[i]));
  return x12;
}

struct Retune {
  double atS;
  double frequencyHz;
  bool newSignal;
};

// Runs the acquisition over a scene as the engine does, the receiver
// following each retune; locked(t, tuned) stands for the receiver's lock.
std::vector<Retune> run(FrequencyAcquisition& acquisition, const std::vector<double>& x12, double& tuned,
                        const std::function<bool(double, double)>& locked) {
  std::vector<Retune> retunes;
  constexpr int kBlock = 480;
  for (std::size_t i = 0; i + kBlock <= x12.size(); i += kBlock) {
    const double t = static_cast<double>(i + kBlock) / 12000.0;
    const auto step = acquisition.process(&x12[i], kBlock, tuned, locked(t, tuned));
    if (step.retune) {
      tuned = step.frequencyHz;
      retunes.push_back({t, step.frequencyHz, step.newSignal});
    }
  }
  return retunes;
}

// A receiver that locks once tuned within 2 Hz of an over that is on.
std::function<bool(double, double)> lockedNear(const std::vector<Over>& overs) {
  return [overs](double t, double tuned) {
    for (const Over& o : overs) {
      const bool on = t >= o.startS + 0.5 && t < o.startS + o.lengthS;
      if (on && std::abs(kTuned + o.offsetHz - tuned) < 2.0) return true;
    }
    return false;
  };
}

TEST(FrequencySearch, FindsAPilotAnywhereInItsWindowToAFractionOfAHertz) {
  for (double offset : {-250.0, -100.0, -37.0, 0.0, 12.5, 100.0, 250.0}) {
    const auto x = scene(2.5, {{0.5, 2.0, offset}}, 6.0, 3);
    FrequencySearch search;
    search.setCentre(kTuned);
    search.process(x.data(), static_cast<int>(x.size()));
    const FrequencySearch::Pilot found = search.strongest();
    EXPECT_GT(found.score, 8.0) << offset;
    EXPECT_NEAR(found.frequencyHz, kTuned + offset, 0.5) << offset;
  }
}

TEST(FrequencySearch, TellsTwoSignalsApartAndForgetsOnANewCentre) {
  const auto x = scene(3.0, {{0.0, 3.0, -60.0, 0.0}, {0.0, 3.0, 140.0, 4.0}}, 15.0, 4);
  FrequencySearch search;
  search.setCentre(kTuned);
  search.process(x.data(), static_cast<int>(x.size()));
  EXPECT_NEAR(search.strongest().frequencyHz, 1640.0, 0.5);
  const FrequencySearch::Pilot weaker = search.best(1440.0, 10.0);
  EXPECT_GT(weaker.score, 3.0);
  EXPECT_NEAR(weaker.frequencyHz, 1440.0, 0.5);
  EXPECT_LT(weaker.score, search.strongest().score);

  search.setCentre(1400.0);
  EXPECT_EQ(search.spectra(), 0);
  EXPECT_EQ(search.strongest().score, 0.0);
}

struct AcquisitionCase {
  std::string name;
  std::vector<Over> overs;
  double snrDb;
  double startTuned;
  bool narrow;
  bool alwaysLocked;   // the receiver claims a lock wherever it is (a false lock)
  double seconds;
  double endTuned;     // where the receiver ends
  double retuneByS;    // the first retune comes by then (0: there is none)
  int maxRetunes;
};

TEST(FrequencyAcquisition, TakesHoldsAndLeavesSignalsAsAnOperatorWould) {
  const std::vector<AcquisitionCase> cases = {
      {"an over 37 Hz up after a second of noise", {{1.0, 6.0, 37.0}}, 6.0, kTuned, false, false, 7.0, 1537.0, 2.0, 1},
      {"an over 250 Hz down at 3 dB", {{1.0, 6.0, -250.0}}, 3.0, kTuned, false, false, 7.0, 1250.0, 2.5, 1},
      {"a lock 12.5 Hz off is left", {{0.0, 6.0, 0.0}}, 6.0, 1512.5, false, true, 6.0, kTuned, 1.0, 1},
      {"the held signal is kept against a stronger one", {{0.0, 8.0, 0.0}, {3.0, 5.0, 120.0, 6.0}}, 6.0, kTuned, false,
       false, 8.0, kTuned, 0.0, 0},
      {"the next over elsewhere, once the held one has gone", {{0.0, 3.0, 0.0}, {5.0, 4.0, -80.0}}, 6.0, kTuned,
       false, false, 9.0, 1420.0, 6.0, 1},
      {"a frequency chosen by hand keeps out a signal far from it", {{0.5, 6.0, 100.0}}, 10.0, kTuned, true, false,
       6.5, kTuned, 0.0, 0},
      {"and takes one near it", {{0.5, 6.0, 15.0}}, 10.0, kTuned, true, false, 6.5, 1515.0, 1.5, 1},
  };
  for (const AcquisitionCase& c : cases) {
    const auto x = scene(c.seconds, c.overs, c.snrDb, 5);
    FrequencyAcquisition acquisition;
    acquisition.choose(kTuned, c.narrow);
    double tuned = c.startTuned;
    const auto locked = c.alwaysLocked ? std::function<bool(double, double)>([](double, double) { return true; })
                                       : lockedNear(c.overs);
    const std::vector<Retune> retunes = run(acquisition, x, tuned, locked);
    EXPECT_NEAR(tuned, c.endTuned, 1.0) << c.name;
    EXPECT_LE(static_cast<int>(retunes.size()), c.maxRetunes) << c.name;
    if (c.retuneByS > 0) {
      ASSERT_FALSE(retunes.empty()) << c.name;
      EXPECT_LE(retunes.front().atS, c.retuneByS) << c.name;
      EXPECT_TRUE(retunes.front().newSignal) << c.name;
    } else {
      EXPECT_TRUE(retunes.empty()) << c.name;
    }
  }
}

TEST(FrequencyAcquisition, NoiseALevelStepAndASteadyCarrierNeverMoveTheTuning) {
  const auto x = scene(60.0, {}, 0.0, 6, [](std::vector<double>& air) {
    const double amplitude = std::sqrt(2 * referencePower());
    for (std::size_t i = 0; i < air.size(); ++i) {
      const double t = static_cast<double>(i) / kRate;
      air[i] += amplitude * std::sin(2 * std::numbers::pi * 1550.0 * t);
      if (t > 30.0) air[i] += amplitude * std::sin(2 * std::numbers::pi * 1412.5 * t);
    }
  });
  std::vector<double> stepped = x;
  for (std::size_t i = stepped.size() / 2; i < stepped.size(); ++i) stepped[i] *= 8.0;
  for (const std::vector<double>* audio : std::initializer_list<const std::vector<double>*>{&x, &stepped}) {
    FrequencyAcquisition acquisition;
    acquisition.choose(kTuned, false);
    double tuned = kTuned;
    const auto retunes = run(acquisition, *audio, tuned, [](double, double) { return false; });
    EXPECT_TRUE(retunes.empty()) << retunes.size() << " retunes, the first to " << retunes.front().frequencyHz;
  }
}

}  // namespace
}  // namespace torva
