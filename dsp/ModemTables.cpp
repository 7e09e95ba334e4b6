/*
 * Computes the pulse, phase increments and phase offsets used by the modem; they are all zero
 * until modemInit has run.
 */
#include "dsp/ModemTables.h"

#include <cmath>

#include "dsp/Tuning.h"

namespace torva {

void ModemTables::modemInit(Tuning& tuning) {
  tuning.retune(1500.0);
  designPulse(kRollOff);
  for (int k = 0; k < kCarrierCount; ++k) {
    carrierIncrement_[k] = static_cast<double>(k - kPilotCarrier) / 32.0 * kIncrementTurn;
  }
  // For even k the carrier is an odd number of cycles per 32 samples from the pilot, so a
  // 48-sample symbol leaves it half a turn on: k = 8 makes 48 / 32 = 1.5 turns.
  for (int k = 0; k < kCarrierCount; ++k) carrierOffset_[k] = k % 2 == 0 ? kModemPi : 0.0;
}

void ModemTables::designPulse(double beta) {
  // With beta = 0.5 no tap falls on the formula's singular points
  // (t = 0, +-0.5 lie at n = 95.5, 71.5, 119.5).
  double sum = 0.0;
  for (int n = 0; n < kPulseLength; ++n) {
    double t = (n - 95.5) / 48;
    double u = 4 * beta * t;
    double a = std::cos((1 + beta) * kModemPi * t) * u;
    double numerator = std::sin((1 - beta) * kModemPi * t) + a;
    double denominator = (1 - u * u) * kModemPi * t;
    pulseTaps_[n] = numerator / denominator;
    sum += pulseTaps_[n];
  }
  for (double& tap : pulseTaps_) tap /= sum;
}

}  // namespace torva
