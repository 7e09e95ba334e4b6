// Soft decisions: the differential product puts each step on its axis, the
// signs of the log-likelihood ratios are the natural-binary bits of the
// decided dibit, and their sizes say how often such a bit is wrong.

#include "dsp/SoftDemapper.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>

namespace torva {
namespace {

// A carrier value as the front end gives it: its angle is measured from the
// imaginary axis, and a step of d quarter turns adds d x 90 degrees to it.
Complex carrierAt(double amplitude, double angle) { return {amplitude * std::sin(angle), amplitude * std::cos(angle)}; }

constexpr double kQuarter = std::numbers::pi / 2;

TEST(SoftDemapper, TheProductPutsEachStepOnItsAxis) {
  for (const double start : {0.0, 0.3, -2.0, 3.1}) {
    for (int d = 0; d < 4; ++d) {
      const Complex before = carrierAt(2.0, start);
      const Complex now = carrierAt(3.0, start + d * kQuarter);
      const Complex z = differentialProduct(now, before);
      EXPECT_NEAR(z.re, 6.0 * std::cos(d * kQuarter), 1e-12) << start << " " << d;
      EXPECT_NEAR(z.im, 6.0 * std::sin(d * kQuarter), 1e-12) << start << " " << d;
      EXPECT_EQ(productDibit(z), d);
      // Up to 44 degrees off the step is still the step.
      const Complex off = differentialProduct(carrierAt(3.0, start + d * kQuarter + 0.77), before);
      EXPECT_EQ(productDibit(off), d);
    }
  }
}

TEST(SoftDemapper, SignsAreTheNaturalBinaryBitsAndTheFirstSymbolSaysNothing) {
  SoftDemapper soft;
  std::mt19937 rng(11);
  std::normal_distribution<double> jitter(0.0, 0.05);  // [radians]
  CarrierSet values{};
  std::array<double, kCarrierCount> angles{};
  std::array<float, SoftDemapper::kSymbolLlrs> llrs{};
  for (int symbol = 0; symbol < 40; ++symbol) {
    std::array<int, kCarrierCount> dibits{};
    for (int k = 0; k < kCarrierCount; ++k) {
      dibits[k] = int(rng() % 4);
      angles[k] += dibits[k] * kQuarter + jitter(rng);
      values[k] = carrierAt(1.0 + 0.1 * k, angles[k]);
    }
    soft.demapSymbol(values, llrs.data());
    if (symbol == 0) {
      // No estimate of the noise yet.
      for (float v : llrs) EXPECT_EQ(v, 0.0f);
      continue;
    }
    for (int k = 0; k < kCarrierCount; ++k) {
      if (k == kPilotCarrier) continue;
      const int m = k < kPilotCarrier ? k : k - 1;
      const int d = dibits[k];
      EXPECT_EQ(llrs[2 * m] > 0, (d & 1) == 1) << symbol << " carrier " << k;
      EXPECT_EQ(llrs[2 * m + 1] > 0, (d >> 1) == 1) << symbol << " carrier " << k;
      // Steps 0.05 rad off their axes in noise of that size: sure bits.
      if (symbol > 20) {
        EXPECT_GT(std::abs(llrs[2 * m]), 8.0f);
        EXPECT_LE(std::abs(llrs[2 * m]), SoftDemapper::kLlrLimit);
      }
    }
  }
  EXPECT_GT(soft.noisePower(), 0.0);
}

TEST(SoftDemapper, ANoiselessSignalIsAsSureAsTheLimit) {
  SoftDemapper soft;
  CarrierSet values{};
  std::array<float, SoftDemapper::kSymbolLlrs> llrs{};
  for (int symbol = 0; symbol < 5; ++symbol) {
    for (int k = 0; k < kCarrierCount; ++k) values[k] = carrierAt(5.0, symbol * k * kQuarter);
    soft.demapSymbol(values, llrs.data());
  }
  for (int m = 0; m < 14; ++m) {
    const int k = m < kPilotCarrier ? m : m + 1;
    const int d = k % 4;  // carrier k steps by k quarter turns
    EXPECT_EQ(llrs[2 * m], (d & 1) ? SoftDemapper::kLlrLimit : -SoftDemapper::kLlrLimit) << k;
    EXPECT_EQ(llrs[2 * m + 1], (d >> 1) ? SoftDemapper::kLlrLimit : -SoftDemapper::kLlrLimit) << k;
  }
}

// A bit given a ratio L is wrong with probability 1 / (1 + e^|L|), if the
// ratios are what they claim. Gaussian noise on the carrier values, at
// three signal-to-noise ratios; the bits are binned by |L|.
TEST(SoftDemapper, RatiosSayHowOftenABitIsWrong) {
  for (const double esN0Db : {4.0, 8.0, 12.0}) {
    SCOPED_TRACE(esN0Db);
    SoftDemapper soft;
    std::mt19937 rng(5);
    const double sigma = std::sqrt(0.5 / std::pow(10.0, esN0Db / 10));  // per dimension, unit amplitude
    std::normal_distribution<double> noise(0.0, sigma);
    std::array<double, kCarrierCount> angles{};
    CarrierSet values{};
    std::array<float, SoftDemapper::kSymbolLlrs> llrs{};
    constexpr int kBins = 4;  // |L| in 0..1, 1..2, 2..4, 4..8
    const double edges[kBins + 1] = {0, 1, 2, 4, 8};
    std::array<double, kBins> wrong{}, total{}, predicted{};
    std::array<int, kCarrierCount> dibits{};
    double noiseSum = 0.0;
    int noiseCount = 0;
    for (int symbol = 0; symbol < 20000; ++symbol) {
      for (int k = 0; k < kCarrierCount; ++k) {
        dibits[k] = int(rng() % 4);
        angles[k] += dibits[k] * kQuarter;
        const Complex clean = carrierAt(1.0, angles[k]);
        const double nr = noise(rng);
        const double ni = noise(rng);
        values[k] = {clean.re + nr, clean.im + ni};
      }
      soft.demapSymbol(values, llrs.data());
      if (symbol < 50) continue;
      noiseSum += soft.noisePower();
      ++noiseCount;
      for (int i = 0; i < SoftDemapper::kSymbolLlrs; ++i) {
        const int m = i / 2;
        const int k = m < kPilotCarrier ? m : m + 1;
        const int bit = i % 2 == 0 ? dibits[k] & 1 : dibits[k] >> 1;
        const double l = std::abs(llrs[i]);
        for (int b = 0; b < kBins; ++b) {
          if (l >= edges[b] && l < edges[b + 1]) {
            total[b] += 1;
            wrong[b] += (llrs[i] > 0) != (bit == 1);
            predicted[b] += 1 / (1 + std::exp(l));
          }
        }
      }
    }
    // The noise estimate itself, within 10 % on average (it follows about
    // 20 symbols, so one reading scatters by several per cent).
    EXPECT_NEAR(noiseSum / noiseCount, 2 * sigma * sigma, 0.1 * 2 * sigma * sigma);
    for (int b = 0; b < kBins; ++b) {
      if (wrong[b] < 100) continue;  // too few to tell
      // Max-log ratios of a differential detector are not exact: within a
      // factor of 1.6 of the error rate they promise.
      const double ratio = wrong[b] / predicted[b];
      EXPECT_GT(ratio, 1 / 1.6) << "bin " << b << ": " << wrong[b] << " of " << total[b];
      EXPECT_LT(ratio, 1.6) << "bin " << b << ": " << wrong[b] << " of " << total[b];
    }
  }
}

}  // namespace
}  // namespace torva
