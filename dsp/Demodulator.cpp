#include "dsp/Demodulator.h"

#include <cmath>

#include "dsp/CarrierPlan.h"
#include "dsp/LowpassTaps.h"
#include "dsp/ModemTables.h"
#include "dsp/Tuning.h"

namespace torva {

namespace {

// Only sine and cosine of the angle are used: any representative in
// (-pi, pi] will do, the fold keeps the arguments small.
double wrapTurn(double theta) {
  while (theta > kModemPi) theta -= kModemTurn;
  while (theta <= -kModemPi) theta += kModemTurn;
  return theta;
}

}  // namespace

SymbolEvent Demodulator::demodulateSample(double x, Receiver& receiver) {
  if (!resolveSample(x)) return {};
  return receiver.process(carrierValues_);
}

bool Demodulator::resolveSample(double x) {
  rxPhase_ += tuning_.rxIncrement();
  if (rxPhase_ >= kModemPi) rxPhase_ -= kModemTurn;
  mixerHistory_.push({x * std::cos(rxPhase_), x * std::sin(rxPhase_)});
  if (mixerHistory_.position() % kDecimation != 0) return false;

  Complex baseband;
  for (int j = 0; j < kLowpassLength; ++j) {
    const Complex& v = mixerHistory_.oldest(j);
    baseband.re += v.re * lowpassTaps[j];
    baseband.im += v.im * lowpassTaps[j];
  }
  basebandRing_[basebandPosition_] = baseband;
  basebandPosition_ = basebandPosition_ + 1 == kRingLength ? 0 : basebandPosition_ + 1;
  if (basebandPosition_ % kEvaluationInterval != 0) return false;

  evaluateCarriers();
  ++evaluations_;
  return true;
}

void Demodulator::evaluateCarriers() {
  const auto& pulse = tables_.pulseTaps();
  const int p0 = basebandPosition_;  // the oldest of the 288 samples
  for (int i = 0; i < kRingLength; ++i) {
    int r = p0 + i;
    if (r >= kRingLength) r -= kRingLength;
    const Complex weighted = pulse[i] * basebandRing_[r];
    if (i < kCarrierPeriod) {
      foldBuffer_[i] = weighted;
    } else {
      foldBuffer_[i % kCarrierPeriod] += weighted;
    }
  }

  // The ring position modulo 32 is the absolute baseband sample count modulo
  // 32, so the correlation phase is tied to absolute time: a steady tone on
  // a carrier gives the same value at every evaluation.
  const auto& increment = tables_.carrierIncrement();
  for (int k = 0; k < kCarrierCount; ++k) {
    const double w = increment[k];
    double theta = wrapTurn((p0 % kCarrierPeriod) * w);
    double re = 0.0;
    double im = 0.0;
    for (int m = 0; m < kCarrierPeriod; ++m) {
      theta = wrapTurn(theta + w);
      const double s = std::sin(theta);
      const double c = std::cos(theta);
      re += s * foldBuffer_[m].re + c * foldBuffer_[m].im;
      im += s * foldBuffer_[m].im - c * foldBuffer_[m].re;
    }
    carrierValues_[k] = {re, im};
  }
}

}  // namespace torva
