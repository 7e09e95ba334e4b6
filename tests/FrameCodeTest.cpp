// The channel code of the voice frame: a linear code of distance 4 (checked
// against every codeword), what hard decoding corrects and detects over a
// table of error patterns, and what the soft search adds.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "codec/Codec.h"
#include "codec/FrameCode.h"

namespace torva::codec {
namespace {

constexpr uint32_t kWordMask = (1u << kCodeBits) - 1u;

std::vector<uint32_t> someCodewords() {
  std::vector<uint32_t> w = {encodeCodeword(0), encodeCodeword((1u << kInfoBits) - 1u),
                             encodeCodeword(0x0AAAAAu), encodeCodeword(0x155555u)};
  std::mt19937 rng(7);
  for (int i = 0; i < 12; ++i) w.push_back(encodeCodeword(rng() & ((1u << kInfoBits) - 1u)));
  return w;
}

// LLRs of a word as a receiver sure of every bit would give them.
void sureLlr(uint32_t word, float llr[kCodeBits], float size = 16.0f) {
  for (int j = 0; j < kCodeBits; ++j) llr[j] = ((word >> j) & 1u) ? size : -size;
}

TEST(FrameCodeTest, SystematicLinearAndOfDistanceFour) {
  // Every one of the 2^21 codewords: the information comes back in bits
  // 0..20, the syndrome is zero, and the lightest nonzero one has weight 4
  // (a linear code's distance is its minimum weight).
  int minWeight = kCodeBits;
  for (uint32_t info = 0; info < (1u << kInfoBits); ++info) {
    const uint32_t w = encodeCodeword(info);
    ASSERT_EQ(w & ((1u << kInfoBits) - 1u), info);
    ASSERT_EQ(w & ~kWordMask, 0u);
    ASSERT_EQ(syndromeOf(w), 0u) << info;
    if (info != 0) minWeight = std::min(minWeight, __builtin_popcount(w));
  }
  EXPECT_EQ(minWeight, 4);
  // Linear: the sum of two codewords is the codeword of the summed information.
  const auto w = someCodewords();
  for (size_t a = 0; a + 1 < w.size(); ++a) EXPECT_EQ(w[a] ^ w[a + 1], encodeCodeword((w[a] ^ w[a + 1]) & 0x1FFFFFu));
}

struct HardCase {
  const char* name;
  int errors;       // bits flipped, every combination of that many
  bool corrected;   // true: the codeword comes back; false: reported invalid
};

class FrameCodeHardTest : public ::testing::TestWithParam<HardCase> {};

TEST_P(FrameCodeHardTest, CorrectsOneAndDetectsTwo) {
  const HardCase c = GetParam();
  for (uint32_t word : someCodewords()) {
    std::vector<uint32_t> patterns;
    if (c.errors == 0) patterns.push_back(0);
    if (c.errors == 1)
      for (int a = 0; a < kCodeBits; ++a) patterns.push_back(1u << a);
    if (c.errors == 2)
      for (int a = 0; a < kCodeBits; ++a)
        for (int b = a + 1; b < kCodeBits; ++b) patterns.push_back((1u << a) | (1u << b));
    for (uint32_t e : patterns) {
      const CodeDecision d = decodeHard(word ^ e);
      if (c.corrected) {
        ASSERT_TRUE(d.valid) << std::hex << word << " " << e;
        ASSERT_EQ(d.word, word) << std::hex << word << " " << e;
        ASSERT_EQ(d.corrected, c.errors);
      } else {
        ASSERT_FALSE(d.valid) << std::hex << word << " " << e;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Patterns, FrameCodeHardTest,
                         ::testing::Values(HardCase{"NoError", 0, true}, HardCase{"EverySingleError", 1, true},
                                           HardCase{"EveryDoubleError", 2, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCodeTest, EveryDoubleErrorListsTheSentCodewordAmongItsCandidates) {
  for (uint32_t word : someCodewords())
    for (int a = 0; a < kCodeBits; ++a)
      for (int b = a + 1; b < kCodeBits; ++b) {
        const uint32_t received = word ^ (1u << a) ^ (1u << b);
        uint32_t cand[kMaxDoubleCandidates];
        const int n = doubleErrorCandidates(received, cand);
        ASSERT_GT(n, 0);
        bool found = false;
        for (int c = 0; c < n; ++c) {
          ASSERT_EQ(syndromeOf(cand[c]), 0u);
          ASSERT_EQ(__builtin_popcount(cand[c] ^ received), 2);
          found |= cand[c] == word;
        }
        ASSERT_TRUE(found) << std::hex << word << " " << a << " " << b;
      }
  // None for a codeword, a single error or an odd syndrome of no column.
  uint32_t cand[kMaxDoubleCandidates];
  const uint32_t w = someCodewords()[3];
  EXPECT_EQ(doubleErrorCandidates(w, cand), 0);
  EXPECT_EQ(doubleErrorCandidates(w ^ (1u << 6), cand), 0);
  EXPECT_EQ(doubleErrorCandidates(w ^ 0x7u, cand), 0);
}

struct SoftCase {
  const char* name;
  std::vector<int> flipped;  // code bits received wrong
  float wrongSize;           // |LLR| of the wrong bits
  std::vector<int> weak;     // further right bits received with |LLR| 1
  bool recovered;            // the sent codeword comes back, and reliably
};

class FrameCodeSoftTest : public ::testing::TestWithParam<SoftCase> {};

TEST_P(FrameCodeSoftTest, RecoversWhatTheReliabilitiesAllow) {
  const SoftCase c = GetParam();
  for (uint32_t word : someCodewords()) {
    float llr[kCodeBits];
    sureLlr(word, llr);
    for (int j : c.weak) llr[j] = std::copysign(1.0f, llr[j]);
    for (int j : c.flipped) llr[j] = -std::copysign(c.wrongSize, llr[j]);
    const CodeDecision d = decodeSoft(llr);
    if (c.recovered) {
      ASSERT_TRUE(d.valid);
      ASSERT_EQ(d.word, word) << std::hex << word;
      EXPECT_EQ(d.corrected, static_cast<int>(c.flipped.size()));
      EXPECT_NEAR(d.discrepancy, c.wrongSize * c.flipped.size(), 1e-4);
      EXPECT_GE(d.margin, Decoder::kMinMargin);
    } else {
      // Either no codeword or one the decoder must not trust.
      EXPECT_TRUE(!d.valid || d.margin < Decoder::kMinMargin) << std::hex << word;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Patterns, FrameCodeSoftTest,
    ::testing::Values(
        SoftCase{"Clean", {}, 16.0f, {}, true},
        SoftCase{"OneSureError", {13}, 16.0f, {}, true},
        // Hard decoding only detects two errors; soft knows which they are.
        SoftCase{"TwoWeakErrors", {2, 20}, 1.0f, {}, true},
        SoftCase{"ThreeWeakErrors", {0, 9, 24}, 0.5f, {}, true},
        SoftCase{"TwoWeakErrorsAmongWeakRightBits", {5, 17}, 0.5f, {1, 26}, true},
        // Two errors the receiver was sure of: as far from the received
        // values as other codewords, so the frame is not to be trusted.
        SoftCase{"TwoSureErrors", {3, 22}, 16.0f, {}, false},
        SoftCase{"AllBitsUnsure", {4, 11}, 1.0f, {0, 1, 2, 3, 5, 6, 7, 8, 9, 10, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(FrameCodeTest, SoftDecodingOfSureValuesIsHardDecoding) {
  // With every |LLR| equal the soft search may only choose what the hard
  // decoder chooses for the errors it corrects.
  std::mt19937 rng(3);
  for (uint32_t word : someCodewords())
    for (int trial = 0; trial < 20; ++trial) {
      const uint32_t e = trial == 0 ? 0u : 1u << (rng() % kCodeBits);
      float llr[kCodeBits];
      sureLlr(word ^ e, llr);
      const CodeDecision s = decodeSoft(llr);
      const CodeDecision h = decodeHard(word ^ e);
      ASSERT_TRUE(s.valid && h.valid);
      EXPECT_EQ(s.word, h.word);
      EXPECT_EQ(s.corrected, h.corrected);
    }
}

TEST(FrameCodeTest, NonFiniteValuesCountAsErasures) {
  const uint32_t word = someCodewords()[5];
  float llr[kCodeBits];
  sureLlr(word, llr);
  llr[3] = std::nanf("");
  llr[7] = INFINITY;
  const CodeDecision d = decodeSoft(llr);
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.word, word);
}

}  // namespace
}  // namespace torva::codec
