#pragma once
// Tuning of the modem, automatic frequency control and signal quality.
// retune turns a centre frequency into the receive and transmit oscillator
// steps; trackPhaseError takes every measured carrier phase step [quarter
// turns], corrects centreFrequency once per symbol and keeps phaseErrorPower.

namespace torva {

struct TerminalState;

// Nearest integer, halves away from zero. Saturates outside the int range.
int roundHalfAway(double x);

class Tuning {
 public:
  static constexpr double kSplitTxIncrement = 0.78539816375;  // 1500 Hz at 12000/s
  static constexpr double kModemRate = 12000.0;               // [samples/s]
  static constexpr double kSplitFrequencyHz = 1500.0;

  explicit Tuning(TerminalState& state) : state_(state) {}

  void retune(double frequencyHz);
  double burstFrequency() const;  // [Hz]
  // q: phase step of carrier k in quarter turns; k = 14 closes the symbol.
  void trackPhaseError(double q, int k);

  double rxIncrement() const { return rxIncrement_; }  // [radians per 12 kHz sample]
  double txIncrement() const { return txIncrement_; }  // [radians per 12 kHz sample]
  double errorSum() const { return errorSum_; }        // [quarter turns]
  double errorPower() const { return errorPower_; }    // [quarter turns squared]

 private:
  TerminalState& state_;
  double rxIncrement_ = 0.0;
  double txIncrement_ = 0.0;
  double errorSum_ = 0.0;
  double errorPower_ = 0.0;
};

}  // namespace torva
