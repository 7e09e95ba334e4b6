#pragma once
// Soft decisions of one symbol: the differential product of each carrier
// with its previous symbol, and from it a log-likelihood ratio per data bit,
// log P(bit = 1) / P(bit = 0) (positive: a 1), clamped to +-16. The noise
// is a running estimate from the products themselves: the part of each
// product across its decided step, against the product's size. Because the
// noise of a product grows with the signal in it, the ratio of the two
// stays put through a fade, and a faded symbol's products, being small,
// give small ratios by themselves.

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

  // products: the symbol's 15 carrier products (the pilot's is not used);
  // llrs: its 28 data bits in frame order (carriers 0..6, 8..14, low bit first).
  void demapProducts(const CarrierSet& products, float* llrs);
  // The same from the symbol's carrier values, against the previous ones.
  void demapSymbol(const CarrierSet& symbolValues, float* llrs);

  // Noise across the decided step per unit of product size; 0 before any symbol.
  double noiseRatio() const { return level_ > 0.0 ? noise_ / level_ : 0.0; }

 private:
  // metric [product units] over the noise per unit of product size.
  float scaled(double metric) const;

  double noise_ = 0.0;  // [product units squared] running mean square across the decided step
  double level_ = 0.0;  // [product units] running mean product size
  CarrierSet previous_{};
};

}  // namespace torva
