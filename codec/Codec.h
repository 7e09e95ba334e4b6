#pragma once
// Encoder and decoder of the Torva voice codec. Every piece of state is a
// member, so each instance is independent; codec.h's C functions own one of
// each.

#include <array>
#include <cstdint>

namespace torva::codec {

inline constexpr int kFrameSamples = 320;  // 40 ms at 8000/s
inline constexpr int kFrameBits = 54;

class Encoder {
 public:
  Encoder() { reset(); }
  void reset();
  void encode(const int16_t speech[kFrameSamples], uint8_t bits[kFrameBits]);
};

class Decoder {
 public:
  Decoder() { reset(); }
  void reset();
  void decode(const uint8_t bits[kFrameBits], int16_t speech[kFrameSamples]);
};

}  // namespace torva::codec
