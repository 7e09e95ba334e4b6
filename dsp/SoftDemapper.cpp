#include "dsp/SoftDemapper.h"

#include <algorithm>
#include <cmath>

namespace torva {

namespace {

// log I0(x) for x >= 0: the series below 30, the asymptotic form above.
double logBesselI0(double x) {
  if (x < 30.0) return std::log(std::cyl_bessel_i(0.0, x));
  return x - 0.5 * std::log(2 * 3.141592653589793 * x) + std::log1p(1 / (8 * x));
}

float clampLlr(double v) {
  return static_cast<float>(std::clamp(v, -double(SoftDemapper::kLlrLimit), double(SoftDemapper::kLlrLimit)));
}

}  // namespace

Complex differentialProduct(const Complex& now, const Complex& before) {
  // With the axes swapped (re' = im, im' = re) the mirrored baseband turns
  // the right way round; then now' x conj(before').
  return {now.im * before.im + now.re * before.re, now.re * before.im - now.im * before.re};
}

int productDibit(const Complex& z) {
  if (std::abs(z.re) >= std::abs(z.im)) return z.re >= 0 ? 0 : 2;
  return z.im >= 0 ? 1 : 3;
}

void SoftDemapper::demap(const CarrierSet& now, const CarrierSet& before, const CarrierSet& products,
                         float* llrs, double referenceNoise) {
  double across = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const auto ks = static_cast<std::size_t>(k);
    const Complex& z = products[ks];
    const double pn = now[ks].re * now[ks].re + now[ks].im * now[ks].im;
    const double pb = before[ks].re * before[ks].re + before[ks].im * before[ks].im;
    // The step's projections: |now + j^d before|^2 = pn + pb + 2 m[d].
    const double m[4] = {z.re, z.im, -z.re, -z.im};
    const int m2 = k < kPilotCarrier ? k : k - 1;
    // |now - j^d before|^2 = pn + pb - 2 m[d]: the noise of a value plus the
    // reference's, for the step sent. The decided step's, unless each
    // step's likelihood is known (below): a wrong decision hides noise.
    double residual = std::max(pn + pb - 2 * m[productDibit(z)], 0.0);
    if (pn == 0.0 || pb == 0.0) {
      // Digital silence on either side: a step from or to nothing says nothing.
      llrs[2 * m2] = 0.0f;
      llrs[2 * m2 + 1] = 0.0f;
    } else if (noise_ > 0.0) {
      // Noncoherent likelihood of the pair for step d on a Rician carrier:
      // a steady part of amplitude A (phase unknown) and a fading part of
      // power F, both the same over the pair. With w_d = now / N + j^d
      // before / Nr and c = 1 / N + 1 / Nr it is
      //   F |w_d|^2 / (1 + F c) + log I0(2 A |w_d| / (1 + F c)),
      // which is the steady carrier's I0 alone on a channel that does not
      // fade, and grows with the square of the values where it fades: a bit
      // from a faded pair is unsure, one from a strong pair sure.
      const double amplitude = std::sqrt(signal_[ks]);
      const double n = noise_;
      const double nr = noise_ * referenceNoise;
      const double fading = fading_[ks];
      const double shrink = 1.0 / (1.0 + fading * (1.0 / n + 1.0 / nr));
      double metric[4];
      for (int d = 0; d < 4; ++d) {
        const double u2 = std::max(pn / (n * n) + pb / (nr * nr) + 2 * m[d] / (n * nr), 0.0);
        metric[d] = fading * u2 * shrink + logBesselI0(2 * amplitude * std::sqrt(u2) * shrink);
      }
      // Natural binary: low bit set for d = 1, 3; high bit for d = 2, 3.
      // Max-log (the likeliest step of each side) keeps every sign the
      // hard decision's: the nearest step is the likeliest.
      llrs[2 * m2] = clampLlr(std::max(metric[1], metric[3]) - std::max(metric[0], metric[2]));
      llrs[2 * m2 + 1] = clampLlr(std::max(metric[2], metric[3]) - std::max(metric[0], metric[1]));
      const double top = *std::max_element(metric, metric + 4);
      double weight = 0.0, weighted = 0.0;
      for (int d = 0; d < 4; ++d) {
        const double w = std::exp(metric[d] - top);
        weight += w;
        weighted += w * std::max(pn + pb - 2 * m[d], 0.0);
      }
      residual = weighted / weight;
    } else if (started_) {
      // No noise seen at all: as sure as a value can say.
      const int d = productDibit(z);
      llrs[2 * m2] = (d & 1) ? kLlrLimit : -kLlrLimit;
      llrs[2 * m2 + 1] = (d >> 1) ? kLlrLimit : -kLlrLimit;
    } else {
      // No estimate before the first symbol: no information.
      llrs[2 * m2] = 0.0f;
      llrs[2 * m2 + 1] = 0.0f;
    }
    across += residual / (1 + referenceNoise);
  }
  constexpr double kDataCarriers = kCarrierCount - 1;
  if (started_) {
    pairNoise_ = pairNoise_ > 0.0 ? kNoiseMemory * pairNoise_ + (1 - kNoiseMemory) * across / kDataCarriers
                                  : across / kDataCarriers;
  }
  // Moments of each carrier's values: power M2 = S + N and M4 = S^2 + 4 S N
  // + 2 N^2 for a constant envelope S in noise N, so S = sqrt(2 M2^2 - M4).
  double momentNoise = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const auto ks = static_cast<std::size_t>(k);
    const double p = now[ks].re * now[ks].re + now[ks].im * now[ks].im;
    power_[ks] = started_ ? kMomentMemory * power_[ks] + (1 - kMomentMemory) * p : p;
    power2_[ks] = started_ ? kMomentMemory * power2_[ks] + (1 - kMomentMemory) * p * p : p * p;
    signal_[ks] = std::sqrt(std::max(2 * power_[ks] * power_[ks] - power2_[ks], 0.0));
    momentNoise += power_[ks] - signal_[ks];
  }
  // The pairs give the noise: the moments would count a fading channel's
  // swings of power as noise too, where the pairs see only what changes
  // within a step.
  noise_ = pairNoise_ > 0.0 ? pairNoise_ : momentNoise / kDataCarriers;
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    fading_[ks] = std::max(power_[ks] - signal_[ks] - noise_, 0.0);
  }
  // A carrier without signal left in its estimate still has a little.
  for (double& s : signal_) s = std::max(s, 0.01 * noise_);
  started_ = true;
}

void SoftDemapper::demapSymbol(const CarrierSet& symbolValues, float* llrs) {
  CarrierSet products;
  for (std::size_t k = 0; k < products.size(); ++k) {
    products[k] = differentialProduct(symbolValues[k], previous_[k]);
  }
  demap(symbolValues, previous_, products, llrs);
  previous_ = symbolValues;
}

}  // namespace torva
