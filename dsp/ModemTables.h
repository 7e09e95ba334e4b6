#pragma once
// The tables shared by the modulator and the demodulator, computed once by
// modemInit and read-only afterwards: the 288-tap root-raised-cosine pulse
// at 2400/s (peak between taps 95 and 96, unit sum; the transmitter uses
// taps 0..191, the receiver all 288), the carrier phase increments and the
// extra half turn per symbol of the even carriers.

#include <array>

#include "dsp/CarrierPlan.h"

namespace torva {

class Tuning;

class ModemTables {
 public:
  static constexpr int kPulseLength = 288;  // [samples at 2400/s], six symbols
  static constexpr int kTransmitPulseLength = 192;
  static constexpr double kRollOff = 0.5;

  // Tunes to 1500 Hz, then computes the three tables.
  void modemInit(Tuning& tuning);
  void designPulse(double beta);

  const std::array<double, kPulseLength>& pulseTaps() const { return pulseTaps_; }
  // [radians per 2400/s sample]
  const std::array<double, kCarrierCount>& carrierIncrement() const { return carrierIncrement_; }
  // [radians], added to the carrier's start phase every symbol
  const std::array<double, kCarrierCount>& carrierOffset() const { return carrierOffset_; }

 private:
  std::array<double, kPulseLength> pulseTaps_{};
  std::array<double, kCarrierCount> carrierIncrement_{};
  std::array<double, kCarrierCount> carrierOffset_{};
};

}  // namespace torva
