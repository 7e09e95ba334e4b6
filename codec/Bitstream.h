#pragma once
// The 54-bit frame: the source fields and their widths, the channel code
// over the loudest bits, where each bit travels, and the quantisers that map
// parameters to field values and back. Scalar fields use natural binary
// indices of ordered levels: for a uniform quantiser a flipped bit then
// moves the value least on average (a Gray code would not).

#include <cstdint>

#include "codec/Codec.h"
#include "codec/CodebookTables.h"
#include "codec/FrameCode.h"

namespace torva::codec {

inline constexpr int kLsfStagesOut = tables::kLsfStages;

enum Field : int {
  kGainA, kGainB, kPitch, kVoicingA, kVoicingB, kInterp, kResidual, kLsf0, kLsf1, kLsf2, kLsf3, kFieldCount
};
inline constexpr int kFieldBits[kFieldCount] = {
    4, 4, 6, 2, 2, tables::kInterpBits, tables::kResidualBits,
    tables::kLsfStageBits[0], tables::kLsfStageBits[1], tables::kLsfStageBits[2], tables::kLsfStageBits[3]};
// How many of each field's most significant bits the channel code covers:
// the top of both gains and of the pitch, the voicing and the whole first
// LSF stage, whose errors are heard most.
inline constexpr int kProtectedBits[kFieldCount] = {3, 3, 3, 2, 2, 0, 0, tables::kLsfStageBits[0], 0, 0, 0};
inline constexpr int kMaxFieldBits = 8;
inline constexpr int kSourceBits = [] {
  int n = 0;
  for (int b : kFieldBits) n += b;
  return n;
}();
static_assert(kSourceBits + kCheckBits == kFrameBits);
static_assert([] {
  int n = 0;
  for (int b : kProtectedBits) n += b;
  return n;
}() == kInfoBits);
// The code bits ride on the high bit of every dibit, the other source bits
// on the low bits: a quarter-turn error, the commonest, always flips the
// low bit but the high bit only half the time, and a dibit error then hits
// at most one code bit.
inline constexpr int kUncodedBits = kFrameBits - kCodeBits;
static_assert(kUncodedBits == kFrameBits / 2 && kCodeBits == kFrameBits / 2);

// Gain index 0 is silence (kGainMinDb); 1..15 run from kGainLowDb to
// kGainMaxDb in 4 dB steps (speech quieter than RMS 16 is not worth a level).
inline constexpr double kGainMinDb = 10.0;
inline constexpr double kGainLowDb = 24.0;
inline constexpr double kGainMaxDb = 80.0;  // RMS 10000: loud speech
inline constexpr int kGainLevels = 16;
inline constexpr int kPitchLevels = 64;
inline constexpr double kMinLsfGap = 50.0;  // [Hz] decoded LSF separation

struct FieldValues {
  int v[kFieldCount]{};
};

// Frame bit (0..53) of code bit j (0..26) and of uncoded bit u (0..26).
// Neighbouring bits of a field go to different symbols and carriers about
// five apart, so a fade of a few adjacent carriers hits few bits of any
// one field.
int codeBitPosition(int j);
int uncodedBitPosition(int u);

// The frame of a set of field values, its check bits included.
void packFrame(const FieldValues& f, uint8_t bits[kFrameBits]);

// What the last frame tells of this one: speech levels, voicing and pitch
// change little from one 20 ms half to the next (measured on the
// training speech: the gain index stays or moves one step in 74 % of the
// halves, a voiced pitch index in 68 % of the frames, the voicing pattern
// stays in 74 %).
struct FramePrior {
  bool known = false;  // false: nothing is known (the start, or after a concealed frame)
  int gain = 0;        // the last half's gain index
  int pitch = 0;       // the last frame's pitch index
  int voicing = 0;     // the last half's voicing pattern
};
// -log of the prior probability of a gain index `to` after `from`, of a
// pitch index after another while voiced, and of a voicing pattern after
// another (up to a constant each).
double gainStepCost(int from, int to);
double pitchStepCost(int from, int to);
double voicingStepCost(int from, int to);

// What the receiver makes of a frame.
struct FrameReading {
  FieldValues f;
  bool valid = false;      // the code found (or corrected to) a codeword
  int corrected = 0;       // code bits it changed
  double discrepancy = 0;  // soft only: sum of |LLR| of those bits
  double margin = 0;       // soft only: LLR distance to the next codeword found
  // Hard only: a detected double error, with the codewords two bits away
  // as equally likely candidates (llr then holds how often each bit is
  // flipped among them).
  bool damaged = false;
  // Soft (and damaged): log P(1)/P(0) of each field bit, most significant
  // first; the decided bits are certain (+-kDecidedLlr).
  float llr[kFieldCount][kMaxFieldBits]{};
  bool soft = false;
  FramePrior prior;  // soft only: what the fields' means weigh in
};
inline constexpr float kDecidedLlr = 40.0f;

// From hard bits (bit 0 of each byte).
void readFrame(const uint8_t bits[kFrameBits], FrameReading& out);

// From hard bits and their log-likelihood ratios (log P(1)/P(0), any
// scale, same order): the hard bit decides, |LLR| says how sure it is.
// With a prior, the code's search and the unsure fields' means weigh it in.
void readFrame(const uint8_t bits[kFrameBits], const float llr[kFrameBits], FrameReading& out,
               const FramePrior& prior = FramePrior{});

int quantizeGain(double db);
double gainLevel(int index);
int quantizePitch(double lag);
double pitchLag(int index);

// Multistage LSF search (M best paths) in the weighted LSF distance.
inline constexpr int kLsfPaths = 32;
void quantizeLsf(const Lsf& target, int index[kLsfStagesOut]);
// All surviving paths, best first, with their weighted distances; returns
// how many (at most kLsfPaths).
int quantizeLsf(const Lsf& target, int index[][kLsfStagesOut], double dist[]);
void lsfFromIndices(const int index[kLsfStagesOut], Lsf& out);
// First half: a blend of the previous and this frame's second halves plus
// a correction; the search tries every pair of indices.
// Returns the weighted distance of the choice.
double chooseFirstHalf(const Lsf& target, const Lsf& prev, const Lsf& cur, int& interp, int& residual);
void firstHalfLsf(int interp, int residual, const Lsf& prev, const Lsf& cur, Lsf& out);

// Fields -> parameters, as the decoder and the encoder's mirror see them;
// prevFrame is the previous decoded frame (the first half is coded against
// its second half). With soft field values, a field with an unsure bit
// takes the mean of its levels or codewords under the bits' probabilities
// instead of the hard one: a wrong guess then costs less.
void dequantize(const FieldValues& f, const QuantFrame& prevFrame, QuantFrame& out);
void dequantize(const FrameReading& r, const QuantFrame& prevFrame, QuantFrame& out);
// Below this |LLR| a bit counts as unsure.
inline constexpr float kSureLlr = 8.0f;

}  // namespace torva::codec
