#include "dsp/Resamplers.h"

#include <gtest/gtest.h>

#include <array>
#include <numeric>

#include "dsp/LowpassTaps.h"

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

}  // namespace
}  // namespace torva
