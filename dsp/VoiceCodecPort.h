#pragma once
// What the engine's block steps need of the voice codec: one 40 ms block
// at 48000/s to the 54 codec bits of a frame, and back.

#include <cstdint>

namespace torva {

class VoiceCodecPort {
 public:
  virtual ~VoiceCodecPort() = default;
  // 1920 samples at 48000/s -> 54 codec bits, one per byte in bit 0.
  virtual void codecEncode(const int16_t* in, uint8_t* bits) = 0;
  // 54 codec bits (bytes 0 or 1) -> 1920 samples at 48000/s.
  virtual void codecDecode(const uint8_t* bits, int16_t* out) = 0;
  // The same with each bit's log-likelihood ratio, log P(1) / P(0) clamped
  // to +-16, in the order of the bits; without a soft decoder the hard bits
  // are decoded.
  virtual void codecDecodeSoft(const uint8_t* bits, const float* llr, int16_t* out) {
    (void)llr;
    codecDecode(bits, out);
  }
};

}  // namespace torva
