#pragma once
// The enhanced receiver's squelch and SNR figure, from the symbols it
// decides. Each symbol gives, per data carrier, how well the decided step
// sits on its quarter turn (cos 4 x the angle left over), and the pilot's
// agreement with its pattern (cos 2 x its angle: 1 for the steps of 0 and
// a half turn it makes, -1 where every step reads a quarter turn more, as
// in a lock a quarter turn off frequency). Noise puts the angles anywhere:
// the fit's mean over the last kWindow symbols is then 0 with a spread
// known in advance, so the squelch opens where that mean is so many
// spreads above 0 that noise does not get there; how many is the
// operator's threshold. The pilot must not read a quarter turn off, which
// shuts a false lock however well its data steps fit.
//
// A frame decodes as signal when its own two symbols fit clearly better
// than noise does: only such frames carry the voice on once the squelch
// has closed (SquelchHang), so the hang after an over plays what is left
// of the over, never the noise after it.
//
// The SNR figure [dB in 3000 Hz] is the carriers' power over the noise
// left across each decided step: the median over about a second of each
// symbol's.
// Fixed-size state, nothing allocated.

#include <array>
#include <cstdint>

#include "base/Complex.h"
#include "base/SignalPlan.h"

namespace torva {

class VoiceSquelch {
 public:
  static constexpr int kWindow = 16;  // [symbols] the squelch judges over
  static constexpr int kDataCarriers = kCarrierCount - 1;

  // One decided symbol: per data carrier (frame order) the decided step's
  // product, against the reference that decided it; the pilot's product;
  // and the power of each data carrier's value with the noise left across
  // its decided step [value units squared], summed over the data carriers.
  void symbol(const std::array<Complex, kDataCarriers>& decided, const Complex& pilot, double power,
              double noise);
  // The symbol completed a frame.
  void frameCompleted();
  // Our own transmission: nothing heard before counts.
  void reset();

  // Whether the squelch is open at the operator's threshold (0: never,
  // higher: opens on less sure signals), as of the last symbol.
  bool open(int32_t threshold) const;
  // Whether the last completed frame decodes as signal: sure of it, or
  // likely enough with the squelch open (so the end of an over, which the
  // window still holds, is not played into the noise after it).
  bool frameIsSignal() const { return frameIsSignal_; }
  bool frameMayBeSignal() const { return frameMayBeSignal_; }
  // [dB] signal to noise in 3000 Hz; kNoSignalDb before any symbol.
  double snrDb() const;
  static constexpr double kNoSignalDb = -10.0;
  static constexpr double kMostDb = 30.0;  // the most it says: beyond, the receiver's own noise hides the channel's

  // The squelch's measures, for tests and benches: the fit's mean over the
  // window, in spreads of the noise's, and the pilot's agreement.
  double fitScore() const { return fitScore_; }
  double pilotAgreement() const { return pilotAgreement_; }
  // The fit score the threshold asks for.
  static double requiredScore(int32_t threshold);

 private:
  void judgeWindow();

  std::array<double, kWindow> fits_{};    // each symbol's summed data fit, ring
  std::array<double, kWindow> pilots_{};  // each symbol's pilot agreement
  std::array<int, kWindow> counts_{};     // data carriers heard in each symbol
  int newest_ = 0;
  int symbols_ = 0;  // in the window so far, up to kWindow
  double fitScore_ = 0.0;
  double pilotAgreement_ = 0.0;
  bool frameIsSignal_ = false;
  bool frameMayBeSignal_ = false;
  static constexpr int kShares = 96;  // [symbols] the SNR figure's median is taken over
  std::array<double, kShares> shares_{};  // each symbol's noise over its power, ring
  int nextShare_ = 0;
  int shareCount_ = 0;
};

}  // namespace torva
