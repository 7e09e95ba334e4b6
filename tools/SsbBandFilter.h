#pragma once
// White noise through a receiver's SSB filter: a fourth-order Butterworth
// band of about 300..3000 Hz at 48000/s, scaled so that unit-variance
// white noise in gives unit power out. For tests and benches that make
// what a receiver hears between overs; the caller draws the noise.

#include <array>
#include <cmath>
#include <numbers>

namespace torva {

class SsbBandFilter {
 public:
  double step(double x) {
    for (auto& s : sections_) x = s.step(x);
    return x * kBandGain;
  }

 private:
  struct Biquad {
    double b0, b1, b2, a1, a2;
    double z1 = 0.0, z2 = 0.0;
    double step(double x) {
      const double y = b0 * x + z1;
      z1 = b1 * x - a1 * y + z2;
      z2 = b2 * x - a2 * y;
      return y;
    }
  };
  static Biquad section(double hz, double q, bool high) {
    const double w = 2 * std::numbers::pi * hz / 48000.0, alpha = std::sin(w) / (2 * q), c = std::cos(w);
    const double a0 = 1 + alpha;
    if (high) return {(1 + c) / 2 / a0, -(1 + c) / a0, (1 + c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
    return {(1 - c) / 2 / a0, (1 - c) / a0, (1 - c) / 2 / a0, -2 * c / a0, (1 - alpha) / a0};
  }
  // Unit power out of 300..3000 Hz of unit-variance white noise: sqrt(24000 / 2700).
  static constexpr double kBandGain = 2.98;
  std::array<Biquad, 4> sections_ = {section(3000, 0.54, false), section(3000, 1.31, false),
                                     section(300, 0.54, true), section(300, 1.31, true)};
};

}  // namespace torva
