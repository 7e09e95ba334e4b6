#include "dsp/Tuning.h"

#include "dsp/CarrierPlan.h"
#include "dsp/Saturate.h"
#include "engine/TerminalState.h"

namespace torva {

int roundHalfAway(double x) {
  return x >= 0 ? truncateSaturate<int>(x + 0.5) : truncateSaturate<int>(x - 0.5);
}

void Tuning::retune(double frequencyHz) {
  rxIncrement_ = frequencyHz / kModemRate * kModemTurn;
  txIncrement_ = state_.splitMode ? kSplitTxIncrement : rxIncrement_;
}

double Tuning::burstFrequency() const {
  return state_.splitMode ? kSplitFrequencyHz : state_.centreFrequency.load();
}

void Tuning::trackPhaseError(double q, int k) {
  double err = q - roundHalfAway(q);
  state_.carrierPhaseErrors.store(k, err);
  errorSum_ += err;
  errorPower_ += err * err;
  if (k != kCarrierTotal - 1) return;

  if (errorSum_ >= -7.5 && errorSum_ <= 7.5) {
    double corrected = state_.centreFrequency + 0.01 * errorSum_;
    state_.centreFrequency = corrected;
    retune(corrected);
  } else {
    // Only a numeric fault (a NaN) gets here: forget it, keep the tuning.
    errorSum_ = 0.0;
    errorPower_ = 0.0;
  }
  state_.phaseErrorPower = errorPower_;
  errorPower_ = 0.9 * errorPower_;
  errorSum_ = 0.0;
}

}  // namespace torva
