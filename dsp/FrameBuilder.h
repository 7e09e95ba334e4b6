#pragma once
// Lays one transmit frame (54 codec bits + the next callsign dibit) into the
// BitBuffer and hands the modulator the phase step of each carrier: data
// carriers 0..6, 8..14 two bits each, the pilot 0 in the first symbol and a
// half turn in the second.

#include <cstdint>

namespace torva {

class BitBuffer;
class CallsignChannel;

class FrameBuilder {
 public:
  FrameBuilder(BitBuffer& bits, CallsignChannel& callsign) : bits_(bits), callsign_(callsign) {}

  // codecBits: at least 54 bytes, one bit per byte; only bit 0 counts.
  void buildFrame(const uint8_t* codecBits);

  // Phase step [radians] of carrier k of the symbol being modulated; called
  // for k = 0..14 in order, once per carrier and symbol.
  double carrierStep(int k);

  int pilotStep() const { return pilotStep_; }  // [quarter turns]

 private:
  BitBuffer& bits_;
  CallsignChannel& callsign_;
  int pilotStep_ = 0;
};

}  // namespace torva
