#pragma once
// The four fixed-ratio converters between the 48000/s devices and the
// 12000/s modem and 8000/s codec rates. All use lowpassTaps; each keeps its
// own history, zero at start and never cleared (it carries across blocks and
// across receive/transmit switches). Computed 16-bit samples saturate.

#include <cstdint>

#include "base/HistoryRing.h"

namespace torva {

// Receive path: 4 samples at 48000/s in, one unscaled double at 12000/s out.
class Decimator48to12 {
 public:
  double decimate48to12(const int16_t* in);

 private:
  HistoryRing<double, 30> history_;
};

// Voice encode path: 6 samples at 48000/s in, one sample at 8000/s out.
class Decimator48to8 {
 public:
  int16_t decimate48to8(const int16_t* in);

 private:
  HistoryRing<double, 30> history_;
};

// Voice decode path: one sample at 8000/s in, out[0..5] at 48000/s.
class Interpolator8to48 {
 public:
  // Reciprocal of the sum of taps 5, 11, 17, 23, 29: unity DC gain on the
  // first and last phases.
  static constexpr double kGain = 6.0331791914;

  void interpolate8to48(int16_t* out, int16_t x);

 private:
  HistoryRing<double, 5> history_;
};

// Modulator output stage: one double at 12000/s (nominally -1..+1) in,
// out[0..3] at 48000/s in sample units.
class Interpolator12to48 {
 public:
  // Reciprocal (to six decimals) of the sum of taps 4, 8, ..., 28.
  static constexpr double kGain = 4.040142;
  static constexpr double kFullScale = 32767.0;

  void interpolate12to48(int16_t* out, double y);

 private:
  HistoryRing<double, 7> history_;
};

}  // namespace torva
