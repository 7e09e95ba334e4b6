#pragma once
// The 54 codec bits of one 40 ms frame, one bit per byte.

#include <array>
#include <cstdint>

namespace torva {

inline constexpr int kCodecBitCount = 54;
using CodecFrame = std::array<uint8_t, kCodecBitCount>;

}  // namespace torva
