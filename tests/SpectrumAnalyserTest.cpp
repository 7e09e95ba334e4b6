/*
 * Checks a 960-sample Hann-windowed spectrum against values worked out by hand. The fixture builds
 * the tables and fills the output with -1 before each test; the signal tests then fill the input,
 * run the analysis and compare the bins. At 6000 samples a second bins lie 6.25 Hz apart, and bin
 * j stands for (j + 48) x 6.25 Hz.
 */
#include "display/SpectrumAnalyser.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <numbers>

namespace torva {
namespace {

class SpectrumAnalyserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    analyser.initSpectrumTables();
    bins.fill(-1.0);  // entry 0 must keep this
  }
  void tone(double amplitude, double frequencyHz, double phase) {
    for (int i = 0; i < 960; ++i) {
      input[i] = amplitude * std::cos(2 * std::numbers::pi * frequencyHz * i / 6000.0 + phase);
    }
  }
  SpectrumAnalyser analyser;
  std::array<double, 960> input{};
  std::array<double, 400> bins{};
};

TEST_F(SpectrumAnalyserTest, TablesStartAndTurnWhereExpected) {
  EXPECT_EQ(analyser.spectrumWindow()[0], 0.0);
  EXPECT_EQ(analyser.spectrumSine()[0], 0.0);
  EXPECT_EQ(analyser.spectrumCosine()[0], 1.0);
  // A peak at entry 480 means a window periodic in 960; a symmetric one would peak between 479 and
  // 480.
  EXPECT_NEAR(analyser.spectrumWindow()[480], 1.0, 1e-15);
  EXPECT_NEAR(analyser.spectrumCosine()[480], -1.0, 1e-15);
  for (int i = 0; i < 960; ++i) {
    // The incremental angle wraps at pi; the tables must equal i x 2 pi / 960.
    const double a = i * 2 * std::numbers::pi / 960;
    EXPECT_NEAR(analyser.spectrumSine()[i], std::sin(a), 1e-12) << i;
    EXPECT_NEAR(analyser.spectrumCosine()[i], std::cos(a), 1e-12) << i;
  }
}

TEST_F(SpectrumAnalyserTest, ToneOnABinGivesTheHannMainLobe) {
  struct Case {
    int bin;
    double amplitude, phase;
  };
  // Bins 2 and 398 are the outermost whose neighbours, 1 and 399, are both checked bins.
  for (const Case& c : {Case{2, 1000.0, 0.0}, Case{152, 8000.0, 1.0}, Case{192, 30000.0, -2.0},
                        Case{398, 500.0, 0.5}}) {
    tone(c.amplitude, (c.bin + 48) * 6.25, c.phase);
    analyser.analyseSpectrum(input.data(), bins.data());
    // 1e-9 relative: rounding of 960-term sums of exact table values.
    const double tol = c.amplitude * 1e-9;
    // Half the amplitude falls on the positive frequency and the window's mean halves it again:
    // 1000 gives 250, and 125 on each side.
    EXPECT_NEAR(bins[c.bin], c.amplitude / 4, tol) << c.bin;
    EXPECT_NEAR(bins[c.bin - 1], c.amplitude / 8, tol) << c.bin;
    EXPECT_NEAR(bins[c.bin + 1], c.amplitude / 8, tol) << c.bin;
    for (int j = 1; j < 400; ++j) {
      if (std::abs(j - c.bin) >= 2) {
        EXPECT_NEAR(bins[j], 0.0, tol) << c.bin << " at " << j;
      }
    }
    EXPECT_EQ(bins[0], -1.0);
  }
}

TEST_F(SpectrumAnalyserTest, DcAndSilenceGiveNothing) {
  input.fill(12345.0);
  analyser.analyseSpectrum(input.data(), bins.data());
  for (int j = 1; j < 400; ++j) EXPECT_NEAR(bins[j], 0.0, 1e-8) << j;
  input.fill(0.0);
  analyser.analyseSpectrum(input.data(), bins.data());
  // Exact zeros also demand that no residue of the previous run remains.
  for (int j = 1; j < 400; ++j) EXPECT_EQ(bins[j], 0.0) << j;
  EXPECT_EQ(bins[0], -1.0);
}

TEST_F(SpectrumAnalyserTest, ToneBetweenBinsSplitsBetweenNeighbours) {
  // 928.125 Hz, midway between bin 100 at 925 Hz and bin 101 at 931.25 Hz.
  tone(1000.0, (100 + 48) * 6.25 + 3.125, 0.0);
  analyser.analyseSpectrum(input.data(), bins.data());
  EXPECT_NEAR(bins[100], bins[101], 1.0);
  EXPECT_GT(bins[100], bins[99]);
  EXPECT_GT(bins[101], bins[102]);
}

}  // namespace
}  // namespace torva
