#pragma once
// Turns one symbol of the current frame into 960 samples at 48000/s.
// 2400/s complex: the 15-carrier symbol as one 32-sample period, shaped by
// taps 0..191 of the pulse and overlap-added with the tails of the three
// previous symbols; optional ALC; the 35-tap basebandFilter. 12000/s real:
// 5x interpolation with lowpassTaps, mixing up to the transmit frequency,
// clipping to +-1. 48000/s: interpolate12to48. Nothing is reset between
// transmit cycles: the tails of the last symbols go out with the next ones.

#include <array>
#include <cstdint>

#include "base/Complex.h"
#include "base/HistoryRing.h"
#include "dsp/Resamplers.h"

namespace torva {

class FrameBuilder;
class ModemTables;
class Tuning;

class Modulator {
 public:
  static constexpr int kSymbolOutputLength = 960;  // [samples at 48000/s]
  static constexpr double kAlcTarget = 3.5;
  static constexpr double kAlcGainLimit = 1.3;

  Modulator(const ModemTables& tables, FrameBuilder& frame, const Tuning& tuning)
      : tables_(tables), frame_(frame), tuning_(tuning) {}

  // Writes out[0..959]; reads the frame's next 28 bits through carrierStep.
  // levelled: with ALC.
  void modulateSymbol(int16_t* out, bool levelled);
  // Like modulateSymbol with no new symbol: sends the remaining tails out.
  void flushSymbol(int16_t* out, bool levelled);

  // Amplitude levelling of one baseband sample towards magnitude 3.5.
  static Complex alc(Complex x);
  void basebandFilter(double& re, double& im);
  // One filtered baseband sample -> out[0..19] at 48000/s.
  void upconvert(int16_t* out, double re, double im);

  double carrierPhase(int k) const { return carrierPhase_[k]; }  // [radians]
  double txPhase() const { return txPhase_; }                    // [radians]

 private:
  void emitSymbol(int16_t* out, bool levelled);

  const ModemTables& tables_;
  FrameBuilder& frame_;
  const Tuning& tuning_;

  std::array<double, kCarrierCount> carrierPhase_{};
  std::array<Complex, 32> basePeriod_{};
  std::array<Complex, 144> overlapRing_{};  // three symbols of pending tails
  int ringPosition_ = 0;
  HistoryRing<Complex, 35> basebandHistory_;
  HistoryRing<Complex, 6> upconvertHistory_;
  double txPhase_ = 0.0;
  Interpolator12to48 interpolator_;
};

}  // namespace torva
