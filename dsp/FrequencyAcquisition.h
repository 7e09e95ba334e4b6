#pragma once
// Finds the other station and keeps it, from the frequency search's pilots:
// - a pilot within a few hertz of where the receiver is tuned is the
//   signal held; the frequency tracker follows it, and where the receiver
//   is a hertz or two off it (not locked yet, or lagging a drift) it is
//   put on the pilot's frequency;
// - a clear pilot a little further off is the held signal mistuned (a lock
//   a quarter turn per symbol off, or one that slipped on a drift): the
//   receiver is put on it;
// - only once the held signal has been gone for a while does the strongest
//   pilot in the window get taken, so nothing hops while frames decode and
//   a fade does not lose the over;
// - a frequency chosen by hand (a click, a detected burst) narrows the
//   window around it until the signal found there has gone;
// - a frequency taken that shows no pilot again and no lock soon after is
//   given back, so a moment of noise cannot move the transmitter.
// Every pilot must be seen on two spectra running before it is taken.

#include "dsp/FrequencySearch.h"

namespace torva {

class FrequencyAcquisition {
 public:
  struct Step {
    bool retune = false;      // tune to frequencyHz
    bool newSignal = false;   // and what the receiver holds is no longer this signal
    double frequencyHz = 0.0;
  };

  // The operator's frequency (at the start, or chosen by a click or a
  // burst): the window is around it. narrow: chosen by hand.
  void choose(double frequencyHz, bool narrow);
  double chosen() const { return search_.centre(); }
  // Our own transmission: what was heard before it is forgotten.
  void transmitted();

  // Samples at 12000/s. tunedHz: the receiver's frequency now; locked: the
  // receiver is decoding a signal.
  Step process(const double* x, int n, double tunedHz, bool locked);

  const FrequencySearch& search() const { return search_; }

 private:
  Step afterSpectrum(double tunedHz, bool locked);
  // A pilot seen on two spectra running, within agreeHz.
  bool confirmed(const FrequencySearch::Pilot& pilot, double agreeHz);
  Step take(double frequencyHz, double tunedHz, bool newSignal);

  FrequencySearch search_;
  long spectrum_ = 0;      // spectra scored since the start
  long lastHeld_ = -1000;  // spectrum the held signal was last seen on
  bool narrow_ = false;
  bool heldSinceChoice_ = false;
  FrequencySearch::Pilot pending_;
  // The last frequency taken: given back unless confirmed.
  bool trial_ = false;
  long trialAt_ = 0;
  double before_ = 0.0;
};

}  // namespace torva
