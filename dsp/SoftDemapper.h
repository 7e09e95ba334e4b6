#pragma once
// Soft decisions of one symbol: a log-likelihood ratio per data bit,
// log P(bit = 1) / P(bit = 0) (positive: a 1), clamped to +-16, from each
// carrier's values at this symbol and the last. A differential step is the
// noncoherent detection of the two symbols together: for a step of d
// quarter turns the pair's likelihood grows with |now + j^d before| (each
// side weighted by its inverse noise when the reference is quieter), whose
// square is the two powers plus twice the differential product turned back
// by d. Each carrier is taken as Rician: a steady part, from the second
// and fourth moments of its values, and a fading part, the power left over
// the steady part and the noise. The noise comes from what is left across
// each step, weighted by how likely each step is (the decided one alone
// would hide noise wherever it is wrong): it sees only what changes within
// a step, where the moments would count a fading channel's swings of power
// as noise too.
// A carrier in a fade gives small ratios.

#include <array>

#include "base/Complex.h"

namespace torva {

// Products in the detection frame: a step of d quarter turns lies along
// j^d. now and before are carrier values as the front end gives them (its
// baseband is mirrored: the angle is taken from the imaginary axis).
Complex differentialProduct(const Complex& now, const Complex& before);

// The dibit a product decides: the nearest of the four steps.
int productDibit(const Complex& z);

class SoftDemapper {
 public:
  static constexpr float kLlrLimit = 16.0f;
  static constexpr int kSymbolLlrs = kSymbolBits;  // 28 per symbol
  static constexpr double kNoiseMemory = 0.95;     // per symbol: about 20 symbols
  static constexpr double kMomentMemory = 0.95;    // per symbol: about 20

  // now, before: the symbol's carrier values and the reference its steps
  // were measured against (the pilot's are not used); products: their
  // differential products; llrs: the 28 data bits in frame order (carriers
  // 0..6, 8..14, low bit first). referenceNoise: the reference's noise
  // against a value's, 1 for the previous symbol's values themselves, less
  // for a reference averaged over several symbols.
  void demap(const CarrierSet& now, const CarrierSet& before, const CarrierSet& products, float* llrs,
             double referenceNoise = 1.0);
  // The same from the symbol's carrier values, against the previous ones.
  void demapSymbol(const CarrierSet& symbolValues, float* llrs);

  // Noise power per carrier value [value units squared]; 0 before any symbol.
  double noisePower() const { return noise_; }

 private:
  double noise_ = 0.0;                            // noise power of one value, as used
  double pairNoise_ = 0.0;                        // across the decided steps, running
  std::array<double, kCarrierCount> power_{};     // running mean |value|^2 per carrier
  std::array<double, kCarrierCount> power2_{};    // running mean |value|^4 per carrier
  std::array<double, kCarrierCount> signal_{};    // steady signal power per carrier, from the two
  std::array<double, kCarrierCount> fading_{};    // fading signal power per carrier: what is left
  bool started_ = false;
  CarrierSet previous_{};
};

}  // namespace torva
