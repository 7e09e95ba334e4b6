#pragma once
// Demodulator front end: one received sample at 12000/s (sample units) at
// a time, mixed down by the receive oscillator (centreFrequency at 0 Hz,
// mirrored), lowpassed and decimated by 5 to 2400/s complex, and every 12
// baseband samples (5 ms, four times per symbol) the last 288 resolved into
// one complex value per carrier by a pulse-weighted fold modulo 32 and a
// 32-point correlation. demodulateSample hands each new CarrierSet straight
// to the receiver at work and returns its event; resolveSample stops short
// of that.

#include <array>

#include "base/Complex.h"
#include "base/HistoryRing.h"
#include "dsp/Receiver.h"

namespace torva {

class ModemTables;
class Tuning;

class Demodulator {
 public:
  static constexpr int kDecimation = 5;
  static constexpr int kEvaluationInterval = 12;  // [samples at 2400/s]
  static constexpr int kRingLength = 288;

  Demodulator(const ModemTables& tables, const Tuning& tuning) : tables_(tables), tuning_(tuning) {}

  SymbolEvent demodulateSample(double x, Receiver& receiver);
  // The front end alone: true when carrierValues are new.
  bool resolveSample(double x);

  const CarrierSet& carrierValues() const { return carrierValues_; }
  double rxPhase() const { return rxPhase_; }  // [radians]
  // Carrier sets produced since start.
  long evaluations() const { return evaluations_; }
  // Forgets what its filters hold, as at the start, so audio heard before
  // can be resolved again. At a block edge the evaluations keep their
  // place in time.
  void restart() {
    mixerHistory_ = {};
    basebandRing_ = {};
    basebandPosition_ = 0;
    foldBuffer_ = {};
  }

 private:
  void evaluateCarriers();

  const ModemTables& tables_;
  const Tuning& tuning_;

  double rxPhase_ = 0.0;
  HistoryRing<Complex, 30> mixerHistory_;
  std::array<Complex, kRingLength> basebandRing_{};
  int basebandPosition_ = 0;
  std::array<Complex, 32> foldBuffer_{};
  CarrierSet carrierValues_{};
  long evaluations_ = 0;
};

}  // namespace torva
