#pragma once
// Trained tables of the codec; CodebookTables.cpp is written by
// codec/train/train.sh (see README.md), never by hand.

#include "codec/Lpc.h"

namespace torva::codec::tables {

inline constexpr int kLsfStages = 4;
inline constexpr int kLsfStageBits[kLsfStages] = {8, 7, 7, 7};
inline constexpr int kLsfStageOffset[kLsfStages] = {0, 256, 384, 512};
inline constexpr int kLsfEntries = 640;
inline constexpr int kInterpBits = 3;
inline constexpr int kInterpEntries = 1 << kInterpBits;

extern const double kLsfMean[kOrder];
// Stage s, index i: kLsfCodebook[kLsfStageOffset[s] + i].
extern const double kLsfCodebook[kLsfEntries][kOrder];
// First-half LSF = w * previous second half + (1 - w) * this second half.
extern const double kLsfInterp[kInterpEntries][kOrder];

}  // namespace torva::codec::tables
