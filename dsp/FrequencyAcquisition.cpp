#include "dsp/FrequencyAcquisition.h"

#include <cmath>

namespace torva {

namespace {

// A pilot this close to the receiver's frequency is the one it decodes:
// the tracker pulls in from there, and a lock a quarter turn per symbol
// off lies 12.5 Hz away, outside.
constexpr double kHeldHz = 5.0;
// Further off than this, a pilot is another station.
constexpr double kMistunedHz = 20.0;
// Scores against the band's median: noise alone stays well below the
// first, a signal at 3 dB well above the second.
constexpr double kSeenScore = 3.0;
constexpr double kTakeScore = 8.0;
// A receiver further than this from its pilot is put on it: the tracker
// pulls in slowly from a few hertz, and lags a drifting signal.
constexpr double kRefineHz = 1.5;
constexpr double kLockedRefineHz = 0.5;
constexpr double kAgreeHz = 2.0;  // two spectra's pilots are one
// A receiver is moved a little only by a pilot that stays put, and a
// locked one only by sharp lines: on a channel that smears the lines
// (flutter) the estimate wanders by hertz, and each move would shake the
// references.
constexpr double kSteadyHz = 0.3;
constexpr double kSharpScore = 12.0;
// Spectra (160 ms each) without the held signal before it counts as gone:
// longer while the receiver still decodes, which rides out a fade.
constexpr long kGoneSpectra = 10;
constexpr long kGoneLockedSpectra = 25;
// A frequency taken must show its pilot again, or the receiver lock, this soon.
constexpr long kTrialSpectra = 10;
// A frequency chosen by hand: only pilots this near it are taken.
constexpr double kChosenHz = 25.0;

}  // namespace

void FrequencyAcquisition::choose(double frequencyHz, bool narrow) {
  search_.setCentre(frequencyHz);
  narrow_ = narrow;
  heldSinceChoice_ = false;
  lastHeld_ = spectrum_ - kGoneLockedSpectra;
  pending_ = {};
  trial_ = false;
}

void FrequencyAcquisition::transmitted() {
  search_.setCentre(search_.centre());
  lastHeld_ = spectrum_ - kGoneLockedSpectra;
  pending_ = {};
  trial_ = false;
}

FrequencyAcquisition::Step FrequencyAcquisition::process(const double* x, int n, double tunedHz, bool locked) {
  if (!search_.process(x, n)) return {};
  ++spectrum_;
  return afterSpectrum(tunedHz, locked);
}

bool FrequencyAcquisition::confirmed(const FrequencySearch::Pilot& pilot, double agreeHz) {
  const bool again = pending_.score > 0.0 && std::abs(pilot.frequencyHz - pending_.frequencyHz) < agreeHz;
  pending_ = again ? FrequencySearch::Pilot{} : pilot;
  return again;
}

FrequencyAcquisition::Step FrequencyAcquisition::take(double frequencyHz, double tunedHz, bool newSignal) {
  if (!trial_) before_ = tunedHz;
  trial_ = true;
  trialAt_ = spectrum_;
  lastHeld_ = spectrum_;
  return {true, newSignal, frequencyHz};
}

FrequencyAcquisition::Step FrequencyAcquisition::afterSpectrum(double tunedHz, bool locked) {
  const FrequencySearch::Pilot own = search_.best(tunedHz, kHeldHz);
  const bool held = own.score >= kSeenScore && std::abs(own.frequencyHz - tunedHz) <= kHeldHz;
  if (held || (trial_ && locked)) {
    if (held) lastHeld_ = spectrum_;
    heldSinceChoice_ = true;
    if (trial_ && spectrum_ > trialAt_) trial_ = false;
  }
  if (trial_ && spectrum_ - trialAt_ >= kTrialSpectra) {
    trial_ = false;
    pending_ = {};
    return {true, true, before_};
  }
  if (held) {
    const double off = std::abs(own.frequencyHz - tunedHz);
    const bool refine = locked ? own.score >= kSharpScore && off > kLockedRefineHz
                               : own.score >= kTakeScore && off > kRefineHz;
    if (refine && confirmed(own, kSteadyHz)) return take(own.frequencyHz, tunedHz, false);
    if (!refine) pending_ = {};
    return {};
  }
  const FrequencySearch::Pilot near = search_.best(tunedHz, kMistunedHz);
  if (near.score >= kTakeScore) {
    if (confirmed(near, kAgreeHz)) return take(near.frequencyHz, tunedHz, true);
    return {};
  }
  const long since = spectrum_ - lastHeld_;
  const bool gone = since >= (locked ? kGoneLockedSpectra : kGoneSpectra);
  if (!gone) {
    pending_ = {};
    return {};
  }
  if (heldSinceChoice_) narrow_ = false;
  const FrequencySearch::Pilot best =
      narrow_ ? search_.best(search_.centre(), kChosenHz) : search_.strongest();
  if (best.score >= kTakeScore && confirmed(best, kAgreeHz)) return take(best.frequencyHz, tunedHz, true);
  if (best.score < kTakeScore) pending_ = {};
  return {};
}

}  // namespace torva
