/*
 * Queues a frame's 56 bits and hands them out as phase steps; buildFrame must run before every two
 * symbols.
 */
#include "dsp/FrameBuilder.h"

#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/CarrierPlan.h"

namespace torva {

void FrameBuilder::buildFrame(const uint8_t* codecBits) {
  bits_.setCursor(0);
  for (int i = 0; i < kCodecBits; ++i) bits_.putBit(codecBits[i] & 1);
  bits_.putDibit(callsign_.nextSideDibit());
  // Back to the first codec bit for carrierStep's reads.
  bits_.setCursor(0);
  pilotStep_ = 0;
}

double FrameBuilder::carrierStep(int k) {
  int d = k == kPilotCarrier ? pilotStep_ : bits_.getDibit();
  if (k >= kCarrierCount - 1) pilotStep_ += 2;
  return static_cast<double>(d) * 0.25 * kModemTurn;
}

}  // namespace torva
