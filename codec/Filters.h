#pragma once
// Windowed-sinc FIR designs for the voicing bands, used by the analysis
// (band voicing) and by the synthesis (mixed excitation) alike, so both
// split the spectrum at the same places.

#include <array>
#include <cmath>
#include <numbers>

namespace torva::codec {

// Linear-phase low-pass, cutoff [Hz] at 8000/s, unity gain at DC.
template <std::size_t N>
void designLowpass(double cutoff, std::array<double, N>& h) {
  const double fc = cutoff / 8000.0;
  const double mid = 0.5 * (static_cast<double>(N) - 1.0);
  double sum = 0.0;
  for (std::size_t i = 0; i < N; ++i) {
    const double t = static_cast<double>(i) - mid;
    const double sinc = t == 0.0 ? 2.0 * fc : std::sin(2.0 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    const double win = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / (static_cast<double>(N) - 1.0));
    h[i] = sinc * win;
    sum += h[i];
  }
  for (double& v : h) v /= sum;
}

}  // namespace torva::codec
