#pragma once
// Whether the voice plays, from the squelch's decision each symbol. On a
// fading channel a fade of a few hundred milliseconds takes the phase error
// over the threshold and closes the squelch for just that long, in the
// middle of an over: muting those frames cuts the words apart, while the
// decoder, given them, plays what it can and conceals the rest (repeat,
// then fade). So once the squelch has been open long enough to be an over,
// a close holds the voice on for a while; a reopening within it carries the
// over on. Noise opens the squelch only for moments, which never arm it.
// Measured through the chain at 10 dB (three channel seeds per file): word
// errors good 57.1 -> 55.8 %, moderate 57.5 -> 55.6 %, poor 59.4 -> 58.5 %;
// holding longer (1 s) began to play what noise decodes to after an over.

#include <chrono>

namespace torva {

class SquelchHang {
 public:
  static constexpr int kArmSymbols = 10;   // open this long (200 ms) to be an over
  static constexpr int kHoldSymbols = 24;  // then a close is held this long (480 ms)
  static constexpr std::chrono::milliseconds kHold{kHoldSymbols * 20};  // a symbol lasts 20 ms

  // Our own transmission: what the receiver still holds of an over heard
  // before it is no over of its own, so nothing is held, and until the
  // squelch has closed once nothing arms.
  void transmitted() {
    openRun_ = held_ = 0;
    afterTransmit_ = true;
  }

  // The squelch's decision for one symbol; true while the voice plays.
  bool hold(bool open) {
    if (afterTransmit_) {
      if (open) return true;
      afterTransmit_ = false;
    }
    if (open) {
      if (openRun_ < kArmSymbols) ++openRun_;
      if (openRun_ >= kArmSymbols || held_ > 0) held_ = kHoldSymbols;
      return true;
    }
    openRun_ = 0;
    if (held_ == 0) return false;
    --held_;
    return true;
  }

 private:
  int openRun_ = 0;  // symbols open in a row, up to kArmSymbols
  int held_ = 0;     // symbols the voice still plays after a close
  bool afterTransmit_ = false;
};

}  // namespace torva
