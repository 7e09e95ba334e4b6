#pragma once
// The symmetric 30-tap lowpass shared by the four 48 kHz converters, the
// modulator's 5x interpolator (2400 -> 12000/s) and the receive mixer's
// decimation (12000 -> 2400/s). At 48000/s: gain 0.990..1.005 up to 2.5 kHz,
// 0.70 at 4 kHz, 0.09 at 6 kHz, below 0.00085 from 7.5 kHz. Sum 0.9951814038.

#include <array>

namespace torva {

inline constexpr int kLowpassLength = 30;

inline constexpr std::array<double, kLowpassLength> lowpassTaps = {
    0.001488082,   0.003059559, 0.004379748, 0.003751575, -0.0003437641,
    -0.008216051,  -0.01790503, -0.0248996,  -0.023144,   -0.007235937,
    0.02491913,    0.07020179,  0.1201813,   0.1632149,   0.188139,
    0.188139,      0.1632149,   0.1201813,   0.07020179,  0.02491913,
    -0.007235937,  -0.023144,   -0.0248996,  -0.01790503, -0.008216051,
    -0.0003437641, 0.003751575, 0.004379748, 0.003059559, 0.001488082,
};

}  // namespace torva
