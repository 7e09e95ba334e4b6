#include "codec/Bitstream.h"

#include <algorithm>
#include <cmath>

#include "codec/CodebookTables.h"

namespace torva::codec {

void packFields(const FieldValues& f, uint8_t bits[kFrameBits]) {
  int pos = 0;
  for (int i = 0; i < kFieldCount; ++i)
    for (int b = kFieldBits[i] - 1; b >= 0; --b) bits[pos++] = static_cast<uint8_t>((f.v[i] >> b) & 1);
}

void unpackFields(const uint8_t bits[kFrameBits], FieldValues& f) {
  int pos = 0;
  for (int i = 0; i < kFieldCount; ++i) {
    int v = 0;
    for (int b = 0; b < kFieldBits[i]; ++b) v = (v << 1) | (bits[pos++] & 1);
    f.v[i] = v;
  }
}

int parityOf(const FieldValues& f) {
  const int covered = (f.v[kGainA] >> 2) ^ (f.v[kGainB] >> 2) ^ (f.v[kPitch] >> 4);
  return __builtin_popcount(static_cast<unsigned>(covered)) & 1;
}

namespace {
constexpr double kGainStep = (kGainMaxDb - kGainMinDb) / (kGainLevels - 1);
const double kLogLagRange = std::log(kMaxLag / kMinLag);
}  // namespace

int quantizeGain(double db) {
  const long i = std::lround((db - kGainMinDb) / kGainStep);
  return static_cast<int>(std::clamp(i, 0L, static_cast<long>(kGainLevels - 1)));
}

double gainLevel(int index) { return kGainMinDb + kGainStep * std::clamp(index, 0, kGainLevels - 1); }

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

void lsfFromIndices(const int index[4], Lsf& out) {
  using namespace tables;
  for (int i = 0; i < kOrder; ++i) out[i] = kLsfMean[i];
  for (int s = 0; s < kLsfStages; ++s) {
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
  const int idx[4] = {f.v[kLsf0], f.v[kLsf1], f.v[kLsf2], f.v[kLsf3]};
  lsfFromIndices(idx, out.lsf[1]);
  firstHalfLsf(f.v[kInterp], f.v[kResidual], prevFrame.lsf[1], out.lsf[1], out.lsf[0]);
  out.voicing[0] = f.v[kVoicingA] & 3;
  out.voicing[1] = f.v[kVoicingB] & 3;
  out.gainDb[0] = gainLevel(f.v[kGainA]);
  out.gainDb[1] = gainLevel(f.v[kGainB]);
  out.lag = pitchLag(f.v[kPitch]);
  if (parityOf(f) != (f.v[kParity] & 1)) {
    // A detected error in the loudest bits: never louder than before, and
    // keep the previous pitch.
    const double cap = prevFrame.gainDb[1];
    out.gainDb[0] = std::min(out.gainDb[0], cap);
    out.gainDb[1] = std::min(out.gainDb[1], cap);
    out.lag = prevFrame.lag;
  }
}

}  // namespace torva::codec
