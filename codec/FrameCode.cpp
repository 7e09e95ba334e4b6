#include "codec/FrameCode.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace torva::codec {

namespace {

// Columns of the parity-check matrix: distinct 6-bit vectors of odd weight,
// so no two and no three of them sum to zero (distance 4). The check bits
// take the unit vectors, the information bits weight 3 and then weight 5.
constexpr std::array<uint32_t, kCodeBits> kColumns = [] {
  std::array<uint32_t, kCodeBits> c{};
  int n = 0;
  for (int weight : {3, 5})
    for (uint32_t v = 0; v < (1u << kCheckBits) && n < kInfoBits; ++v)
      if (__builtin_popcount(v) == weight) c[n++] = v;
  for (int i = 0; i < kCheckBits; ++i) c[kInfoBits + i] = 1u << i;
  return c;
}();

// Syndrome -> the one code bit whose error gives it, or -1.
constexpr std::array<int, 1 << kCheckBits> kSingleError = [] {
  std::array<int, 1 << kCheckBits> t{};
  for (int& v : t) v = -1;
  for (int j = 0; j < kCodeBits; ++j) t[kColumns[j]] = j;
  return t;
}();

}  // namespace

uint32_t syndromeOf(uint32_t word) {
  uint32_t s = 0;
  for (int j = 0; j < kCodeBits; ++j)
    if ((word >> j) & 1u) s ^= kColumns[j];
  return s;
}

uint32_t encodeCodeword(uint32_t info) {
  info &= (1u << kInfoBits) - 1u;
  return info | (syndromeOf(info) << kInfoBits);
}

CodeDecision decodeHard(uint32_t received) {
  received &= (1u << kCodeBits) - 1u;
  CodeDecision d;
  const uint32_t s = syndromeOf(received);
  if (s == 0) {
    d.word = received;
    d.valid = true;
    return d;
  }
  const int j = kSingleError[s];
  d.word = received;
  if (j >= 0) {
    d.word ^= 1u << j;
    d.valid = true;
    d.corrected = 1;
  }
  return d;
}

int doubleErrorCandidates(uint32_t received, uint32_t words[kMaxDoubleCandidates]) {
  received &= (1u << kCodeBits) - 1u;
  const uint32_t s = syndromeOf(received);
  int n = 0;
  if (s == 0 || __builtin_popcount(s) % 2 != 0) return 0;  // no error, or an odd number
  for (int i = 0; i < kCodeBits; ++i)
    for (int j = i + 1; j < kCodeBits; ++j)
      if ((kColumns[i] ^ kColumns[j]) == s && n < kMaxDoubleCandidates)
        words[n++] = received ^ (1u << i) ^ (1u << j);
  return n;
}

CodeDecision decodeSoft(const float llr[kCodeBits], const CodewordPrior* prior) {
  uint32_t hard = 0;
  std::array<float, kCodeBits> rel{};
  for (int j = 0; j < kCodeBits; ++j) {
    const float v = std::isfinite(llr[j]) ? llr[j] : 0.0f;
    if (v > 0.0f) hard |= 1u << j;
    rel[j] = std::abs(v);
  }
  // The least reliable positions, by a partial selection.
  std::array<int, kChaseBits> weak{};
  std::array<bool, kCodeBits> taken{};
  for (int k = 0; k < kChaseBits; ++k) {
    int at = -1;
    for (int j = 0; j < kCodeBits; ++j)
      if (!taken[j] && (at < 0 || rel[j] < rel[at])) at = j;
    taken[at] = true;
    weak[k] = at;
  }
  CodeDecision best;
  double bestCost = 1e300, nextCost = 1e300;
  for (uint32_t pattern = 0; pattern < (1u << kChaseBits); ++pattern) {
    uint32_t trial = hard;
    for (int k = 0; k < kChaseBits; ++k)
      if ((pattern >> k) & 1u) trial ^= 1u << weak[k];
    const uint32_t s = syndromeOf(trial);
    if (s != 0) {
      const int j = kSingleError[s];
      if (j < 0) continue;
      trial ^= 1u << j;
    }
    const uint32_t diff = trial ^ hard;
    double flips = 0.0;
    for (int j = 0; j < kCodeBits; ++j)
      if ((diff >> j) & 1u) flips += rel[j];
    if (best.valid && trial == best.word) continue;
    const double cost = flips + (prior ? prior->cost(trial) : 0.0);
    if (cost < bestCost) {
      nextCost = bestCost;
      bestCost = cost;
      best.word = trial;
      best.valid = true;
      best.corrected = __builtin_popcount(diff);
      best.discrepancy = flips;
    } else if (cost < nextCost) {
      nextCost = cost;
    }
  }
  if (!best.valid) best.word = hard;
  if (best.valid) {
    if (nextCost < 1e300) {
      best.margin = nextCost - bestCost;
    } else {
      // No rival reached: any other codeword differs from this one in at
      // least four bits, so undoing the flips and flipping the least
      // reliable of the rest bounds its cost.
      std::array<float, kCodeBits> agree{};
      int n = 0;
      for (int j = 0; j < kCodeBits; ++j)
        if (!(((best.word ^ hard) >> j) & 1u)) agree[n++] = rel[j];
      const int more = std::max(0, 4 - best.corrected);
      std::partial_sort(agree.begin(), agree.begin() + more, agree.begin() + n);
      double bound = -best.discrepancy;
      for (int k = 0; k < more; ++k) bound += agree[k];
      best.margin = std::max(bound, 0.0);
    }
  }
  return best;
}

}  // namespace torva::codec
