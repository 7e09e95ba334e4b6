#include "vorn/EnhancedBurstDetector.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "vorn/VornLibrary.h"

namespace torva {
namespace {

using Detector = EnhancedBurstDetector;
constexpr int kBlock = Detector::kInputBlockLength;
constexpr double kRate = Detector::kInputRate;
constexpr int kToneSamples = VornLibrary::kToneLength / 4;  // [samples at 12 kHz]

// The burst of mode 131 with tone value 0 at baseHz, at 12000/s: 15
// phase-continuous tones of amplitude 20000, as the transmitter makes them.
// With `sent`, only the tones it marks carry signal, the others are silent.
std::vector<double> burst(double baseHz, double startPhase = 0.0, uint32_t sent = 0x7fff, double level = 20000.0) {
  VornLibrary::Codeword w{};
  VornLibrary::VornEncode(VornLibrary::kTxMode, w);
  std::vector<double> x;
  double phase = startPhase;
  for (int j = 0; j < VornLibrary::kCodewordLength; ++j) {
    const double step = 2.0 * std::numbers::pi * (baseHz + w[j] * VornLibrary::kToneSpacingHz) / kRate;
    const double amplitude = (sent >> j) & 1 ? level : 0.0;
    for (int n = 0; n < kToneSamples; ++n) {
      x.push_back(amplitude * std::sin(phase));
      phase += step;
    }
  }
  return x;
}

// The codeword's pattern drawn with lines broader than a tone: at each
// tone's time, noise widthHz wide around its frequency (many lines of random
// phase), as speech's harmonics are under a gliding or wavering pitch.
std::vector<double> broadCodeword(double baseHz, double widthHz, uint64_t seed, double level = 20000.0) {
  VornLibrary::Codeword w{};
  VornLibrary::VornEncode(VornLibrary::kTxMode, w);
  std::mt19937_64 rng(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  constexpr int kLines = 40;
  std::vector<double> x;
  for (int j = 0; j < VornLibrary::kCodewordLength; ++j) {
    std::array<double, kLines> hz{}, phase{};
    for (int k = 0; k < kLines; ++k) {
      hz[k] = baseHz + w[j] * VornLibrary::kToneSpacingHz + widthHz * (unit(rng) - 0.5);
      phase[k] = 2.0 * std::numbers::pi * unit(rng);
    }
    for (int n = 0; n < kToneSamples; ++n) {
      double v = 0.0;
      for (int k = 0; k < kLines; ++k) v += std::sin(phase[k] + 2.0 * std::numbers::pi * hz[k] * n / kRate);
      x.push_back(level * v / std::sqrt(double(kLines)));
    }
  }
  return x;
}

struct Reports {
  std::vector<double> frequencies;  // [Hz]
};

// Runs x (padded to whole blocks) through a fresh detector.
Reports run(const std::vector<double>& input) {
  std::vector<double> x = input;
  x.resize((x.size() + kBlock - 1) / kBlock * kBlock, 0.0);
  auto detector = std::make_unique<Detector>();
  Reports r;
  for (std::size_t at = 0; at < x.size(); at += kBlock) {
    const auto report = detector->process(std::span<const double, kBlock>(x.data() + at, kBlock));
    if (report.detected) {
      r.frequencies.push_back(report.frequencyHz);
      EXPECT_GE(report.score, Detector::kThreshold);
    }
  }
  return r;
}

std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<double> noise(double sigma, std::size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> g(0.0, sigma);
  std::vector<double> v(n);
  for (double& s : v) s = g(rng);
  return v;
}

std::vector<double> plus(std::vector<double> a, const std::vector<double>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
  return a;
}

std::vector<double> silence(std::size_t n) { return std::vector<double>(n, 0.0); }

TEST(EnhancedBurstDetector, CleanBurstIsReportedOnceWithinAQuarterHertz) {
  // Across the band searched, off every bin and on all four analysis phases.
  // Clean, the refined estimate is limited only by the analysis' own
  // misalignment: a quarter hertz.
  std::mt19937 rng(3);
  for (double f = 601.3; f <= 2229.0; f += 37.7) {
    const std::size_t lead = 6000 + rng() % 12000;
    const Reports r = run(concat({silence(lead), burst(f, 0.1 * f), silence(12000)}));
    ASSERT_EQ(r.frequencies.size(), 1u) << f;
    EXPECT_NEAR(r.frequencies[0], f, 0.25) << f;
  }
}

TEST(EnhancedBurstDetector, BurstsInNoiseAreFoundNearTheirFrequency) {
  // SNR in 3000 Hz: the burst's power 2e8 against sigma^2 / 2 (white noise
  // at 12 kHz, 6000 Hz wide). At -10 dB every burst is found; the error of
  // the estimate there is about 0.3 Hz rms, so 1 Hz is over three sigma.
  const struct {
    double snrDb;
    double toleranceHz;
  } cases[] = {{0.0, 0.5}, {-10.0, 1.0}};
  for (const auto& c : cases) {
    const double sigma = std::sqrt(2.0 * 2e8 * std::pow(10.0, -c.snrDb / 10.0));
    for (int trial = 0; trial < 6; ++trial) {
      const double f = 1450.0 + 17.3 * trial;
      const auto clean = concat({silence(9000 + 1000 * trial), burst(f), silence(12000)});
      const Reports r = run(plus(clean, noise(sigma, clean.size(), 100 + trial)));
      ASSERT_EQ(r.frequencies.size(), 1u) << c.snrDb << " dB, " << f;
      EXPECT_NEAR(r.frequencies[0], f, c.toleranceHz) << c.snrDb << " dB, " << f;
    }
  }
}

TEST(EnhancedBurstDetector, NothingWithoutABurst) {
  // Short forms of the hours in bench_false_bursts.
  std::vector<double> tones(12000 * 20);
  for (std::size_t n = 0; n < tones.size(); ++n) {
    // A steady line on a tone position and a slow sweep through the band.
    const double t = n / kRate;
    tones[n] = 8000.0 * std::sin(2.0 * std::numbers::pi * 1500.0 * t) +
               8000.0 * std::sin(2.0 * std::numbers::pi * (700.0 + 40.0 * t) * t);
  }
  const struct {
    std::string name;
    std::vector<double> x;
  } cases[] = {
      {"silence", silence(12000 * 10)},
      {"white noise", noise(4000.0, 12000 * 120, 7)},
      {"tones", tones},
      {"loud noise", noise(1e6, 12000 * 20, 8)},
      {"huge values", std::vector<double>(12000 * 5, 1e300)},
  };
  for (const auto& c : cases) EXPECT_TRUE(run(c.x).frequencies.empty()) << c.name;
}

TEST(EnhancedBurstDetector, APartOfTheCodewordIsNoBurst) {
  // Tones on six of the codeword's positions, as speech harmonics may
  // happen to fall, at -10 dB SNR in 3000 Hz (where every whole burst is
  // found, see above): each of them adds its capped share, so the score
  // passes the threshold, but the tones do not share it evenly. Eleven of
  // the fifteen tones (a burst faded in part: no other codeword shares more than
  // two tones with it) still count.
  const struct {
    std::string name;
    uint32_t sent;
    std::size_t reports;
  } cases[] = {
      {"tones 0..5", 0x003f, 0},
      {"tones 9..14", 0x7e00, 0},
      {"every third tone and one", 0x1249 | 0x0800, 0},
      {"eleven tones", 0x6b5a | 0x0401, 1},
      {"twelve tones", 0x7bde, 1},
  };
  for (const auto& c : cases) {
    const auto clean = concat({silence(9000), burst(1500.0, 0.0, c.sent), silence(12000)});
    for (uint64_t seed = 5; seed < 10; ++seed) {
      const Reports r = run(plus(clean, noise(std::sqrt(2.0 * 2e8 * 10.0), clean.size(), seed)));
      EXPECT_EQ(r.frequencies.size(), c.reports) << c.name << ", seed " << seed;
    }
  }
}

TEST(EnhancedBurstDetector, LinesBroaderThanAToneAreNoBurst) {
  // At -10 dB SNR in 3000 Hz (where every burst is found): the energy at
  // each tone's position is there, but as much lies on its neighbours,
  // where a burst tone's window has its nulls.
  for (const double width : {25.0, 35.0, 45.0}) {
    for (uint64_t seed = 5; seed < 10; ++seed) {
      const auto clean = concat({silence(9000), broadCodeword(1400.0, width, seed), silence(12000)});
      const Reports r = run(plus(clean, noise(std::sqrt(2.0 * 2e8 * 10.0), clean.size(), seed)));
      EXPECT_TRUE(r.frequencies.empty()) << width << " Hz wide, seed " << seed;
    }
  }
}

TEST(EnhancedBurstDetector, BadSamplesDoNotBlockTheNextBurst) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string name;
    double value;
  } cases[] = {{"NaN", std::nan("")}, {"+inf", inf}, {"-inf", -inf}};
  for (const auto& c : cases) {
    const Reports r = run(concat({std::vector<double>(4000, c.value), silence(30000), burst(1234.0), silence(12000)}));
    ASSERT_EQ(r.frequencies.size(), 1u) << c.name;
    EXPECT_NEAR(r.frequencies[0], 1234.0, 0.25) << c.name;
  }
}

TEST(EnhancedBurstDetector, BurstAtTheStartOfTheStreamIsFound) {
  for (const std::size_t lead : {0, 100, 2000}) {
    const Reports r = run(concat({silence(lead), plus(burst(1500.0), noise(3000.0, 15 * kToneSamples, lead)), silence(12000)}));
    ASSERT_EQ(r.frequencies.size(), 1u) << lead;
    EXPECT_NEAR(r.frequencies[0], 1500.0, 0.5) << lead;
  }
}

TEST(EnhancedBurstDetector, TwoBurstsInARowAreTwoReports) {
  const Reports r = run(concat({silence(9000), burst(1000.0), silence(6000), burst(1800.0), silence(12000)}));
  ASSERT_EQ(r.frequencies.size(), 2u);
  EXPECT_NEAR(r.frequencies[0], 1000.0, 0.25);
  EXPECT_NEAR(r.frequencies[1], 1800.0, 0.25);
}

// [sample units] of white noise at 12 kHz that puts a burst of amplitude
// `level` at snrDb in 3000 Hz.
double sigmaFor(double snrDb, double level = 20000.0) {
  return std::sqrt(level * level * std::pow(10.0, -snrDb / 10.0));
}

// Noise whose level changes: (sigma, seconds) pieces, 0 for digital silence.
std::vector<double> pieces(std::initializer_list<std::pair<double, double>> parts, uint64_t seed) {
  std::vector<double> x;
  for (const auto& [sigma, seconds] : parts) {
    const auto n = static_cast<std::size_t>(seconds * kRate);
    const auto piece = sigma > 0.0 ? noise(sigma, n, seed++) : silence(n);
    x.insert(x.end(), piece.begin(), piece.end());
  }
  return x;
}

// Static crashes: near full-scale clicks decaying in a few milliseconds,
// at random times, over noise.
std::vector<double> crashes(double seconds, uint64_t seed) {
  std::vector<double> x = noise(300.0, static_cast<std::size_t>(seconds * kRate), seed);
  std::mt19937_64 rng(seed);
  for (std::size_t at = 0; at < x.size(); at += 600 + rng() % 6000) {
    const double peak = 5000.0 + static_cast<double>(rng() % 27000);
    const double sign = rng() & 1 ? 1.0 : -1.0;
    for (std::size_t n = 0; n < 60 && at + n < x.size(); ++n) x[at + n] += sign * peak * std::exp(-0.1 * n);
  }
  return x;
}

TEST(EnhancedBurstDetector, NothingAfterALevelStepOrGap) {
  // What a receiver gives between overs: noise after its muted receive
  // audio, level steps both ways, short and long gaps, crashes. A floor
  // left behind by the step makes the band's noise score like a burst.
  const struct {
    std::string name;
    std::vector<double> x;
  } cases[] = {
      {"noise after silence", pieces({{0.0, 3.0}, {4000.0, 6.0}, {0.0, 0.1}, {4000.0, 6.0}}, 11)},
      {"step up 30 dB", pieces({{120.0, 3.0}, {3800.0, 6.0}, {120.0, 3.0}, {3800.0, 6.0}}, 21)},
      {"step down 30 dB", pieces({{3800.0, 3.0}, {120.0, 6.0}, {3800.0, 3.0}, {120.0, 6.0}}, 31)},
      {"gaps", pieces({{2000.0, 1.0}, {0.0, 0.1}, {2000.0, 1.5}, {0.0, 0.4}, {2000.0, 2.0}, {0.0, 1.0},
                       {2000.0, 3.0}, {0.0, 3.0}, {2000.0, 4.0}}, 41)},
      {"crashes", crashes(20.0, 51)},
  };
  for (const auto& c : cases) EXPECT_TRUE(run(c.x).frequencies.empty()) << c.name;
}

TEST(EnhancedBurstDetector, BurstRightAfterAStepOrGapIsFound) {
  // At -8 dB SNR in 3000 Hz after the change; a fall is followed once it
  // has held for a moment, so the burst comes later there.
  constexpr double kLevel = 2000.0;
  const double sigma = sigmaFor(-8.0, kLevel);
  const struct {
    std::string name;
    double before;   // [sample units] of noise before the change, 0: silence
    double seconds;  // from the change to the burst
  } cases[] = {
      {"after a gap", 0.0, 0.2},
      {"after a step up by 30 dB", sigma / 31.6, 0.2},
      {"after a step down by 30 dB", sigma * 31.6, 0.6},
  };
  for (const auto& c : cases) {
    for (uint64_t seed = 1; seed <= 4; ++seed) {
      const double f = 900.0 + 211.0 * static_cast<double>(seed);
      const std::size_t lead = static_cast<std::size_t>(c.seconds * kRate) + 37 * seed;
      const auto after = concat({silence(lead), burst(f, 0.0, 0x7fff, kLevel), silence(12000)});
      const auto x = concat({pieces({{c.before, 4.0}}, seed), plus(after, noise(sigma, after.size(), 100 + seed))});
      const Reports r = run(x);
      ASSERT_EQ(r.frequencies.size(), 1u) << c.name << ", seed " << seed;
      EXPECT_NEAR(r.frequencies[0], f, 1.5) << c.name << ", seed " << seed;
    }
  }
}

}  // namespace
}  // namespace torva
