#include "codec/Bitstream.h"

#include <algorithm>
#include <cmath>

#include "base/SignalPlan.h"
#include "codec/CodebookTables.h"

namespace torva::codec {

namespace {

// Data carriers per symbol (the pilot carries no bits); the second symbol's
// last one holds the side-channel dibit, not codec bits.
constexpr int kCarriersFirst = kSymbolBits / 2;
static_assert(kCarriersFirst == kCarrierCount - 1 && kCodecBits == kModemFrameBits - 2);

// Bit x of a 27-bit class -> frame bit: even x on the first symbol, odd x
// on the second (whose last data carrier holds the side channel), and
// within a symbol every step of two moves five carriers on.
int slotPosition(int x, int high) {
  const int k = x / 2;
  if (x % 2 == 0) return 2 * ((k * 5) % kCarriersFirst) + high;
  return kSymbolBits + 2 * ((k * 5) % (kCarriersFirst - 1)) + high;
}

// Code bit j and uncoded bit u as (field, bit from the top): the code
// takes each field's top kProtectedBits, in field order, then its six
// check bits; the rest of every field follows, in field order.
struct BitRef {
  int field, bit;
};
struct BitMap {
  BitRef code[kInfoBits];
  BitRef uncoded[kUncodedBits];
};
constexpr BitMap kBitMap = [] {
  BitMap m{};
  int j = 0, u = 0;
  for (int i = 0; i < kFieldCount; ++i)
    for (int b = 0; b < kFieldBits[i]; ++b) {
      if (b < kProtectedBits[i])
        m.code[j++] = {i, b};
      else
        m.uncoded[u++] = {i, b};
    }
  return m;
}();

int fieldBit(const FieldValues& f, BitRef r) { return (f.v[r.field] >> (kFieldBits[r.field] - 1 - r.bit)) & 1; }

}  // namespace

int codeBitPosition(int j) { return slotPosition(j, 1); }
int uncodedBitPosition(int u) { return slotPosition(u, 0); }

void packFrame(const FieldValues& f, uint8_t bits[kFrameBits]) {
  uint32_t info = 0;
  for (int j = 0; j < kInfoBits; ++j) info |= static_cast<uint32_t>(fieldBit(f, kBitMap.code[j])) << j;
  const uint32_t word = encodeCodeword(info);
  for (int j = 0; j < kCodeBits; ++j) bits[codeBitPosition(j)] = static_cast<uint8_t>((word >> j) & 1u);
  for (int u = 0; u < kUncodedBits; ++u) bits[uncodedBitPosition(u)] = static_cast<uint8_t>(fieldBit(f, kBitMap.uncoded[u]));
}

namespace {

void setFieldBit(FieldValues& f, BitRef r, int v) {
  const int shift = kFieldBits[r.field] - 1 - r.bit;
  f.v[r.field] = (f.v[r.field] & ~(1 << shift)) | ((v & 1) << shift);
}

// The fields from a decided codeword and the hard uncoded bits.
void fillFields(uint32_t word, const uint8_t bits[kFrameBits], FrameReading& out) {
  out.f = FieldValues{};
  for (int j = 0; j < kInfoBits; ++j) setFieldBit(out.f, kBitMap.code[j], static_cast<int>((word >> j) & 1u));
  for (int u = 0; u < kUncodedBits; ++u) setFieldBit(out.f, kBitMap.uncoded[u], bits[uncodedBitPosition(u)] & 1);
}

}  // namespace

void readFrame(const uint8_t bits[kFrameBits], FrameReading& out) {
  uint32_t received = 0;
  for (int j = 0; j < kCodeBits; ++j) received |= static_cast<uint32_t>(bits[codeBitPosition(j)] & 1) << j;
  const CodeDecision d = decodeHard(received);
  fillFields(d.word, bits, out);
  out.valid = d.valid;
  out.corrected = d.corrected;
  out.discrepancy = 0.0;
  out.margin = 0.0;
  out.soft = false;
  out.damaged = false;
  if (d.valid) return;
  uint32_t candidates[kMaxDoubleCandidates];
  const int n = doubleErrorCandidates(received, candidates);
  if (n == 0) return;
  // Every candidate equally likely: a code bit flipped in k of the n is
  // wrong with probability k / n, the uncoded bits are taken as sent.
  out.damaged = out.soft = true;
  for (int j = 0; j < kInfoBits; ++j) {
    int flips = 0;
    for (int c = 0; c < n; ++c) flips += static_cast<int>(((candidates[c] ^ received) >> j) & 1u);
    const int bit = static_cast<int>((received >> j) & 1u);
    const double q = static_cast<double>(flips) / n;
    float sure = kDecidedLlr;
    if (q > 0.0 && q < 1.0) sure = static_cast<float>(std::log((1.0 - q) / q));
    if (q >= 1.0) sure = -kDecidedLlr;
    const BitRef r = kBitMap.code[j];
    out.llr[r.field][r.bit] = bit ? sure : -sure;
  }
  for (int u = 0; u < kUncodedBits; ++u) {
    const BitRef r = kBitMap.uncoded[u];
    out.llr[r.field][r.bit] = (bits[uncodedBitPosition(u)] & 1) ? kDecidedLlr : -kDecidedLlr;
  }
}

namespace {

// -log of the measured step distributions, fitted: a two-sided exponential
// (the gain index's step, 0.41 for none, 0.19 / 0.14 for one down / up,
// about 0.8 per step further) and, for a voiced pitch, the same centred half
// a step up (the lag drifts up over a phrase: 0.29 for none, 0.27 for one up),
// each with a floor for the jumps at onsets and octave changes.
constexpr double kGainStepRate = 0.8, kGainJumpCost = 4.6;
constexpr double kPitchStepRate = 0.84, kPitchJumpCost = 5.0;
// P(pattern of a half | pattern of the half before), rows the one before,
// measured (21574 frames; the first half after the last frame's second and
// the second after the first agree to 0.03).
constexpr double kVoicingStep[kVoicingPatterns][kVoicingPatterns] = {
    {0.73, 0.10, 0.06, 0.11}, {0.29, 0.27, 0.19, 0.25}, {0.08, 0.12, 0.47, 0.33}, {0.05, 0.02, 0.07, 0.85}};

// The codeword's coded fields (the fields' top bits) against the last
// frame's, the uncoded low bits summed over.
class FieldPrior final : public CodewordPrior {
 public:
  explicit FieldPrior(const FramePrior& p) : p_(p) {}
  double cost(uint32_t word) const override {
    int top[kFieldCount]{};
    for (int j = 0; j < kInfoBits; ++j) {
      const BitRef r = kBitMap.code[j];
      top[r.field] |= static_cast<int>((word >> j) & 1u) << (kProtectedBits[r.field] - 1 - r.bit);
    }
    const int gainLow = kFieldBits[kGainA] - kProtectedBits[kGainA];
    const int pitchLow = kFieldBits[kPitch] - kProtectedBits[kPitch];
    // -log sum over the low bits of exp(-cost): the prior of the top bits.
    double gains = 0.0;
    {
      double sum = 0.0;
      for (int a = 0; a < (1 << gainLow); ++a)
        for (int b = 0; b < (1 << gainLow); ++b) {
          const int ga = (top[kGainA] << gainLow) | a, gb = (top[kGainB] << gainLow) | b;
          sum += std::exp(-gainStepCost(p_.gain, ga) - gainStepCost(ga, gb));
        }
      gains = -std::log(sum);
    }
    double pitch = 0.0;
    if (p_.voicing > 0 && top[kVoicingA] > 0) {
      double sum = 0.0;
      for (int l = 0; l < (1 << pitchLow); ++l) sum += std::exp(-pitchStepCost(p_.pitch, (top[kPitch] << pitchLow) | l));
      pitch = -std::log(sum);
    }
    const double voicing =
        voicingStepCost(p_.voicing, top[kVoicingA]) + voicingStepCost(top[kVoicingA], top[kVoicingB]);
    return gains + pitch + voicing;
  }

