#pragma once
// The enhanced receiver behind the same front end: four CarrierSets per
// 20 ms symbol in, frames with soft decisions out. Symbol timing is a
// flywheel: exactly one symbol per four evaluations, its instant pulled
// slowly towards the peak of the energy envelope of all carriers, which a
// fade of some carriers, or of all of them for a moment, hardly moves. The
// frame's halves follow a flywheel too, the sign of a long, level-weighted
// sum of the pilot's steps, so one wrong pilot step no longer slips a
// frame. Each data carrier's step is measured against a phase reference
// that may average the last few symbols (each turned on by its decided
// step), which on a steady channel takes much of the noise out of the
// reference; others carry the last value on along its trend, for a channel
// that turns fast but smoothly (flutter); they all run side by side and the
// one that has lately foretold the values best decides. The frequency
// tracker (AFC) still gets every step measured between plain symbols, as
// from the standard receiver; the phase-error display gets the step as
// decided, against its reference, and so do the squelch and the SNR
// figure (VoiceSquelch), which judge the decisions the voice is made of.
//
// On a channel of two paths a few milliseconds apart, a carrier in a notch
// between them carries mostly its neighbour symbols' tails, which no
// reference foretells; the two-path model (PathModel.h), fitted across all
// carriers, does, and decides the symbol whenever it has lately foretold
// the values clearly better than the best reference (on the poor channel
// it halves the bit errors at 20 dB and takes a third off at 15 dB; on
// AWGN and flutter it is not chosen, and the references decide as before).
// It finds the paths a few seconds into an over (poor at 20 dB: mostly 1.5
// to 3 s).
//
// A new over: symbols are sampled kLookahead symbols behind the newest
// data, so when a signal far stronger than what came before starts, its
// envelope over those symbols sets the first symbol's instant at once, and
// the frame's halves, which steps sampled before that read the wrong way
// round, are soon put right. The over is decoded from its second frame
// (the first has no symbol before it to measure against), 80 ms later
// than without the look-ahead. After our own transmission the receiver
// searches afresh, as from the start. The lock rides out a short pause
// between two others' overs; an over that rises tenfold out of such a
// pause is started the same way, from its fourth or fifth frame (before:
// up to 2 s later, when its symbols fell half a symbol from the last
// over's); one that rises less, from the noise at 8 dB, only where its
// envelope puts its symbols more than an evaluation from the last over's.

#include <array>
#include <cstdint>

#include "base/Complex.h"
#include "dsp/PathModel.h"
#include "dsp/SoftDemapper.h"
#include "dsp/Receiver.h"
#include "dsp/ReferenceBank.h"
#include "dsp/VoiceSquelch.h"

namespace torva {

class CallsignChannel;
class Tuning;

class EnhancedReceiver final : public Receiver {
 public:
  static constexpr int kEvaluationsPerSymbol = 4;
  static constexpr int kLookahead = 4;  // [symbols] sampled behind the newest data
  static constexpr int kHistory = kEvaluationsPerSymbol * kLookahead + 8;  // carrier sets kept [evaluations]

  EnhancedReceiver(Tuning& tuning, CallsignChannel& callsign) : tuning_(&tuning), callsign_(&callsign) {}

  // s0: the newest carrier set, every 12 baseband samples.
  SymbolEvent process(const CarrierSet& s0) override;
  // Our own transmission: whatever is heard next is a new over, with its
  // own instant, frames, paths, levels and noise, so the receiver starts
  // afresh, as it does at the start; nothing learned of the last signal
  // stays to mislead it.
  void transmitted() override;

  const std::array<uint8_t, kReceivedBitsLength>& codecBits() const override { return codecBits_; }
  const std::array<float, kCodecBits>& codecLlrs() const override { return codecLlrs_; }
  const CarrierSet& symbolValues() const override { return symbolValues_; }
  double timingMarker() const override { return timingMarker_; }
  // Its voice rides through an over's fades.
  bool voiceRidesFades() const override { return true; }
  // The timing follows a signal it has found.
  bool locked() const { return locked_; }
  // The squelch and SNR figure, from the symbols as decided.
  const VoiceSquelch& squelch() const { return squelch_; }

