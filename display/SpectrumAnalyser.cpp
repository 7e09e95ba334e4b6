/*
 * Correlates each windowed block against stored sine and cosine tables. initSpectrumTables must
 * run before analyseSpectrum, because the tables start as zeros and would give zero magnitudes.
 * Calls share one scratch array, so an instance serves one call at a time.
 */
#include "display/SpectrumAnalyser.h"

#include <cmath>
#include <numbers>

namespace torva {

void SpectrumAnalyser::initSpectrumTables() {
  constexpr double pi = std::numbers::pi;
  const double step = 2 * pi / kWindowLength;
  double a = 0.0;
  for (int i = 0; i < kWindowLength; ++i) {
    window_[i] = (1 - std::cos(a)) * 0.5;
    sine_[i] = std::sin(a);
    cosine_[i] = std::cos(a);
    a += step;
    if (a >= pi) a -= 2 * pi;
  }
}

void SpectrumAnalyser::analyseSpectrum(const double* input, double* output) {
  for (int i = 0; i < kWindowLength; ++i) windowed_[i] = window_[i] * input[i];
  for (int j = 1; j < kOutputLength; ++j) {
    const int k = j + kFirstDftBin - 1;
    double sumSin = 0.0;
    double sumCos = 0.0;
    // index = k * i mod 960, stepped instead of multiplied.
    int index = 0;
    for (int i = 0; i < kWindowLength; ++i) {
      sumSin += windowed_[i] * sine_[index];
      sumCos += windowed_[i] * cosine_[index];
      index += k;
      // One subtraction is enough because k stays below 960: for k = 447, index 894 steps to 1341
      // and wraps to 381.
      if (index >= kWindowLength) index -= kWindowLength;
    }
    const double s = sumSin / kWindowLength;
    const double c = sumCos / kWindowLength;
    output[j] = std::sqrt(s * s + c * c);
  }
}

}  // namespace torva
