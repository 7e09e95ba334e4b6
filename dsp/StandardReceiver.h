#pragma once
// The standard receiver, the terminal's original one bit for bit, behind
// the demodulator's front end: symbol timing, decisions and frame
// assembly. Four CarrierSets per 20 ms symbol in. The symbol-rate
// component of the energy envelope picks the sampling instant, the carrier
// values are interpolated there, each carrier's phase step since the
// previous symbol is decided (a dibit on data carriers, one bit on the
// pilot), every step feeds the frequency tracker, and the pilot bit tells
// the frame's first symbol from its second. After a second symbol the 54
// codec bits are kept (codecBits) and the side dibit goes to the callsign
// receiver. Each call says whether it decided a symbol and completed a frame.
// Beside the hard bits, and without touching them, each frame's bits also
// get soft values (codecLlrs) from the same symbol values.

#include <array>
#include <cstdint>

#include "base/Complex.h"
#include "dsp/Receiver.h"
#include "dsp/SoftDemapper.h"

namespace torva {

class BitBuffer;
class CallsignChannel;
class Tuning;

// Timing estimate e in 0..4 evaluations from the smoothed symbol-rate
// component (tr, ti) of the energy; 0 when that component is not above 2 %
// of the current energy (silence, or no symbol-rate structure).
double timingEstimate(double tr, double ti, double energy);
// Step q [quarter turns, 0..4) to a data dibit: the nearest whole quarter turn.
int decideDibit(double q);
// Pilot bit: 1 for a step near a half turn (1 <= q < 3).
int decidePilot(double q);

class StandardReceiver final : public Receiver {
 public:
  StandardReceiver(Tuning& tuning, BitBuffer& bits, CallsignChannel& callsign)
      : tuning_(tuning), bits_(bits), callsign_(callsign) {}

  SymbolEvent process(const CarrierSet& s0) override { return symbolTiming(s0); }
  // Nothing to reset: the original receiver carries its timing, angles and
  // frame on through our own transmissions.
  void transmitted() override {}

  // s0: the newest carrier set, every 12 baseband samples.
  SymbolEvent symbolTiming(const CarrierSet& s0);
  void decideSymbol();
  // True when the symbol was a frame's second.
  bool assembleFrame();

  const std::array<uint8_t, kReceivedBitsLength>& codecBits() const override { return codecBits_; }
  const std::array<float, kCodecBits>& codecLlrs() const override { return codecLlrs_; }
  double timingMarker() const override { return timingMarker_; }
  const CarrierSet& symbolValues() const override { return symbolValues_; }
  // Its voice plays exactly while the squelch is open.
  bool voiceRidesFades() const override { return false; }
  const std::array<int, kCarrierCount>& carrierDecisions() const { return carrierDecisions_; }
  Complex timingVector() const { return timingVector_; }
  int timingPhase() const { return timingPhase_; }

 private:
  Tuning& tuning_;
  BitBuffer& bits_;
  CallsignChannel& callsign_;
  std::array<uint8_t, kReceivedBitsLength> codecBits_{};
  double timingMarker_ = 0.0;
  bool frameCompleted_ = false;

  std::array<CarrierSet, 3> carrierHistory_{};  // S1, S2, S3 (oldest)
  Complex timingVector_;
  int timingPhase_ = 0;
  CarrierSet symbolValues_{};
  std::array<double, kCarrierCount> previousAngles_{};  // [radians]
  std::array<int, kCarrierCount> carrierDecisions_{};

  SoftDemapper soft_;
  std::array<float, SoftDemapper::kSymbolLlrs> symbolLlrs_{};
  std::array<float, kModemFrameBits> frameLlrs_{};
  std::array<float, kCodecBits> codecLlrs_{};
};

}  // namespace torva
