#pragma once
// Spectrum of one analysis window: 960 samples at 6000/s (160 ms, sample
// units) in, Hann-windowed, a direct DFT at bins 49..447 only. Output entry
// j (1..399) is the magnitude at (j + 48) x 6.25 Hz, divided by 960; entry 0
// is left alone. Sine and cosine come from tables built once.

#include <array>

namespace torva {

class SpectrumAnalyser {
 public:
  static constexpr int kWindowLength = 960;
  static constexpr int kOutputLength = 400;
  static constexpr int kFirstDftBin = 49;  // output entry 1
  static constexpr double kBinSpacingHz = 6.25;

  void initSpectrumTables();
  void analyseSpectrum(const double* input, double* output);

  const std::array<double, kWindowLength>& spectrumWindow() const { return window_; }
  const std::array<double, kWindowLength>& spectrumSine() const { return sine_; }
  const std::array<double, kWindowLength>& spectrumCosine() const { return cosine_; }

 private:
  std::array<double, kWindowLength> window_{};
  std::array<double, kWindowLength> sine_{};
  std::array<double, kWindowLength> cosine_{};
  std::array<double, kWindowLength> windowed_{};  // scratch of analyseSpectrum
};

}  // namespace torva
