#include "tools/ChannelSimulator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <stdexcept>
#include <vector>

namespace torva {
namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = std::numbers::pi;

std::vector<double> tone(double hz, double amplitude, std::size_t n, double rate = kRate) {
  std::vector<double> x(n);
  for (std::size_t i = 0; i < n; ++i) x[i] = amplitude * std::cos(2.0 * kPi * hz * double(i) / rate);
  return x;
}

// Uniform white noise in -1..1: the test's own probe, independent of the
// simulator's generators.
std::vector<double> whiteNoise(std::size_t n, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::vector<double> x(n);
  for (double& v : x) v = double(engine() >> 11) * 0x1p-52 - 1.0;
  return x;
}

std::vector<double> run(const ChannelSettings& settings, const std::vector<double>& in,
                        double rate = kRate) {
  ChannelSimulator channel(settings, meanPower(in.data(), in.size()), rate);
  std::vector<double> out(in.size());
  channel.process(in.data(), out.data(), in.size());
  return out;
}

// Complex amplitude of the component at hz over x[start, start + n), phase
// referred to sample 0. Integer frequencies over whole seconds are orthogonal,
// so neighbouring components (a wanted tone and its image) do not leak.
std::complex<double> amplitudeAt(const std::vector<double>& x, std::size_t start, std::size_t n,
                                 double hz, double rate = kRate) {
  std::complex<double> sum = 0.0;
  for (std::size_t i = start; i < start + n; ++i) {
    sum += x[i] * std::polar(1.0, -2.0 * kPi * hz * double(i) / rate);
  }
  return 2.0 * sum / double(n);
}

TEST(ChannelSimulator, ParsesModelNamesAndRejectsOthers) {
  EXPECT_EQ(parseChannelModel("awgn"), ChannelModel::Awgn);
  EXPECT_EQ(parseChannelModel("good"), ChannelModel::Good);
  EXPECT_EQ(parseChannelModel("moderate"), ChannelModel::Moderate);
  EXPECT_EQ(parseChannelModel("poor"), ChannelModel::Poor);
  EXPECT_EQ(parseChannelModel("flutter"), ChannelModel::Flutter);
  for (const char* bad : {"", "Good", "goodx", "ccir-poor"}) EXPECT_FALSE(parseChannelModel(bad)) << bad;
}

TEST(ChannelSimulator, RejectsSettingsItCannotHonour) {
  struct Case {
    const char* what;
    ChannelSettings settings;
    double power;
    double rate;
  };
  const Case cases[] = {
      {"rate too low for the Hilbert filter", {}, 1.0, 1000.0},
      {"negative power", {ChannelModel::Awgn, 10.0}, -1.0, kRate},
      {"offset beyond Nyquist", {ChannelModel::Awgn, {}, 24000.0}, 1.0, kRate},
      {"non-finite SNR", {ChannelModel::Awgn, INFINITY}, 1.0, kRate},
      {"non-finite drift", {ChannelModel::Awgn, {}, 0.0, 1, NAN}, 1.0, kRate},
  };
  for (const auto& c : cases) {
    EXPECT_THROW((void)ChannelSimulator(c.settings, c.power, c.rate), std::invalid_argument) << c.what;
  }
}

TEST(ChannelSimulator, NoiseIsWhiteGaussianAtTheSnrIn3kHz) {
  struct Case {
    std::optional<double> snrDb;
  };
  const Case cases[] = {{0.0}, {10.0}, {20.0}, {std::nullopt}};
  const std::size_t n = 96000;
  const std::vector<double> in = tone(1000.0, 8000.0, n);
  const double power = meanPower(in.data(), n);
  for (const auto& c : cases) {
    ChannelSettings settings;
    settings.snrDb = c.snrDb;
    ChannelSimulator channel(settings, power);
    std::vector<double> out(n + channel.delay());
    std::vector<double> padded = in;
    padded.resize(out.size(), 0.0);
    channel.process(padded.data(), out.data(), out.size());
    // Without fading or offset the signal itself passes unchanged, so the
    // difference is the noise alone.
    std::vector<double> noise(n);
    for (std::size_t i = 0; i < n; ++i) noise[i] = out[i + channel.delay()] - in[i];
    const double variance = meanPower(noise.data(), n);
    if (!c.snrDb) {
      EXPECT_EQ(variance, 0.0);
      continue;
    }
    // Noise in 3000 Hz of a white spectrum over 0..24000 Hz.
    const double measuredDb = 10.0 * std::log10(power / (variance * 3000.0 / (kRate / 2.0)));
    // 96000 samples estimate the variance to 0.5 % (0.02 dB); 0.3 dB is the
    // accuracy the simulator promises.
    EXPECT_NEAR(measuredDb, *c.snrDb, 0.3);
    // White: neighbouring samples uncorrelated (estimate std 1/sqrt(n) = 0.003).
    for (std::size_t lag = 1; lag <= 3; ++lag) {
      double r = 0.0;
      for (std::size_t i = lag; i < n; ++i) r += noise[i] * noise[i - lag];
      EXPECT_LT(std::abs(r / (double(n) * variance)), 0.02) << "lag " << lag;
    }
    // Gaussian: kurtosis 3 (uniform noise would give 1.8; estimate std 0.016).
    double fourth = 0.0;
    for (double v : noise) fourth += v * v * v * v;
    EXPECT_NEAR(fourth / double(n) / (variance * variance), 3.0, 0.1);
  }
}

TEST(ChannelSimulator, OffsetShiftsToneWithImageFarDown) {
  struct Case {
    double toneHz;
    double offsetHz;
  };
  // The ends of the 300..3000 Hz band and both directions of shift.
  const Case cases[] = {{1000, 4}, {1000, -4}, {1000, 50}, {300, -4}, {300, 50}, {3000, -50}, {3000, 4}};
  const double amplitude = 10000.0;
  const std::size_t second = std::size_t(kRate);
  for (const auto& c : cases) {
    ChannelSettings settings;
    settings.offsetHz = c.offsetHz;
    const std::vector<double> in = tone(c.toneHz, amplitude, 3 * second);
    const std::vector<double> out = run(settings, in);
    const double wantedHz = c.toneHz + c.offsetHz;
    const double imageHz = c.toneHz - c.offsetHz;
    // Two whole seconds after the filter has filled.
    const std::complex<double> first = amplitudeAt(out, second / 2, second, wantedHz);
    const std::complex<double> next = amplitudeAt(out, second / 2 + second, second, wantedHz);
    const std::complex<double> image = amplitudeAt(out, second / 2, second, imageHz);
    // The phase a whole second later moves by 2 pi times the frequency error.
    const double errorHz = std::arg(next / first) / (2.0 * kPi);
    EXPECT_LT(std::abs(errorHz), 0.01) << c.toneHz << " Hz shifted by " << c.offsetHz;
    // The Hilbert filter's passband ripple is below 0.1 %.
    EXPECT_NEAR(std::abs(first), amplitude, amplitude * 1e-3) << c.toneHz << " Hz, " << c.offsetHz;
    const double imageDb = 20.0 * std::log10(std::abs(image) / std::abs(first));
    EXPECT_LT(imageDb, -40.0) << c.toneHz << " Hz shifted by " << c.offsetHz;
  }
}

// Mean frequency of a clean tone over x[start, start + n) from its zero
// crossings, each placed by linear interpolation between samples.
double crossingFrequency(const std::vector<double>& x, std::size_t start, std::size_t n, double rate = kRate) {
  double first = -1.0, last = -1.0;
  int crossings = 0;
  for (std::size_t i = start + 1; i < start + n; ++i) {
    if ((x[i - 1] < 0.0) == (x[i] < 0.0)) continue;
    const double at = double(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
    if (first < 0.0) first = at;
    last = at;
    ++crossings;
  }
  return (crossings - 1) / (2.0 * (last - first) / rate);
}

TEST(ChannelSimulator, DriftMovesTheOffsetLinearlyFromTheFirstSample) {
  struct Case {
    double offsetHz;
    double driftHzPerSecond;
  };
  const Case cases[] = {{0.0, 1.0}, {0.0, -0.5}, {10.0, -2.0}, {-25.0, 5.0}, {12.5, 0.0}};
  const double toneHz = 1000.0;
  const std::size_t second = std::size_t(kRate);
  const std::size_t window = second / 5;
  const std::vector<double> in = tone(toneHz, 10000.0, 4 * second);
  for (const auto& c : cases) {
    ChannelSettings settings;
    settings.offsetHz = c.offsetHz;
    settings.driftHzPerSecond = c.driftHzPerSecond;
    const std::vector<double> out = run(settings, in);
    for (double startSeconds : {0.4, 1.9, 3.6}) {
      const auto start = std::size_t(startSeconds * kRate);
      // The mean of a linear sweep over the window is its value at the
      // window's middle. The offset is applied at the output sample, so the
      // filter's delay does not enter.
      const double middleSeconds = startSeconds + 0.5 * double(window) / kRate;
      const double expected = toneHz + c.offsetHz + c.driftHzPerSecond * middleSeconds;
      // Interpolated crossings of a clean tone are good to far below 0.01 Hz
      // over 400 crossings; a drift of 0.5 Hz/s moves 0.75 Hz between windows.
      EXPECT_NEAR(crossingFrequency(out, start, window), expected, 0.02)
          << c.offsetHz << " Hz drifting " << c.driftHzPerSecond << " Hz/s, at " << startSeconds << " s";
    }
  }
}

struct Watterson {
  ChannelModel model;
  double delayMs;
  double spreadHz;
};
const Watterson kWatterson[] = {
    {ChannelModel::Good, 0.5, 0.1},
    {ChannelModel::Moderate, 1.0, 0.5},
    {ChannelModel::Poor, 2.0, 1.0},
    {ChannelModel::Flutter, 0.5, 10.0},
};

TEST(ChannelSimulator, WattersonModelsKeepTheAveragePower) {
  // The slow models stay in one fade for seconds, so a single run would need
  // hours of audio to average out; independent seeds give independent fades
  // instead. A white probe sees the sum of both path powers, which averages
  // to 1 with a standard deviation of 0.7 per seed: 1000 seeds bring the
  // mean's to 2.2 %, well inside the 10 % allowed.
  const std::size_t seeds = 1000, length = 600;
  for (const auto& w : kWatterson) {
    double ratioSum = 0.0;
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
      ChannelSettings settings;
      settings.model = w.model;
      settings.seed = seed;
      ChannelSimulator channel(settings, 1.0 / 3.0);
      const std::size_t skip = channel.delay() + 96;  // filter and second path filled
      const std::vector<double> in = whiteNoise(skip + length, seed);
      std::vector<double> out(in.size());
      channel.process(in.data(), out.data(), in.size());
      ratioSum += meanPower(out.data() + skip, length) /
                  meanPower(in.data() + skip - channel.delay(), length);
    }
    EXPECT_NEAR(ratioSum / double(seeds), 1.0, 0.1) << "model " << int(w.model);
  }
}

TEST(ChannelSimulator, WattersonModelsHaveTheSecondPathAtItsDelay) {
  // Probe: a 12 kHz burst with a Gaussian envelope of 4 samples, short next
  // to the 24-sample (0.5 ms) minimum path spacing. Each path returns a copy
  // scaled by its tap's magnitude whatever the tap's phase, so the output
  // energy around a lag shows that path's power.
  const std::size_t centre = 64, length = 640;
  const std::size_t hilbertDelay = ChannelSimulator(ChannelSettings{}, 1.0).delay();
  std::vector<double> burst(length);
  for (std::size_t i = 0; i < length; ++i) {
    const double t = double(i) - double(centre);
    burst[i] = 10000.0 * std::exp(-t * t / 32.0) * std::cos(kPi * t / 2.0);
  }
  const auto energyProfile = [&](ChannelModel model, std::size_t seeds) {
    std::vector<double> energy(300, 0.0);  // lag 0..299 after the simulator's delay
    for (uint64_t seed = 1; seed <= seeds; ++seed) {
      ChannelSettings settings;
      settings.model = model;
      settings.seed = seed;
      const std::vector<double> out = run(settings, burst);
      const std::size_t origin = centre + hilbertDelay;
      // Eight samples: two carrier periods, so the energy does not depend on
      // the carrier phase the tap gives.
      for (std::size_t lag = 0; lag < energy.size(); ++lag) {
        for (std::size_t j = 0; j < 8; ++j) {
          const double v = out[origin + lag + j - 4];
          energy[lag] += v * v / double(seeds);
        }
      }
    }
    return energy;
  };
  const std::vector<double> direct = energyProfile(ChannelModel::Awgn, 1);
  // One path without fading: nothing but the burst itself at lag 0.
  EXPECT_LT(*std::max_element(direct.begin() + 16, direct.end()), 1e-4 * direct[0]);

  for (const auto& w : kWatterson) {
    const auto delay = std::size_t(std::lround(w.delayMs * 1e-3 * kRate));
    // 128 seeds: each path's mean power ratio is then 0.5 with a 9 % spread.
    const std::vector<double> energy = energyProfile(w.model, 128);
    // The window (lags -4..+3) is half a sample off centre: the peak may sit one late.
    const auto peak = std::max_element(energy.begin() + std::ptrdiff_t(delay / 2), energy.end());
    EXPECT_NEAR(double(peak - energy.begin()), double(delay), 1.0) << "model " << int(w.model);
    EXPECT_NEAR(energy[0] / direct[0], 0.5, 0.15) << "first path, model " << int(w.model);
    EXPECT_NEAR(energy[delay] / direct[0], 0.5, 0.15) << "second path, model " << int(w.model);
    // Nothing between the paths or after the second.
    EXPECT_LT(energy[delay / 2], 0.03 * direct[0]) << "model " << int(w.model);
    EXPECT_LT(*std::max_element(energy.begin() + std::ptrdiff_t(delay + 16), energy.end()),
              0.01 * direct[0])
        << "model " << int(w.model);
  }
}

TEST(ChannelSimulator, FadingIsRayleighWithTheDopplerSpreadOfEachModel) {
  // The fading is set in seconds, so it is measured at 4000/s, where a long
  // enough run is cheap. A 1000 Hz tone (a quarter of the rate) makes the
  // output's samples read the channel's complex gain h directly:
  // y[4k] = Re h and y[4k+1] = -Im h.
  const double rate = 4000.0;
  for (const auto& w : kWatterson) {
    // A Gaussian Doppler spectrum of standard deviation spread/2 gives the
    // autocorrelation exp(-pi^2 spread^2 tau^2 / 2): it halves at
    // tau = sqrt(2 ln 2) / (pi spread).
    const double halfTime = std::sqrt(2.0 * std::log(2.0)) / (kPi * w.spreadHz);
    // 400 of those times estimate the correlation there to about 0.06.
    const auto total = std::size_t(400.0 * halfTime * rate);
    // About 32 readings of h per half time, each at a multiple of 4 samples.
    const auto step = std::size_t(std::max(1.0, std::round(halfTime * rate / 128.0))) * 4;
    ChannelSettings settings;
    settings.model = w.model;
    settings.seed = 7;
    ChannelSimulator channel(settings, 0.5, rate);
    const std::vector<double> block = tone(1000.0, 1.0, 4096, rate);  // whole periods: repeats
    // out[0] keeps the previous block's last sample, for a pair that straddles two blocks.
    std::vector<double> out(block.size() + 1, 0.0);
    std::vector<std::complex<double>> h;
    std::size_t done = 0, next = channel.delay() + 400;
    while (done < total) {
      out[0] = out.back();
      channel.process(block.data(), out.data() + 1, block.size());
      done += block.size();
      for (; next + 1 < done; next += step) {
        const std::size_t i = next + block.size() - done;  // index of sample next in out, less 1
        h.emplace_back(out[i + 1], -out[i + 2]);
      }
    }
    double power = 0.0, deepFades = 0.0;
    for (const auto& v : h) power += std::norm(v) / double(h.size());
    for (const auto& v : h) deepFades += std::norm(v) < 0.1 * power ? 1.0 / double(h.size()) : 0.0;
    // Both paths together keep the tone's level over the long run (the
    // estimate's spread here is about 7 %).
    EXPECT_NEAR(power, 1.0, 0.25) << "model " << int(w.model);
    // Rayleigh: the power is exponential, below a tenth of its mean for
    // 1 - exp(-0.1) = 9.5 % of the time; a fixed or Rician gain fades far less.
    EXPECT_NEAR(deepFades, 0.095, 0.04) << "model " << int(w.model);

    const auto correlation = [&](std::size_t lagSteps) {
      std::complex<double> sum = 0.0;
      for (std::size_t i = 0; i + lagSteps < h.size(); ++i) sum += h[i + lagSteps] * std::conj(h[i]);
      return sum.real() / (power * double(h.size() - lagSteps));
    };
    // The spread each correlation implies, at half and at the full half time:
    // within 15 % (other seeds scatter by up to 7 %); twice or half the
    // spread would move the correlation at the half time to 0.06 or 0.84.
    for (const std::size_t lagSteps : {16, 32}) {
      const double tau = double(lagSteps * step) / rate;
      const double rho = correlation(lagSteps);
      ASSERT_GT(rho, 0.0) << "model " << int(w.model);
      const double spread = std::sqrt(-2.0 * std::log(rho)) / (kPi * tau);
      EXPECT_NEAR(spread / w.spreadHz, 1.0, 0.15) << "model " << int(w.model) << " lag " << tau << " s";
    }
  }
}

TEST(ChannelSimulator, SameSeedRepeatsInAnyBlockingAndOtherSeedsDiffer) {
  const std::vector<double> in = whiteNoise(20000, 3);
  const double power = meanPower(in.data(), in.size());
  ChannelSettings settings;
  settings.model = ChannelModel::Flutter;
  settings.snrDb = 10.0;
  settings.offsetHz = 7.5;
  settings.seed = 42;
  const std::vector<double> whole = run(settings, in);

  // In place, in blocks of awkward sizes: bit for bit the same.
  ChannelSimulator channel(settings, power);
  std::vector<double> blocks = in;
  const std::size_t sizes[] = {1, 7, 0, 1000, 4096, 3, 513};
  std::size_t at = 0;
  for (std::size_t k = 0; at < blocks.size(); ++k) {
    const std::size_t n = std::min(sizes[k % std::size(sizes)], blocks.size() - at);
    channel.process(blocks.data() + at, blocks.data() + at, n);
    at += n;
  }
  EXPECT_EQ(blocks, whole);

  // Another seed: other noise (Awgn), other fading (Poor without noise).
  struct Case {
    ChannelModel model;
    std::optional<double> snrDb;
  };
  for (const Case c : {Case{ChannelModel::Awgn, 10.0}, Case{ChannelModel::Poor, std::nullopt}}) {
    ChannelSettings a;
    a.model = c.model;
    a.snrDb = c.snrDb;
    a.seed = 42;
    ChannelSettings b = a;
    b.seed = 43;
    const std::vector<double> outA = run(a, in);
    const std::vector<double> outB = run(b, in);
    std::vector<double> difference(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) difference[i] = outA[i] - outB[i];
    // Independent noise or fading: the difference is as strong as the
    // varying part itself, not a rounding residue.
    EXPECT_GT(meanPower(difference.data(), in.size()), 0.05 * power) << "model " << int(c.model);
  }

  // Noise and fading have their own generators: adding noise to a run leaves
  // its fading alone, so the difference is exactly the noise asked for.
  ChannelSettings quiet = settings;
  quiet.snrDb.reset();
  const std::vector<double> clean = run(quiet, in);
  std::vector<double> noise(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) noise[i] = whole[i] - clean[i];
  const double expected = power / 10.0 * (kRate / 2.0) / 3000.0;
  // 20000 samples estimate the variance to 1 %.
  EXPECT_NEAR(meanPower(noise.data(), noise.size()) / expected, 1.0, 0.05);
}

}  // namespace
}  // namespace torva
