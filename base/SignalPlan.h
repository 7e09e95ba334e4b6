#pragma once
// The system's numbers, one source for every folder: the carrier plan, the
// frame and the block sizes at each rate.

namespace torva {

// Carriers: 15 tones 75 Hz apart, carrier 7 the pilot.
inline constexpr int kCarrierCount = 15;
inline constexpr int kPilotCarrier = 7;

// A frame: 54 codec bits and one side-channel dibit, 28 bits per symbol.
inline constexpr int kCodecBits = 54;
inline constexpr int kModemFrameBits = 56;
inline constexpr int kSymbolBits = 28;
// The record of a received frame's codec bits, bytes 0..53 used.
inline constexpr int kReceivedBitsLength = kModemFrameBits;

// Rates [samples/s] and the 40 ms block at each.
inline constexpr int kDeviceRate = 48000;
inline constexpr int kModemRate = 12000;
inline constexpr int kCodecRate = 8000;
inline constexpr int kBlockLength = kDeviceRate / 25;       // 1920
inline constexpr int kModemBlockLength = kModemRate / 25;   // 480
inline constexpr int kCodecFrameLength = kCodecRate / 25;   // 320

}  // namespace torva
