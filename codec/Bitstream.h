#pragma once
// The 54-bit frame: field order and widths, and the quantisers that map
// parameters to field values and back. Scalar fields use natural binary:
// for a uniform quantiser a flipped bit then moves the value least on
// average (a Gray code would not).

#include <cstdint>

#include "codec/Codec.h"
#include "codec/CodebookTables.h"

namespace torva::codec {

enum Field : int {
  kGainA, kGainB, kPitch, kVoicingA, kVoicingB, kParity, kInterp, kResidual, kLsf0, kLsf1, kLsf2, kLsf3, kFieldCount
};
inline constexpr int kFieldBits[kFieldCount] = {
    5, 5, 7, 2, 2, 1, tables::kInterpBits, tables::kResidualBits,
    tables::kLsfStageBits[0], tables::kLsfStageBits[1], tables::kLsfStageBits[2], tables::kLsfStageBits[3]};
static_assert([] {
  int n = 0;
  for (int b : kFieldBits) n += b;
  return n;
}() == kFrameBits);

inline constexpr double kGainMinDb = 10.0;  // index 0: silence
inline constexpr double kGainMaxDb = 80.0;  // RMS 10000: loud speech
inline constexpr int kGainLevels = 32;
inline constexpr int kPitchLevels = 128;
inline constexpr double kMinLsfGap = 50.0;  // [Hz] decoded LSF separation

struct FieldValues {
  int v[kFieldCount]{};
};

void packFields(const FieldValues& f, uint8_t bits[kFrameBits]);
void unpackFields(const uint8_t bits[kFrameBits], FieldValues& f);
// Even parity over the most significant bits of the gains and the pitch,
// whose errors are the loudest.
int parityOf(const FieldValues& f);

int quantizeGain(double db);
double gainLevel(int index);
int quantizePitch(double lag);
double pitchLag(int index);

// Multistage LSF search (M best paths) in the weighted LSF distance.
inline constexpr int kLsfPaths = 8;
inline constexpr int kLsfStagesOut = tables::kLsfStages;
void quantizeLsf(const Lsf& target, int index[kLsfStagesOut]);
// All surviving paths, best first, with their weighted distances; returns
// how many (at most kLsfPaths).
int quantizeLsf(const Lsf& target, int index[][kLsfStagesOut], double dist[]);
void lsfFromIndices(const int index[4], Lsf& out);
// First half: a blend of the previous and this frame's second halves plus
// a correction; the search tries every pair of indices.
// Returns the weighted distance of the choice.
double chooseFirstHalf(const Lsf& target, const Lsf& prev, const Lsf& cur, int& interp, int& residual);
void firstHalfLsf(int interp, int residual, const Lsf& prev, const Lsf& cur, Lsf& out);

// Fields -> parameters, as the decoder and the encoder's mirror see them.
// prevLsf/prevFrame are the previous decoded frame; a failed parity check
// falls back to its gain and pitch.
void dequantize(const FieldValues& f, const QuantFrame& prevFrame, QuantFrame& out);

}  // namespace torva::codec
