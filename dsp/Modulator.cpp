/*
 * Builds each symbol as a sum of carriers and streams it out at 48000/s. modulateSymbol fills
 * basePeriod_, flushSymbol leaves it zero, and both end in emitSymbol, which takes 48 baseband
 * samples through the optional levelling, basebandFilter and upconvert. The overlap ring, filter
 * histories and mixer phase carry over between calls, so symbols must be made in the order they
 * are sent.
 */
#include "dsp/Modulator.h"

#include <cmath>

#include "dsp/CarrierPlan.h"
#include "dsp/FrameBuilder.h"
#include "dsp/LowpassTaps.h"
#include "dsp/ModemTables.h"
#include "dsp/Tuning.h"

namespace torva {

namespace {

// Symmetric 35-tap lowpass at 2400/s: 0.93..1.07 over the carrier band
// (0..525 Hz), 0.57 at 600 Hz, at most 0.0012 from 700 Hz. Sum 0.932520694.
constexpr std::array<double, 35> basebandTaps = {
    -0.003105377, -0.01466923, -0.02063451, -0.004769707, 0.01527357,  0.004663292,
    -0.01908092,  -0.005198079, 0.02638279, 0.006064696,  -0.03793406, -0.00690218,
    0.05800185,   0.007610449, -0.1025985,  -0.008080537, 0.3171187,   0.5082362,
    0.3171187,    -0.008080537, -0.1025985, 0.007610449,  0.05800185,  -0.00690218,
    -0.03793406,  0.006064696, 0.02638279,  -0.005198079, -0.01908092, 0.004663292,
    0.01527357,   -0.004769707, -0.02063451, -0.01466923, -0.003105377,
};

}  // namespace

void Modulator::modulateSymbol(int16_t* out, bool levelled) {
  basePeriod_.fill({});
  const auto& increment = tables_.carrierIncrement();
  const auto& offset = tables_.carrierOffset();
  for (int k = 0; k < kCarrierCount; ++k) {
    const double amplitude = k == kPilotCarrier ? kPilotAmplitude : kDataAmplitude;
    const double inc = increment[k];
    double phi = frame_.carrierStep(k) + carrierPhase_[k] + offset[k];
    if (phi <= -kModemPi) {
      phi += kModemTurn;
    } else if (phi > kModemPi) {
      phi -= kModemTurn;
    }
    // Stored before the loop below turns phi: the next symbol's step counts from this start phase,
    // not from the last sample's.
    carrierPhase_[k] = phi;
    for (int n = 0; n < kCarrierPeriod; ++n) {
      basePeriod_[n].re += amplitude * std::cos(phi);
      basePeriod_[n].im += amplitude * std::sin(phi);
      phi += inc;
      if (phi > kModemPi) phi -= kModemTurn;
    }
  }
  emitSymbol(out, levelled);
}

// Calls no carrierStep, so the frame's bits and the carrier phases stay put. Three calls after the
// last symbol empty the 144-slot ring.
void Modulator::flushSymbol(int16_t* out, bool levelled) {
  basePeriod_.fill({});
  emitSymbol(out, levelled);
}

void Modulator::emitSymbol(int16_t* out, bool levelled) {
  const auto& pulse = tables_.pulseTaps();
  auto advance = [this] { ringPosition_ = ringPosition_ + 1 == 144 ? 0 : ringPosition_ + 1; };
  for (int n = 0; n < 48; ++n) {
    Complex x = pulse[n] * basePeriod_[n % 32] + overlapRing_[ringPosition_];
    advance();
    if (levelled) x = alc(x);
    basebandFilter(x.re, x.im);
    upconvert(out + 20 * n, x.re, x.im);
  }
  for (int n = 48; n < 144; ++n) {
    overlapRing_[ringPosition_] += pulse[n] * basePeriod_[n % 32];
    advance();
  }
  // These are the 48 slots the first loop has just sent, so they are overwritten, not added to. In
  // all 192 steps round 144 slots leave ringPosition_ 48 further on, where the next symbol's tap 0
  // belongs.
  for (int n = 144; n < ModemTables::kTransmitPulseLength; ++n) {
    overlapRing_[ringPosition_] = pulse[n] * basePeriod_[n % 32];
    advance();
  }
}

// Magnitude 7 gets g = 0.5 and leaves at 3.5; magnitude 2 would need 1.75, is held to 1.3 and
// leaves at 2.6.
Complex Modulator::alc(Complex x) {
  const double magnitude = std::sqrt(x.re * x.re + x.im * x.im);
  // 3.5 / 0 is infinite and the limit makes it 1.3: skip the division.
  double g = magnitude > 0.0 ? kAlcTarget / magnitude : kAlcGainLimit;
  if (g > kAlcGainLimit) g = kAlcGainLimit;
  return {x.re * g, x.im * g};
}

void Modulator::basebandFilter(double& re, double& im) {
  basebandHistory_.push({re, im});
  double sumRe = 0.0;
  double sumIm = 0.0;
  for (int i = 0; i < 35; ++i) {
    const Complex& v = basebandHistory_.oldest(i);
    sumRe += v.re * basebandTaps[i];
    sumIm += v.im * basebandTaps[i];
  }
  re = sumRe;
  im = sumIm;
}

void Modulator::upconvert(int16_t* out, double re, double im) {
  upconvertHistory_.push({re, im});
  for (int i = 0; i < 5; ++i) {
    double sRe = 0.0;
    double sIm = 0.0;
    // Each of the five outputs has its own six of the 30 taps: i = 0 takes 4, 9 .. 29, i = 4 takes
    // 0, 5 .. 25.
    for (int j = 0; j < 6; ++j) {
      const Complex& v = upconvertHistory_.oldest(j);
      sRe += v.re * lowpassTaps[5 * j + 4 - i];
      sIm += v.im * lowpassTaps[5 * j + 4 - i];
    }
    double y = sRe * std::cos(txPhase_) - sIm * std::sin(txPhase_);
    if (y > 1.0) {
      y = 1.0;
    } else if (y < -1.0) {
      y = -1.0;
    }
    interpolator_.interpolate12to48(out + 4 * i, y);
    txPhase_ += tuning_.txIncrement();
    if (txPhase_ >= kModemPi) txPhase_ -= kModemTurn;
  }
}

}  // namespace torva
