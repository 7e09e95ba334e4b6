#pragma once
// The on-air voice signal: 15 tones 75 Hz apart around the centre frequency,
// carrier 7 the pilot, 50 symbols/s, one 56-bit frame per two symbols.

#include "base/SignalPlan.h"

namespace torva {

inline constexpr double kCarrierSpacingHz = 75.0;
inline constexpr double kPilotAmplitude = 21.0;
inline constexpr double kDataAmplitude = 15.0;

inline constexpr int kBasebandRate = 2400;    // [samples/s], complex
inline constexpr int kSymbolLength = 48;      // [samples at 2400/s], 20 ms
inline constexpr int kCarrierPeriod = 32;     // [samples at 2400/s], one 75 Hz cycle

// The modem's own rounding of pi: phase wraps and steps use these two.
inline constexpr double kModemPi = 3.14159265;
inline constexpr double kModemTurn = 6.28318531;
// The carrier increments use a turn one digit shorter.
inline constexpr double kIncrementTurn = 6.2831853;

}  // namespace torva
