/*
 * Each carrier set passes through symbolTiming, which at one of its four phases interpolates the
 * symbol values and runs decideSymbol, which in turn runs assembleFrame. Results stay in members
 * until the next decision overwrites them, and the returned event tells the caller when they are
 * new. Calls must come once per evaluation, without gaps, because the phase counter and the
 * carrier history advance with every call.
 */
#include "dsp/StandardReceiver.h"

#include <algorithm>
#include <cmath>

#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/CarrierPlan.h"
#include "base/Saturate.h"
#include "dsp/Tuning.h"

namespace torva {

double timingEstimate(double tr, double ti, double energy) {
  // The angle maps to 0..4 with 2 at its centre: energy peaking at phase 0 gives (tr > 0, ti = 0),
  // so e = 2.
  if (std::sqrt(tr * tr + ti * ti) > 0.02 * energy) return 2 * std::atan2(ti, tr) / kModemPi + 2;
  return 0.0;
}

// The mask wraps the top of the range: q = 3.6 rounds to 4 and gives 0.
int decideDibit(double q) { return roundHalfAway(q) & 3; }

int decidePilot(double q) { return roundHalfAway(q / 2) & 1; }

SymbolEvent StandardReceiver::symbolTiming(const CarrierSet& s0) {
  SymbolEvent event;
  double energy = 0.0;
  for (const Complex& v : s0) energy += v.re * v.re + v.im * v.im;

  const int p = timingPhase_;
  // Opposite phases enter with opposite signs, so constant energy cancels and only variation at
  // the symbol rate builds up.
  switch (p) {
    case 0: timingVector_.re = 0.98 * timingVector_.re + 0.02 * energy; break;
    case 1: timingVector_.im = 0.98 * timingVector_.im + 0.02 * energy; break;
    case 2: timingVector_.re = 0.98 * timingVector_.re - 0.02 * energy; break;
    default: timingVector_.im = 0.98 * timingVector_.im - 0.02 * energy; break;
  }

  const double e = timingEstimate(timingVector_.re, timingVector_.im, energy);

  // With e = 2.3 the symbol is decided at phase 2 with f = 0.3, between S2 (phase 0) and S1.
  if (truncateSaturate<int>(e) == p) {
    const double f = e - p;
    const CarrierSet& s1 = carrierHistory_[0];
    const CarrierSet& s2 = carrierHistory_[1];
    const CarrierSet& s3 = carrierHistory_[2];
    for (int k = 0; k < kCarrierCount; ++k) {
      // Quadratic through S2 (f = 0) and S1 (f = 1): the symbol centre lies
      // two evaluations behind the newest data.
      auto interpolate = [f](double v0, double v1, double v2, double v3) {
        const double a = 2 * v2;
        const double b = 3 * v1 - v2 - v3 - v0;
        const double q = v3 - v2 - v1 + v0;
        return ((f * q + b) * f + a) / 2;
      };
      symbolValues_[k] = {interpolate(s0[k].re, s1[k].re, s2[k].re, s3[k].re),
                          interpolate(s0[k].im, s1[k].im, s2[k].im, s3[k].im)};
    }
    decideSymbol();
    timingMarker_ = (f - 0.5) * 400;
    event.symbol = true;
    event.frame = frameCompleted_;
  }

  timingPhase_ = (p + 1) % 4;
  // Oldest first, or a newer set would be overwritten before it is moved.
  carrierHistory_[2] = carrierHistory_[1];
  carrierHistory_[1] = carrierHistory_[0];
  carrierHistory_[0] = s0;
  return event;
}

void StandardReceiver::decideSymbol() {
  for (int k = 0; k < kCarrierCount; ++k) {
    // Measured from the imaginary axis towards the real one: this reverses
    // the sense of rotation and undoes the front end's mirrored baseband.
    const double angle = std::atan2(symbolValues_[k].re, symbolValues_[k].im);
    double d = angle - previousAngles_[k];
    if (d < 0) d += kModemTurn;
    // A tiny negative d can round to a full turn when the turn is added; this keeps q below 4.
    if (d >= kModemTurn) d -= kModemTurn;
    previousAngles_[k] = angle;
    const double q = 2 * d / kModemPi;  // [quarter turns], 0 <= q < 4
    tuning_.trackPhaseError(q, k);
    carrierDecisions_[k] = k == kPilotCarrier ? decidePilot(q) : decideDibit(q);
  }
  // Must precede assembleFrame, which copies these ratios into the frame.
  soft_.demapSymbol(symbolValues_, symbolLlrs_.data());
  frameCompleted_ = assembleFrame();
}

bool StandardReceiver::assembleFrame() {
  const bool secondSymbol = carrierDecisions_[kPilotCarrier] == 1;
  // The pilot bit alone picks the half to fill, so a repeated first symbol overwrites the earlier
  // one.
  bits_.setCursor(secondSymbol ? kSymbolBits : 0);
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k != kPilotCarrier) bits_.putDibit(carrierDecisions_[k]);
  }
  std::copy(symbolLlrs_.begin(), symbolLlrs_.end(), frameLlrs_.begin() + (secondSymbol ? kSymbolBits : 0));
  if (!secondSymbol) return false;
  std::copy(frameLlrs_.begin(), frameLlrs_.begin() + kCodecBits, codecLlrs_.begin());
  bits_.setCursor(0);
  bits_.copyCodecBits(codecBits_.data());
  callsign_.receiveSideDibit(bits_.getDibit());
  return true;
}

}  // namespace torva
