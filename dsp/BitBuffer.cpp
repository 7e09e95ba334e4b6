/*
 * Unloads the codec bits from the front, wherever the cursor stood before.
 */
#include "dsp/BitBuffer.h"

#include "dsp/CarrierPlan.h"

namespace torva {

void BitBuffer::copyCodecBits(uint8_t* out) {
  for (int i = 0; i < kCodecBits; ++i) out[i] = static_cast<uint8_t>(entries_[i]);
  cursor_ = kCodecBits;
}

}  // namespace torva
