#pragma once
// The 54 codec bits of one 40 ms frame, one bit per byte.

#include <array>
#include <cstdint>

#include "base/SignalPlan.h"

namespace torva {

using CodecFrame = std::array<uint8_t, kCodecBits>;

}  // namespace torva
