#include "dsp/SoftDemapper.h"

#include <algorithm>
#include <cmath>

namespace torva {

Complex differentialProduct(const Complex& now, const Complex& before) {
  // With the axes swapped (re' = im, im' = re) the mirrored baseband turns
  // the right way round; then now' x conj(before').
  return {now.im * before.im + now.re * before.re, now.re * before.im - now.im * before.re};
}

int productDibit(const Complex& z) {
  if (std::abs(z.re) >= std::abs(z.im)) return z.re >= 0 ? 0 : 2;
  return z.im >= 0 ? 1 : 3;
}

float SoftDemapper::scaled(double metric) const {
  // No estimate before the first symbol: no information.
  if (level_ <= 0.0) return 0.0f;
  // A noiseless product is as sure as a value can say.
  if (noise_ <= 0.0) return metric > 0 ? kLlrLimit : metric < 0 ? -kLlrLimit : 0.0f;
  return static_cast<float>(std::clamp(metric * level_ / noise_, -double(kLlrLimit), double(kLlrLimit)));
}

void SoftDemapper::demapProducts(const CarrierSet& products, float* llrs) {
  double across = 0.0;
  double size = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const Complex& z = products[static_cast<std::size_t>(k)];
    // Dibit d = (high, low) is a step of d quarter turns, natural binary:
    // the low bit is 1 on the imaginary axis, the high bit on the negative
    // half-axes. Max-log: the best step with the bit against the best without.
    const double lowMetric = std::abs(z.im) - std::abs(z.re);
    const double highMetric = std::max(-z.re, -z.im) - std::max(z.re, z.im);
    const int m = k < kPilotCarrier ? k : k - 1;
    llrs[2 * m] = scaled(lowMetric);
    llrs[2 * m + 1] = scaled(highMetric);
    const double w = productDibit(z) % 2 == 0 ? z.im : z.re;
    across += w * w;
    size += std::sqrt(z.re * z.re + z.im * z.im);
  }
  constexpr double kDataCarriers = kCarrierCount - 1;
  noise_ = kNoiseMemory * noise_ + (1 - kNoiseMemory) * across / kDataCarriers;
  level_ = kNoiseMemory * level_ + (1 - kNoiseMemory) * size / kDataCarriers;
}

void SoftDemapper::demapSymbol(const CarrierSet& symbolValues, float* llrs) {
  CarrierSet products;
  for (std::size_t k = 0; k < products.size(); ++k) {
    products[k] = differentialProduct(symbolValues[k], previous_[k]);
  }
  previous_ = symbolValues;
  demapProducts(products, llrs);
}

}  // namespace torva
