#pragma once
// The channel code inside the 54-bit frame: a shortened extended Hamming
// code [27, 21, 4] over the 21 bits whose errors are loudest (see
// Bitstream.h for which). Minimum distance 4: from hard bits it corrects
// any single error and detects any double error; from soft values a Chase
// search over the least reliable bits gets close to maximum likelihood.
// A codeword is a uint32_t, bit j = code bit j: bits 0..20 the information
// (systematic), bits 21..26 the check.

#include <cstdint>

namespace torva::codec {

inline constexpr int kInfoBits = 21;
inline constexpr int kCheckBits = 6;
inline constexpr int kCodeBits = kInfoBits + kCheckBits;

// The codeword of 21 information bits (bits 0..20 of info).
uint32_t encodeCodeword(uint32_t info);
// Parity-check syndrome of a 27-bit word; 0 for every codeword.
uint32_t syndromeOf(uint32_t word);

struct CodeDecision {
  uint32_t word = 0;      // the decided codeword (bits 0..26)
  bool valid = false;     // false: the errors are beyond what the code corrects
  int corrected = 0;      // code bits changed against the hard decisions
  double discrepancy = 0; // sum of |LLR| over those bits (0 for hard decoding)
  // Soft only: how much more the next best codeword found would disagree
  // (in |LLR|); small when the received values lie between two codewords.
  double margin = 0;
};

// Hard decisions: a single error is corrected, anything else with a
// nonzero syndrome is reported invalid.
CodeDecision decodeHard(uint32_t received);
// The codewords two bits from a received word (a detected double error
// has several: each bit j pairs with at most one other); returns how many,
// at most kMaxDoubleCandidates, written to words.
inline constexpr int kMaxDoubleCandidates = kCodeBits / 2;
int doubleErrorCandidates(uint32_t received, uint32_t words[kMaxDoubleCandidates]);

// Soft decisions: llr[j] = log P(bit j = 1) / P(bit j = 0). Tries every
// flip pattern of the kChaseBits least reliable bits, corrects one more
// error per pattern and keeps the codeword that disagrees least (in |LLR|)
// with the received values. A codeword no pattern reaches is not
// considered, so the margin is an upper bound.
inline constexpr int kChaseBits = 5;
// What is known of a codeword before the channel is heard (from the frames
// before it): cost(word) = -log of its prior probability, up to a constant,
// in the same units as the LLRs. With one, the search keeps the codeword of
// least disagreement plus cost (the most probable one).
class CodewordPrior {
 public:
  virtual double cost(uint32_t word) const = 0;

 protected:
  ~CodewordPrior() = default;
};
CodeDecision decodeSoft(const float llr[kCodeBits], const CodewordPrior* prior = nullptr);

}  // namespace torva::codec
