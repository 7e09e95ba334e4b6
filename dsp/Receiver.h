#pragma once
// What the engine asks of a receiver behind the demodulator's front end:
// four CarrierSets per 20 ms symbol in, frames of codec bits with their
// soft values out, and what the displays show of the last symbol. The
// standard and the enhanced receiver are its two kinds; the engine holds
// the one at work and switches between half-blocks.

#include <array>
#include <cstdint>

#include "base/Complex.h"
#include "base/SignalPlan.h"

namespace torva {

// What one carrier set led to.
struct SymbolEvent {
  bool symbol = false;  // a symbol was decided (symbolValues, timingMarker are new)
  bool frame = false;   // and it completed a frame (codecBits, codecLlrs are new)
};

class Receiver {
 public:
  virtual ~Receiver() = default;

  // s0: the newest carrier set, every 12 baseband samples.
  virtual SymbolEvent process(const CarrierSet& s0) = 0;
  // We transmitted: what is heard next may be a new over.
  virtual void transmitted() = 0;

  // The last completed frame: codec bits (bytes 0..53 used) and their
  // log-likelihood ratios, log P(1)/P(0), in the same order.
  virtual const std::array<uint8_t, kReceivedBitsLength>& codecBits() const = 0;
  virtual const std::array<float, kCodecBits>& codecLlrs() const = 0;
  // The last symbol, for the displays: its carrier values and where it was
  // sampled, (fraction of an evaluation - 0.5) x 400.
  virtual const CarrierSet& symbolValues() const = 0;
  virtual double timingMarker() const = 0;

  // True when the voice may play on through an over's fades (the squelch
  // hang); false: it plays exactly while the squelch is open.
  virtual bool voiceRidesFades() const = 0;

 protected:
  Receiver() = default;
  Receiver(const Receiver&) = default;
  Receiver& operator=(const Receiver&) = default;
};

}  // namespace torva