 private:
  // Carrier set `back` evaluations before the newest (fractional: cubic
  // interpolation), carrier k.
  Complex valueAt(double back, int k) const;
  // The carrier set `back` whole evaluations before the newest.
  const CarrierSet& evaluation(long back) const {
    return history_[static_cast<std::size_t>((newest_ - back + kHistory) % kHistory)];
  }
  // A new over from evaluation `at`: its envelope, instant and paths are
  // its own.
  void startOver(long at);
  // The energy envelope's watch for a new over: a rise far out of what
  // came before starts one; a smaller rise out of a pause is followed
  // (followProbe) for the look-ahead's worth of evaluations, and started
  // as one where its envelope puts the symbols elsewhere.
  void watchForNewOver(long index, double energy);
  void followProbe(long index, const Complex& turned, double energy);
  // The envelope (turned: energy x j^phase) and the recent mean, decayed.
  void averageEnergy(const Complex& turned, double energy);
  // A new over's first instant, once its look-ahead is in.
  void takeOnsetInstant(long index);
  // One symbol `back` evaluations behind the newest data, in steps.
  void sampleSymbol(double back);
  // Each carrier's step (the pilot's plain, the data carriers' by the
  // references); returns the data carriers' power.
  double decideSteps(CarrierSet& products, std::array<int, kCarrierCount>& dibits);
  // The frequency tracker and the phase-error figures.
  void trackSteps(const CarrierSet& products);
  // The plain steps' fit to whole quarter turns, 0..1.
  double stepFit() const;
  // Runs the two-path model; true when its steps decide this symbol.
  bool consultModel(double back, const std::array<int, kCarrierCount>& dibits, bool heard);
  void takeModelSteps(std::array<int, kCarrierCount>& dibits, float* llrs) const;
  // Which symbol is a frame's first, from the pilot's product.
  void followFrame(const Complex& pilot);
  void steerTiming(double quality);
  // True when the symbol was a frame's second: a frame is complete.
  // heard: the symbol was not digital silence.
  // The squelch's view of a symbol: its products and steps as decided;
  // power: of the data carriers' values, summed.
  void judgeSymbol(const CarrierSet& products, const std::array<int, kCarrierCount>& dibits, double power);
  bool assembleFrame(bool second, bool heard, const std::array<int, kCarrierCount>& dibits, const float* llrs);

  // Pointers, so that a fresh receiver can take this one's place.
  Tuning* tuning_;
  CallsignChannel* callsign_;
  SoftDemapper soft_;
  VoiceSquelch squelch_;
  PathModel model_;
  double modelMiss_ = 1.0;  // the model's misses, averaged as the references' are
  bool modelRunning_ = false;
  bool modelChosen_ = false;

  std::array<CarrierSet, kHistory> history_{};  // ring, newest at newest_
  int newest_ = kHistory - 1;
  long evaluations_ = 0;  // carrier sets seen; the newest has index evaluations_ - 1
  long onsetAt_ = 0;      // evaluation a new signal began, -1 once its instant is taken

  Complex energyPhasor_;        // energy of all carriers by evaluation phase (j^phase), decayed
  double energySum_ = 0.0;      // the same without the phasor
  double energyWeight_ = 0.0;   // the same of 1 per evaluation: energySum_ / energyWeight_ is the mean
  double recentSum_ = 0.0;      // energy over the last quarter second, decayed
  double recentWeight_ = 0.0;
  long probeAt_ = -1;      // evaluation a rise out of a pause began, -1 when none is looked at
  Complex probePhasor_;    // its envelope since, as energyPhasor_ but not decayed
  double probeSum_ = 0.0;  // and its energy
  double nextInstant_ = 4.0;    // [evaluations, absolute] the next symbol's instant
  double quality_ = 0.0;        // decided steps' fit, slowly averaged, 0..1
  bool locked_ = false;        // the timing follows a signal it has found

  long symbols_ = 0;
  double framePhase_ = 0.0;   // > 0: even-numbered symbols are a frame's first
  double pilotLevel_ = 0.0;   // running size of the pilot's products
  std::array<double, kCarrierCount> previousAngles_{};  // [radians]
  CarrierSet symbolValues_{};
  CarrierSet previousValues_{};
  ReferenceBank bank_;
  double timingMarker_ = 0.0;
  bool frameCompleted_ = false;
  bool frameHeard_ = false;  // the frame so far was more than digital silence

  std::array<uint8_t, kModemFrameBits> frameBits_{};
  std::array<float, kModemFrameBits> frameLlrs_{};
  std::array<uint8_t, kReceivedBitsLength> codecBits_{};
  std::array<float, kCodecBits> codecLlrs_{};
};

}  // namespace torva
