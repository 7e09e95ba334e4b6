#include "dsp/Resamplers.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "dsp/LowpassTaps.h"
#include "base/Saturate.h"

namespace torva {
namespace {

TEST(LowpassTaps, AreSymmetricWithTheDocumentedSums) {
  for (int k = 0; k < kLowpassLength; ++k) EXPECT_EQ(lowpassTaps[k], lowpassTaps[29 - k]);
  EXPECT_NEAR(std::accumulate(lowpassTaps.begin(), lowpassTaps.end(), 0.0), 0.9951814038, 1e-10);
  double phase0 = 0.0;  // taps 5, 11, 17, 23, 29: the 8 -> 48 interpolator's outer phase
  for (int j = 0; j < 5; ++j) phase0 += lowpassTaps[6 * j + 5];
  EXPECT_NEAR(1.0 / phase0, Interpolator8to48::kGain, 1e-8);
  double phase12 = 0.0;  // taps 4, 8, ..., 28
  for (int j = 0; j < 7; ++j) phase12 += lowpassTaps[4 * j + 4];
  EXPECT_NEAR(1.0 / phase12, Interpolator12to48::kGain, 1e-6);
}

TEST(Decimator48to12, FirstOutputSeesOnlyTheNewestFourTaps) {
  for (int16_t v : {1000, -32768, 32767}) {
    Decimator48to12 decimator;
    const std::array<int16_t, 4> block = {v, v, v, v};
    // taps 26..29 sum to 0.012678964
    EXPECT_NEAR(decimator.decimate48to12(block.data()), v * 0.012678964, std::abs(v) * 1e-9);
  }
}

TEST(Decimator48to12, ConstantInputSettlesAtTheTapSum) {
  Decimator48to12 decimator;
  const std::array<int16_t, 4> block = {1000, 1000, 1000, 1000};
  double y = 0;
  for (int i = 0; i < 8; ++i) y = decimator.decimate48to12(block.data());  // 32 >= 30 samples
  EXPECT_NEAR(y, 995.1814038, 1e-6);
}

struct ConstantCase {
  int16_t in;
  int16_t out;
};

TEST(Decimator48to8, TruncatesTowardZeroAndSaturates) {
  const ConstantCase cases[] = {
      {10000, 9951},   // 9951.814...
      {-10000, -9951},  // toward zero, not -9952
      {-3, -2},         // -2.9855...
      {3, 2},
  };
  for (const auto& c : cases) {
    Decimator48to8 decimator;
    const std::array<int16_t, 6> block = {c.in, c.in, c.in, c.in, c.in, c.in};
    int16_t y = 0;
    for (int i = 0; i < 5; ++i) y = decimator.decimate48to8(block.data());
    EXPECT_EQ(y, c.out) << c.in;
  }
  // Full scale with the signs of the taps: the sum of |taps| exceeds 1, so
  // the result would wrap to a large negative value without saturation.
  std::array<int16_t, 30> worst{};
  for (int j = 0; j < 30; ++j) worst[j] = lowpassTaps[j] >= 0 ? 32767 : -32768;
  Decimator48to8 decimator;
  int16_t y = 0;
  for (int i = 0; i < 5; ++i) y = decimator.decimate48to8(worst.data() + 6 * i);
  EXPECT_EQ(y, 32767);
}

TEST(Interpolator8to48, ConstantInputGivesTheDocumentedPhases) {
  Interpolator8to48 interpolator;
  std::array<int16_t, 6> out{};
  for (int i = 0; i < 5; ++i) interpolator.interpolate8to48(out.data(), 10000);
  EXPECT_EQ(out, (std::array<int16_t, 6>{9999, 10012, 10008, 10008, 10012, 9999}));
}

TEST(Interpolator8to48, FullScaleSaturatesInsteadOfWrapping) {
  for (int16_t x : {32767, -32768}) {
    Interpolator8to48 interpolator;
    std::array<int16_t, 6> out{};
    for (int i = 0; i < 5; ++i) interpolator.interpolate8to48(out.data(), x);
    // Phases 1..4 have gains above 1 (32767 -> 32806): they saturate.
    const std::array<int16_t, 6> expected =
        x > 0 ? std::array<int16_t, 6>{32766, 32767, 32767, 32767, 32767, 32766}
              : std::array<int16_t, 6>{-32767, -32768, -32768, -32768, -32768, -32767};
    EXPECT_EQ(out, expected) << x;
  }
}

TEST(Interpolator12to48, ConstantInputGivesTheDocumentedPhases) {
  struct Case {
    double in;
    std::array<int16_t, 4> out;
  };
  const Case cases[] = {
      {0.5, {16383, 16454, 16454, 16383}},
      // The middle phases reach +-32908: saturated, not wrapped to -32628.
      {1.0, {32766, 32767, 32767, 32766}},
      {-1.0, {-32766, -32768, -32768, -32766}},
      {0.0, {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    Interpolator12to48 interpolator;
    std::array<int16_t, 4> out{};
    for (int i = 0; i < 7; ++i) interpolator.interpolate12to48(out.data(), c.in);
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Resamplers, HistoriesCarryAcrossCalls) {
  // A unit step through the 8 -> 48 interpolator rises over five calls: the
  // history is kept between calls, never cleared.
  Interpolator8to48 interpolator;
  std::array<int16_t, 6> out{};
  int previous = -1;
  for (int i = 0; i < 5; ++i) {
    interpolator.interpolate8to48(out.data(), 10000);
    EXPECT_NE(out[0], previous);
    previous = out[0];
  }
}

// ---------------------------------------------------------------------------
// Against the textbook forms: a full-rate FIR over the whole stream, then
// every k-th output (decimators), or zero-stuffing followed by the same FIR
// (interpolators). Neither carries history rings or phases, so a converter
// that walks its ring from the wrong end or takes its phases in the wrong
// order disagrees with them on an input that is not symmetric in time.

// A seeded sweep: a chirp from 50 Hz to 3.5 kHz at 48000/s plus white noise,
// well inside 16 bits so that saturation does not hide anything.
std::vector<double> sweep(std::size_t n, double rate, double amplitude, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> noise(-0.3, 0.3);
  std::vector<double> x(n);
  const double f0 = 50.0, f1 = 3500.0, duration = static_cast<double>(n) / rate;
  for (std::size_t i = 0; i < n; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double phase = 2 * M_PI * (f0 * t + (f1 - f0) * t * t / (2 * duration));
    x[i] = amplitude * (0.6 * std::sin(phase) + noise(rng));
  }
  return x;
}

// y[n] = sum_k taps[k] u[n - k], with u zero before the stream starts.
double fir(const std::vector<double>& u, std::size_t n, const std::array<double, kLowpassLength>& taps) {
  double sum = 0.0;
  for (std::size_t k = 0; k < taps.size() && k <= n; ++k) sum += taps[k] * u[n - k];
  return sum;
}

// A converter's 16-bit output against the reference value v: exactly its
// truncation, except within 1e-7 of an integer, where the two summation
// orders may round to either side of it.
void expectSample(int16_t got, double v, std::size_t index) {
  const double nearest = std::round(v);
  if (std::abs(v - nearest) < 1e-7) {
    EXPECT_LE(std::abs(got - toSample16(v)), 1) << "output " << index << " reference " << v;
  } else {
    EXPECT_EQ(got, toSample16(v)) << "output " << index << " reference " << v;
  }
}

TEST(ResamplersAgainstReference, DecimatorsAreTheFullRateFilterEveryKthSample) {
  const std::vector<double> x = sweep(48000, 48000.0, 12000.0, 7);
  std::vector<int16_t> pcm(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) pcm[i] = static_cast<int16_t>(std::lround(x[i]));
  const std::vector<double> u(pcm.begin(), pcm.end());

  Decimator48to12 to12;
  for (std::size_t m = 0; 4 * m + 4 <= pcm.size(); ++m) {
    const double got = to12.decimate48to12(pcm.data() + 4 * m);
    // Accumulation order differs from the reference: 1e-9 of full scale.
    ASSERT_NEAR(got, fir(u, 4 * m + 3, lowpassTaps), 32768.0 * 1e-9) << "output " << m;
  }
  Decimator48to8 to8;
  for (std::size_t m = 0; 6 * m + 6 <= pcm.size(); ++m) {
    expectSample(to8.decimate48to8(pcm.data() + 6 * m), fir(u, 6 * m + 5, lowpassTaps), m);
  }
}

TEST(ResamplersAgainstReference, InterpolatorsAreZeroStuffingThenTheFilter) {
  // 8000/s in, every input at position 6m + 5 of the 48000/s stream: the
  // converter's outputs 0..5 for input m are the filtered stream at 6m + 5
  // .. 6m + 10 (the polyphase form is the same sum, taken phase by phase).
  {
    const std::vector<double> x = sweep(8000, 8000.0, 12000.0, 8);
    std::vector<int16_t> in(x.size());
    for (std::size_t i = 0; i < x.size(); ++i) in[i] = static_cast<int16_t>(std::lround(x[i]));
    std::vector<double> u(6 * in.size() + 6, 0.0);
    for (std::size_t m = 0; m < in.size(); ++m) u[6 * m + 5] = in[m];
    Interpolator8to48 to48;
    std::array<int16_t, 6> out{};
    for (std::size_t m = 0; m < in.size(); ++m) {
      to48.interpolate8to48(out.data(), in[m]);
      for (int i = 0; i < 6; ++i) {
        expectSample(out[i], Interpolator8to48::kGain * fir(u, 6 * m + 5 + i, lowpassTaps), 6 * m + i);
      }
    }
  }
  // 12000/s in at position 4m: outputs 0..3 are the filtered stream at
  // 4m + 1 .. 4m + 4. This converter's seven-sample history leaves out the
  // two outermost taps, so its reference filter has taps 0 and 29 at zero.
  {
    const std::vector<double> y = sweep(12000, 12000.0, 0.35, 9);
    std::array<double, kLowpassLength> inner = lowpassTaps;
    inner.front() = 0.0;
    inner.back() = 0.0;
    std::vector<double> u(4 * y.size() + 4, 0.0);
    for (std::size_t m = 0; m < y.size(); ++m) u[4 * m] = y[m];
    Interpolator12to48 to48;
    std::array<int16_t, 4> out{};
    for (std::size_t m = 0; m < y.size(); ++m) {
      to48.interpolate12to48(out.data(), y[m]);
      for (int i = 0; i < 4; ++i) {
        const double v = Interpolator12to48::kGain * Interpolator12to48::kFullScale * fir(u, 4 * m + 1 + i, inner);
        expectSample(out[i], v, 4 * m + i);
      }
    }
  }
}

}  // namespace
}  // namespace torva
