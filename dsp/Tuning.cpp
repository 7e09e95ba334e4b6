/*
 * Steers the oscillators from measured phase steps: trackPhaseError gathers the errors of one
 * symbol, and its last carrier applies their sum through retune.
 */
#include "dsp/Tuning.h"

#include <cmath>

#include "dsp/CarrierPlan.h"
#include "base/Saturate.h"

namespace torva {

int roundHalfAway(double x) {
  return x >= 0 ? truncateSaturate<int>(x + 0.5) : truncateSaturate<int>(x - 0.5);
}

void Tuning::retune(double frequencyHz) {
  rxIncrement_ = frequencyHz / kModemRate * kModemTurn;
  txIncrement_ = split_ ? kSplitTxIncrement : rxIncrement_;
}

void Tuning::trackPhaseError(double q, double decided, int k) {
  const double err = q - roundHalfAway(q);
  const double decidedErr = decided - roundHalfAway(decided);
  carrierPhaseErrors_[k] = decidedErr;
  errorSum_ += err;
  errorPower_ += decidedErr * decidedErr;
  if (k != kCarrierCount - 1) return;

  // A rounding error is at most 0.5, so 15 carriers stay within 7.5. With every error at 0.1 the
  // sum is 1.5 and the centre moves by 0.015 Hz.
  if (errorSum_ >= -7.5 && errorSum_ <= 7.5 && std::isfinite(errorPower_)) {
    const double corrected = centreFrequency_ + 0.01 * errorSum_;
    centreFrequency_ = corrected;
    retune(corrected);
  } else {
    // Only a numeric fault (a NaN) gets here: forget it, keep the tuning.
    errorSum_ = 0.0;
    errorPower_ = 0.0;
  }
  phaseErrorPower_ = errorPower_;
  errorPower_ = 0.9 * errorPower_;
  errorSum_ = 0.0;
}

}  // namespace torva
