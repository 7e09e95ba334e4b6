#pragma once
// In-place radix-2 complex FFT of a fixed power-of-two size, on separate
// real and imaginary arrays. forward computes X[k] = sum x[n] e^(-2 pi i k n / N);
// inverse the same with +i, unscaled. The tables are built by build(), not by
// the constructor, so an owner can stay constant-initialised; nothing
// allocates.

#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace torva {

template <int kLog2>
class Fft {
 public:
  static constexpr int kSize = 1 << kLog2;
  using Buffer = std::array<double, kSize>;

  constexpr Fft() = default;

  void build() {
    for (int k = 0; k < kSize / 2; ++k) {
      const double a = 2.0 * std::numbers::pi * k / kSize;
      cosine_[k] = std::cos(a);
      sine_[k] = std::sin(a);
    }
    for (int i = 0; i < kSize; ++i) {
      int r = 0;
      for (int bit = 0; bit < kLog2; ++bit) r |= ((i >> bit) & 1) << (kLog2 - 1 - bit);
      reversed_[i] = static_cast<uint16_t>(r);
    }
  }

  void forward(Buffer& re, Buffer& im) const { transform(re, im, -1.0); }
  void inverse(Buffer& re, Buffer& im) const { transform(re, im, 1.0); }

 private:
  void transform(Buffer& re, Buffer& im, double sign) const {
    for (int i = 0; i < kSize; ++i) {
      const int j = reversed_[i];
      if (j > i) {
        std::swap(re[i], re[j]);
        std::swap(im[i], im[j]);
      }
    }
    // First stage: twiddles all 1.
    for (int i = 0; i < kSize; i += 2) {
      const double ar = re[i], ai = im[i];
      re[i] = ar + re[i + 1];
      im[i] = ai + im[i + 1];
      re[i + 1] = ar - re[i + 1];
      im[i + 1] = ai - im[i + 1];
    }
    // Second stage: twiddles 1 and -+i.
    for (int i = 0; i < kSize; i += 4) {
      const double ar = re[i], ai = im[i];
      re[i] = ar + re[i + 2];
      im[i] = ai + im[i + 2];
      re[i + 2] = ar - re[i + 2];
      im[i + 2] = ai - im[i + 2];
      const double tr = -sign * im[i + 3];
      const double ti = sign * re[i + 3];
      const double br = re[i + 1], bi = im[i + 1];
      re[i + 1] = br + tr;
      im[i + 1] = bi + ti;
      re[i + 3] = br - tr;
      im[i + 3] = bi - ti;
    }
    for (int half = 4; half < kSize; half *= 2) {
      const int step = kSize / (2 * half);
      for (int start = 0; start < kSize; start += 2 * half) {
        for (int k = 0; k < half; ++k) {
          const double wr = cosine_[k * step];
          const double wi = sign * sine_[k * step];
          const int a = start + k;
          const int b = a + half;
          const double tr = re[b] * wr - im[b] * wi;
          const double ti = re[b] * wi + im[b] * wr;
          re[b] = re[a] - tr;
          im[b] = im[a] - ti;
          re[a] += tr;
          im[a] += ti;
        }
      }
    }
  }

  std::array<double, kSize / 2> cosine_{};
  std::array<double, kSize / 2> sine_{};
  std::array<uint16_t, kSize> reversed_{};
};

}  // namespace torva
