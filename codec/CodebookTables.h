#pragma once
// Trained tables of the codec; CodebookTables.cpp is written by
// codec/train/train.sh (see README.md), never by hand.

#include "codec/Lpc.h"

namespace torva::codec::tables {

// Second-half LSFs: a multistage VQ of the difference from kLsfMean.
inline constexpr int kLsfStages = 4;
inline constexpr int kLsfStageBits[kLsfStages] = {8, 6, 5, 2};
inline constexpr int kLsfStageOffset[kLsfStages] = {0, 256, 320, 352};
inline constexpr int kLsfEntries = 356;
// First-half LSFs: one of kInterpEntries per-LSF blends of the previous and
// this frame's second halves, plus a correction from kLsfResidual.
inline constexpr int kInterpBits = 3;
inline constexpr int kInterpEntries = 1 << kInterpBits;
inline constexpr int kResidualBits = 6;
inline constexpr int kResidualEntries = 1 << kResidualBits;

extern const double kLsfMean[kOrder];
// Stage s, index i: kLsfCodebook[kLsfStageOffset[s] + i].
extern const double kLsfCodebook[kLsfEntries][kOrder];
// First-half LSF = w * previous second half + (1 - w) * this second half.
extern const double kLsfInterp[kInterpEntries][kOrder];
// First-half correction [Hz], added to the blend.
extern const double kLsfResidual[kResidualEntries][kOrder];

}  // namespace torva::codec::tables
