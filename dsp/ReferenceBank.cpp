#include "dsp/ReferenceBank.h"

#include <algorithm>
#include <cmath>

#include "dsp/SoftDemapper.h"

namespace torva {

namespace {

constexpr std::array<ReferenceBank::Kind, ReferenceBank::kReferences> kKinds = {
    ReferenceBank::Kind{0.0, 0.0}, {0.3, 0.0}, {0.5, 0.0}, {0.7, 0.0}, {0.85, 0.0}, {0.0, 0.5}, {0.0, 1.0}};

// The reference after a decided step d to value: the running mean turned
// on by d, or the value carried on along its trend (last: the value a
// symbol ago, turned on by d).
Complex followed(const ReferenceBank::Kind& kind, const Complex& value, const Complex& turned, const Complex& last) {
  if (kind.trend == 0) {
    const double a = kind.memory;
    return {(1 - a) * value.re + a * turned.re, (1 - a) * value.im + a * turned.im};
  }
  const double b = kind.trend;
  return {(1 + b) * value.re - b * last.re, (1 + b) * value.im - b * last.im};
}

}  // namespace

ReferenceBank::Kind ReferenceBank::kind(std::size_t reference) { return kKinds[reference]; }

ReferenceBank::Step ReferenceBank::decide(int k, const Complex& value, const Complex& previous) {
  const auto ks = static_cast<std::size_t>(k);
  Step step;
  for (std::size_t r = 0; r < kReferences; ++r) {
    Complex& ref = references_[r][ks];
    const Complex product = differentialProduct(value, ref);
    const int d = productDibit(product);
    const Complex turned = quarterTurns(ref, d);
    if (r == chosen_) {
      step = {product, d};
      measuredAgainst_[ks] = ref;
    }
    const double er = value.re - turned.re;
    const double ei = value.im - turned.im;
    symbolMiss_[r] += er * er + ei * ei;
    ref = followed(kKinds[r], value, turned, quarterTurns(previous, d));
  }
  return step;
}

void ReferenceBank::choose(double heard) {
  if (heard > 0) {
    std::size_t best = 0;
    for (std::size_t r = 0; r < kReferences; ++r) {
      miss_[r] = kChoiceMemory * miss_[r] + (1 - kChoiceMemory) * symbolMiss_[r] / heard;
      if (miss_[r] < miss_[best]) best = r;
    }
    chosen_ = best;
  }
  symbolMiss_ = {};
}

double ReferenceBank::referenceNoise() const {
  // A running mean over memory a has (1 - a) / (1 + a) of a value's noise,
  // a trend over b (1 + b)^2 + b^2 of it.
  const Kind& k = kKinds[chosen_];
  if (k.trend == 0) return (1 - k.memory) / (1 + k.memory);
  return (1 + k.trend) * (1 + k.trend) + k.trend * k.trend;
}

void ReferenceBank::limitByReference(float* llrs) {
  // A wrong step reaches the next through a or b.
  const Kind& k = kKinds[chosen_];
  const double a = k.trend == 0 ? k.memory : k.trend;
  for (int m = 0; m < kCarrierCount - 1; ++m) {
    const auto ms = static_cast<std::size_t>(m);
    double stepWrong = 0.0;
    for (int b = 0; b < 2; ++b) {
      float& l = llrs[2 * m + b];
      const double own = 1 / (1 + std::exp(std::abs(double(l))));
      stepWrong = std::max(stepWrong, own);
      const double p = std::min(0.5, own + referenceWrong_[ms]);
      l = static_cast<float>(std::copysign(std::log((1 - p) / p), double(l)));
    }
    referenceWrong_[ms] = std::min(0.5, a * stepWrong);
  }
}

}  // namespace torva