 private:
  FramePrior p_;
};

}  // namespace

double gainStepCost(int from, int to) { return std::min(kGainStepRate * std::abs(to - from), kGainJumpCost); }

double voicingStepCost(int from, int to) {
  return -std::log(kVoicingStep[std::clamp(from, 0, kVoicingPatterns - 1)][std::clamp(to, 0, kVoicingPatterns - 1)]);
}

double pitchStepCost(int from, int to) {
  return std::min(kPitchStepRate * std::abs(to - from - 0.5), kPitchJumpCost);
}

void readFrame(const uint8_t bits[kFrameBits], const float llr[kFrameBits], FrameReading& out,
               const FramePrior& prior) {
  // The hard bit decides and the LLR's size says how sure it is, so a
  // receiver whose two disagree cannot make the code see a third opinion.
  auto signedLlr = [&](int pos) {
    const float a = std::isfinite(llr[pos]) ? std::abs(llr[pos]) : 0.0f;
    return (bits[pos] & 1) ? a : -a;
  };
  float code[kCodeBits];
  for (int j = 0; j < kCodeBits; ++j) code[j] = signedLlr(codeBitPosition(j));
  const FieldPrior fieldPrior(prior);
  const CodeDecision d = decodeSoft(code, prior.known ? &fieldPrior : nullptr);
  fillFields(d.word, bits, out);
  out.prior = prior;
  out.valid = d.valid;
  out.corrected = d.corrected;
  out.discrepancy = d.discrepancy;
  out.margin = d.margin;
  out.soft = true;
  out.damaged = false;
  for (int j = 0; j < kInfoBits; ++j) {
    const BitRef r = kBitMap.code[j];
    out.llr[r.field][r.bit] = ((d.word >> j) & 1u) ? kDecidedLlr : -kDecidedLlr;
  }
  for (int u = 0; u < kUncodedBits; ++u) {
    const BitRef r = kBitMap.uncoded[u];
    out.llr[r.field][r.bit] = signedLlr(uncodedBitPosition(u));
  }
}

namespace {
constexpr double kGainStep = (kGainMaxDb - kGainLowDb) / (kGainLevels - 2);
const double kLogLagRange = std::log(kMaxLag / kMinLag);
}  // namespace

int quantizeGain(double db) {
  if (!(db >= 0.5 * (kGainMinDb + kGainLowDb))) return 0;
  const long i = std::lround((db - kGainLowDb) / kGainStep) + 1;
  return static_cast<int>(std::clamp(i, 1L, static_cast<long>(kGainLevels - 1)));
}

double gainLevel(int index) {
  const int i = std::clamp(index, 0, kGainLevels - 1);
  return i == 0 ? kGainMinDb : kGainLowDb + kGainStep * (i - 1);
}

int quantizePitch(double lag) {
  const double x = std::log(std::clamp(lag, kMinLag, kMaxLag) / kMinLag) / kLogLagRange;
  return static_cast<int>(std::clamp(std::lround(x * (kPitchLevels - 1)), 0L, static_cast<long>(kPitchLevels - 1)));
}

double pitchLag(int index) {
  return kMinLag * std::exp(kLogLagRange * std::clamp(index, 0, kPitchLevels - 1) / (kPitchLevels - 1));
}

namespace {
double weightedDistance(const double* a, const double* b, const Lsf& w) {
  double d = 0.0;
  for (int i = 0; i < kOrder; ++i) {
    const double e = a[i] - b[i];
    d += w[i] * e * e;
  }
  return d;
}
}  // namespace

int quantizeLsf(const Lsf& target, int index[][kLsfStagesOut], double dist[]) {
  using namespace tables;
  constexpr int kPaths = kLsfPaths;
  Lsf w;
  lsfWeights(target, w);
  struct Path {
    double residual[kOrder];
    int idx[kLsfStages];
    double dist;
  };
  Path paths[kPaths], next[kPaths];
  int nPaths = 1;
  for (int i = 0; i < kOrder; ++i) paths[0].residual[i] = target[i] - kLsfMean[i];
  paths[0].dist = 0.0;
  for (int s = 0; s < kLsfStages; ++s) {
    int nNext = 0;
    const int entries = 1 << kLsfStageBits[s];
    for (int p = 0; p < nPaths; ++p) {
      for (int e = 0; e < entries; ++e) {
        const double* cw = kLsfCodebook[kLsfStageOffset[s] + e];
        const double d = weightedDistance(paths[p].residual, cw, w);
        if (nNext == kPaths && d >= next[nNext - 1].dist) continue;
        int at = nNext < kPaths ? nNext++ : kPaths - 1;
        while (at > 0 && next[at - 1].dist > d) {
          next[at] = next[at - 1];
          --at;
        }
        Path& np = next[at];
        for (int i = 0; i < kOrder; ++i) np.residual[i] = paths[p].residual[i] - cw[i];
        for (int k = 0; k < s; ++k) np.idx[k] = paths[p].idx[k];
        np.idx[s] = e;
        np.dist = d;
      }
    }
    for (int p = 0; p < nNext; ++p) paths[p] = next[p];
    nPaths = nNext;
  }
  for (int p = 0; p < nPaths; ++p) {
    for (int s = 0; s < kLsfStages; ++s) index[p][s] = paths[p].idx[s];
    dist[p] = paths[p].dist;
  }
  return nPaths;
}

void quantizeLsf(const Lsf& target, int index[kLsfStagesOut]) {
  int all[kLsfPaths][kLsfStagesOut];
  double dist[kLsfPaths];
  quantizeLsf(target, all, dist);
  for (int s = 0; s < kLsfStagesOut; ++s) index[s] = all[0][s];
}

void lsfFromIndices(const int index[kLsfStagesOut], Lsf& out) {
  using namespace tables;
  for (int i = 0; i < kOrder; ++i) out[i] = kLsfMean[i];
  for (int s = 0; s < kLsfStagesOut; ++s) {
    const int e = std::clamp(index[s], 0, (1 << kLsfStageBits[s]) - 1);
    for (int i = 0; i < kOrder; ++i) out[i] += kLsfCodebook[kLsfStageOffset[s] + e][i];
  }
  stabilizeLsf(out, kMinLsfGap);
}

void firstHalfLsf(int interp, int residual, const Lsf& prev, const Lsf& cur, Lsf& out) {
  const double* w = tables::kLsfInterp[std::clamp(interp, 0, tables::kInterpEntries - 1)];
  const double* r = tables::kLsfResidual[std::clamp(residual, 0, tables::kResidualEntries - 1)];
  for (int i = 0; i < kOrder; ++i) out[i] = w[i] * prev[i] + (1.0 - w[i]) * cur[i] + r[i];
  stabilizeLsf(out, kMinLsfGap);
}

double chooseFirstHalf(const Lsf& target, const Lsf& prev, const Lsf& cur, int& interp, int& residual) {
  // Candidates are compared before the decoder's re-stabilisation, which
  // only moves sets that are out of order or crowded: rare, and stabilising
  // all 512 candidates would cost several times the search.
  Lsf w;
  lsfWeights(target, w);
  interp = residual = 0;
  double bestD = 1e300;
  for (int k = 0; k < tables::kInterpEntries; ++k) {
    const double* b = tables::kLsfInterp[k];
    double miss[kOrder];
    for (int i = 0; i < kOrder; ++i) miss[i] = target[i] - (b[i] * prev[i] + (1.0 - b[i]) * cur[i]);
    for (int r = 0; r < tables::kResidualEntries; ++r) {
      const double d = weightedDistance(miss, tables::kLsfResidual[r], w);
      if (d < bestD) {
        bestD = d;
        interp = k;
        residual = r;
      }
    }
  }
  return bestD;
}

void dequantize(const FieldValues& f, const QuantFrame& prevFrame, QuantFrame& out) {
  const int idx[kLsfStagesOut] = {f.v[kLsf0], f.v[kLsf1], f.v[kLsf2], f.v[kLsf3]};
  lsfFromIndices(idx, out.lsf[1]);
  firstHalfLsf(f.v[kInterp], f.v[kResidual], prevFrame.lsf[1], out.lsf[1], out.lsf[0]);
  out.voicing[0] = f.v[kVoicingA] & 3;
  out.voicing[1] = f.v[kVoicingB] & 3;
  out.gainDb[0] = gainLevel(f.v[kGainA]);
  out.gainDb[1] = gainLevel(f.v[kGainB]);
  out.lag = pitchLag(f.v[kPitch]);
}

namespace {

// Probabilities of every value of a field from its bits' LLRs; false (and
// nothing written) when every bit is sure, so a clean channel decodes
// exactly as from hard bits.
bool fieldPosterior(const FrameReading& r, int field, double* p) {
  const int nb = kFieldBits[field];
  bool unsure = false;
  for (int b = 0; b < nb; ++b) unsure |= std::abs(r.llr[field][b]) < kSureLlr;
  if (!unsure) return false;
  const int n = 1 << nb;
  double top = -1e300;
  for (int v = 0; v < n; ++v) {
    double l = 0.0;
    for (int b = 0; b < nb; ++b) {
      const double half = 0.5 * r.llr[field][b];
      l += ((v >> (nb - 1 - b)) & 1) ? half : -half;
    }
    p[v] = l;
    top = std::max(top, l);
  }
  double sum = 0.0;
  for (int v = 0; v < n; ++v) sum += (p[v] = std::exp(p[v] - top));
  for (int v = 0; v < n; ++v) p[v] /= sum;
  return true;
}

// Mean of the codewords of an LSF table under p.
void meanVector(const double (*table)[kOrder], int n, const double* p, double* out) {
  for (int i = 0; i < kOrder; ++i) out[i] = 0.0;
  for (int v = 0; v < n; ++v)
    for (int i = 0; i < kOrder; ++i) out[i] += p[v] * table[v][i];
}

}  // namespace

void dequantize(const FrameReading& r, const QuantFrame& prevFrame, QuantFrame& out) {
  dequantize(r.f, prevFrame, out);
  if (!r.soft) return;
  using namespace tables;
  double p[1 << kMaxFieldBits];
  // The gains and the pitch weigh in what the last frame tells (the first
  // half's gain follows the last frame's, the second half's the first's).
  auto weigh = [&p](int n, auto cost) {
    double sum = 0.0;
    for (int v = 0; v < n; ++v) sum += (p[v] *= std::exp(-cost(v)));
    if (sum > 0.0)
      for (int v = 0; v < n; ++v) p[v] /= sum;
  };
  const FramePrior& prior = r.prior;
  for (int h = 0; h < 2; ++h)
    if (fieldPosterior(r, h == 0 ? kGainA : kGainB, p)) {
      const int from = h == 0 ? prior.gain : r.f.v[kGainA];
      if (prior.known) weigh(kGainLevels, [from](int v) { return gainStepCost(from, v); });
      double g = 0.0;
      for (int v = 0; v < kGainLevels; ++v) g += p[v] * gainLevel(v);
      out.gainDb[h] = g;
    }
  if (fieldPosterior(r, kPitch, p)) {
    if (prior.known && prior.voicing > 0 && r.f.v[kVoicingA] > 0)
      weigh(kPitchLevels, [&prior](int v) { return pitchStepCost(prior.pitch, v); });
    double l = 0.0;
    for (int v = 0; v < kPitchLevels; ++v) l += p[v] * std::log(pitchLag(v));
    out.lag = std::exp(l);
  }
  bool softLsf = false;
  double stage[kLsfStagesOut][kOrder];
  for (int s = 0; s < kLsfStagesOut; ++s) {
    const int entries = 1 << kLsfStageBits[s];
    const double (*table)[kOrder] = kLsfCodebook + kLsfStageOffset[s];
    if (fieldPosterior(r, kLsf0 + s, p)) {
      meanVector(table, entries, p, stage[s]);
      softLsf = true;
    } else {
      for (int i = 0; i < kOrder; ++i) stage[s][i] = table[std::clamp(r.f.v[kLsf0 + s], 0, entries - 1)][i];
    }
  }
  if (softLsf) {
    for (int i = 0; i < kOrder; ++i) {
      out.lsf[1][i] = kLsfMean[i];
      for (int s = 0; s < kLsfStagesOut; ++s) out.lsf[1][i] += stage[s][i];
    }
    stabilizeLsf(out.lsf[1], kMinLsfGap);
  }
  const bool softBlend = fieldPosterior(r, kInterp, p);
  double blend[kOrder];
  if (softBlend)
    meanVector(kLsfInterp, kInterpEntries, p, blend);
  else
    for (int i = 0; i < kOrder; ++i) blend[i] = kLsfInterp[std::clamp(r.f.v[kInterp], 0, kInterpEntries - 1)][i];
  const bool softCorrection = fieldPosterior(r, kResidual, p);
  double correction[kOrder];
  if (softCorrection)
    meanVector(kLsfResidual, kResidualEntries, p, correction);
  else
    for (int i = 0; i < kOrder; ++i)
      correction[i] = kLsfResidual[std::clamp(r.f.v[kResidual], 0, kResidualEntries - 1)][i];
  if (softLsf || softBlend || softCorrection) {
    // The blend weight and the correction are independent, so the mean of
    // the first half is the blend of the means.
    for (int i = 0; i < kOrder; ++i)
      out.lsf[0][i] = blend[i] * prevFrame.lsf[1][i] + (1.0 - blend[i]) * out.lsf[1][i] + correction[i];
    stabilizeLsf(out.lsf[0], kMinLsfGap);
  }
}

}  // namespace torva::codec
