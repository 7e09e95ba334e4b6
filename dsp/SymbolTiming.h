#pragma once
// Symbol timing and decisions: four CarrierSets per 20 ms symbol in. The
// symbol-rate component of the energy envelope picks the sampling instant,
// the carrier values are interpolated there, each carrier's phase step since
// the previous symbol is decided (a dibit on data carriers, one bit on the
// pilot), every step feeds the frequency tracker, and the pilot bit tells
// the frame's first symbol from its second. After a second symbol the 54
// codec bits go to rxCodecBits, the side dibit to the callsign receiver,
// and frameReady counts up.

#include <array>
#include <cstdint>

#include "dsp/Complex.h"

namespace torva {

class BitBuffer;
class CallsignChannel;
class Tuning;
struct TerminalState;

// Timing estimate e in 0..4 evaluations from the smoothed symbol-rate
// component (tr, ti) of the energy; 0 when that component is not above 2 %
// of the current energy (silence, or no symbol-rate structure).
double timingEstimate(double tr, double ti, double energy);
// Step q [quarter turns, 0..4) to a data dibit: the nearest whole quarter turn.
int decideDibit(double q);
// Pilot bit: 1 for a step near a half turn (1 <= q < 3).
int decidePilot(double q);

class SymbolTiming {
 public:
  SymbolTiming(TerminalState& state, Tuning& tuning, BitBuffer& bits, CallsignChannel& callsign,
               std::array<uint8_t, 56>& rxCodecBits)
      : state_(state), tuning_(tuning), bits_(bits), callsign_(callsign), rxCodecBits_(rxCodecBits) {}

  // s0: the newest carrier set, every 12 baseband samples.
  void symbolTiming(const CarrierSet& s0);
  void decideSymbol();
  void assembleFrame();

  const CarrierSet& symbolValues() const { return symbolValues_; }
  const std::array<int, 15>& carrierDecisions() const { return carrierDecisions_; }
  Complex timingVector() const { return timingVector_; }
  int timingPhase() const { return timingPhase_; }

 private:
  TerminalState& state_;
  Tuning& tuning_;
  BitBuffer& bits_;
  CallsignChannel& callsign_;
  std::array<uint8_t, 56>& rxCodecBits_;

  std::array<CarrierSet, 3> carrierHistory_{};  // S1, S2, S3 (oldest)
  Complex timingVector_;
  int timingPhase_ = 0;
  CarrierSet symbolValues_{};
  std::array<double, 15> previousAngles_{};  // [radians]
  std::array<int, 15> carrierDecisions_{};
  int traceIndex_ = 0;
};

}  // namespace torva
