#pragma once
// Tuning of the modem, automatic frequency control and signal quality.
// retune turns a centre frequency into the receive and transmit oscillator
// steps; trackPhaseError takes every measured carrier phase step [quarter
// turns], corrects the centre frequency once per symbol and keeps the phase
// error power. The results are the block's own; the engine publishes them.

#include <array>

#include "base/SignalPlan.h"

namespace torva {

// Nearest integer, halves away from zero. Saturates outside the int range.
int roundHalfAway(double x);

class Tuning {
 public:
  static constexpr double kSplitTxIncrement = 0.78539816375;  // 1500 Hz at 12000/s
  static constexpr double kModemRate = 12000.0;               // [samples/s]
  static constexpr double kSplitFrequencyHz = 1500.0;
  static constexpr double kStartFrequencyHz = 1500.0;

  // The oscillator steps for frequencyHz; the transmitter's stays at
  // 1500 Hz while split is set.
  void retune(double frequencyHz);
  // A centre frequency set from outside (a click, a detected burst); the
  // tracker corrects from there.
  void setCentreFrequency(double frequencyHz) { centreFrequency_ = frequencyHz; }
  // The split choice as it stands now; the next retune (the tracker's own,
  // or one asked for) applies it.
  void setSplit(bool split) { split_ = split; }
  // The frequency a burst is sent at [Hz].
  double burstFrequency() const { return split_ ? kSplitFrequencyHz : centreFrequency_; }
  // q: phase step of carrier k in quarter turns; k = 14 closes the symbol.
  void trackPhaseError(double q, int k) { trackPhaseError(q, q, k); }
  // The same for a receiver that decides each step against a reference of
  // its own (an average of several symbols): the frequency follows the
  // plain step q, the signal quality and the display the decided one.
  void trackPhaseError(double q, double decided, int k);

  double centreFrequency() const { return centreFrequency_; }  // [Hz]
  double rxIncrement() const { return rxIncrement_; }  // [radians per 12 kHz sample]
  double txIncrement() const { return txIncrement_; }  // [radians per 12 kHz sample]
  double errorSum() const { return errorSum_; }        // [quarter turns]
  double errorPower() const { return errorPower_; }    // [quarter turns squared]
  // As of the last closed symbol [quarter turns squared]; 0 before one.
  double phaseErrorPower() const { return phaseErrorPower_; }
  // Each carrier's last phase error [quarter turns].
  const std::array<double, kCarrierCount>& carrierPhaseErrors() const { return carrierPhaseErrors_; }

 private:
  double centreFrequency_ = kStartFrequencyHz;
  bool split_ = false;
  double rxIncrement_ = 0.0;
  double txIncrement_ = 0.0;
  double errorSum_ = 0.0;
  double errorPower_ = 0.0;
  double phaseErrorPower_ = 0.0;
  std::array<double, kCarrierCount> carrierPhaseErrors_{};
};

}  // namespace torva
