/*
 * Writes zeros to the whole output, 54 bits or 320 samples, whatever the input, and carries
 * nothing between calls.
 */
#include "codec/Codec.h"

namespace torva::codec {

void Encoder::reset() {}
void Encoder::encode(const int16_t[kFrameSamples], uint8_t bits[kFrameBits]) {
  for (int i = 0; i < kFrameBits; ++i) bits[i] = 0;
}
void Decoder::reset() {}
void Decoder::decode(const uint8_t[kFrameBits], int16_t speech[kFrameSamples]) {
  for (int i = 0; i < kFrameSamples; ++i) speech[i] = 0;
}

}  // namespace torva::codec
