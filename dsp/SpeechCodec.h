#pragma once
// The voice codec itself, at 8000/s: 320 samples (40 ms) <-> 54 bits, one
// per byte in bit 0. The adapter works on whichever instance it is given:
// the terminal on the codec library's one encoder and decoder (its C
// interface), tools and tests on fresh instances of their own.

#include <cstdint>

namespace torva {

class SpeechCodec {
 public:
  virtual ~SpeechCodec() = default;
  virtual void resetEncoder() = 0;
  virtual void resetDecoder() = 0;
  virtual void encode(const int16_t* speech, uint8_t* bits) = 0;
  virtual void decode(const uint8_t* bits, int16_t* speech) = 0;
  // The same frame with the reliability of each bit, llr[i] = log P(bit i
  // = 1) / P(bit i = 0), clamped to +-16 by the receiver. A codec without
  // a soft decoder decodes the hard bits.
  virtual void decodeSoft(const uint8_t* bits, const float* llr, int16_t* speech) {
    (void)llr;
    decode(bits, speech);
  }
};

}  // namespace torva
