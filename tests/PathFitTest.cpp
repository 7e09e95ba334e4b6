// The slopes' fit through the block's covariance against the plain
// least-squares fit symbol by symbol: a seeded random block, with and
// without two paths in it and carriers turned off their phase, fitted at
// pairs of slopes over the whole search range. The residual must match
// the plain fit's to rounding (the two sum the same terms in another
// order: errors near 1e-15 of the block's power, so 1e-9 of it is ample
// and still far below any real difference), and the turns found must be
// the same.
// On two paths, the turns must undo the carriers' offsets.

#include "dsp/PathFit.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <complex>
#include <numbers>
#include <random>
#include <vector>

namespace torva {
namespace {

using Cx = std::complex<double>;
using Channel = std::array<Cx, kCarrierCount>;

Cx times(const Cx& v, int d) {  // v (-j)^d
  static const std::array<Cx, 4> turn = {Cx(1, 0), Cx(0, -1), Cx(-1, 0), Cx(0, 1)};
  return v * turn[static_cast<std::size_t>(d & 3)];
}

// The plain fit: every symbol's turned channel projected on the two
// exponentials by its own normal equations; each carrier turned to agree
// best with the fit, and all fitted again.
double plainResidual(const std::vector<Channel>& block, double slope0, double separation, int iterations,
                     PathFit::Turns& turns) {
  std::array<std::array<Cx, 2>, kCarrierCount> z{};
  for (int k = 0; k < kCarrierCount; ++k) {
    z[std::size_t(k)] = {std::polar(1.0, k * slope0), std::polar(1.0, k * (slope0 + separation))};
  }
  Cx cross;
  for (const auto& zk : z) cross += std::conj(zk[0]) * zk[1];
  const double n = kCarrierCount;
  const double det = n * n - std::norm(cross);
  const bool single = det < 1e-6 * n * n;
  turns.fill(0);
  for (int it = 0;; ++it) {
    double total = 0.0;
    std::array<Cx, kCarrierCount> agreement{};
    for (const Channel& c : block) {
      Channel h;
      Cx b0;
      Cx b1;
      for (std::size_t k = 0; k < h.size(); ++k) {
        h[k] = times(c[k], -turns[k]);
        b0 += std::conj(z[k][0]) * h[k];
        b1 += std::conj(z[k][1]) * h[k];
      }
      const Cx c0 = single ? b0 / n : (n * b0 - cross * b1) / det;
      const Cx c1 = single ? Cx() : (n * b1 - std::conj(cross) * b0) / det;
      for (std::size_t k = 0; k < h.size(); ++k) {
        const Cx f = c0 * z[k][0] + c1 * z[k][1];
        total += std::norm(h[k] - f);
        agreement[k] += c[k] * std::conj(f);
      }
    }
    if (it >= iterations) return total;
    PathFit::Turns next{};
    for (std::size_t k = 0; k < next.size(); ++k) {
      double best = -1e300;
      for (int q = 0; q < 4; ++q) {
        const double v = times(agreement[k], -q).real();
        if (v > best) {
          best = v;
          next[k] = q;
        }
      }
    }
    if (next == turns) return total;
    turns = next;
  }
}

struct Case {
  const char* name;
  double slope0;       // [radians per carrier] of the paths in the block
  double separation;   // 0: noise alone
  double secondGain;   // of the second path, the first's 1
  double noise;        // standard deviation per component, the paths' gains about 1
};

class PathFitAgainstThePlainFit : public testing::TestWithParam<Case> {};

TEST_P(PathFitAgainstThePlainFit, SameResidualsAndTurnsAtEveryPair) {
  const Case c = GetParam();
  std::mt19937 random(7);
  std::normal_distribution<double> gauss;
  std::uniform_int_distribution<int> quarter(0, 3);
  PathFit::Turns offset{};
  for (int& o : offset) o = quarter(random);
  std::vector<Channel> block(50);
  PathFit fit;
  fit.clear();
  double power = 0.0;
  for (Channel& h : block) {
    // Slowly fading gains, as on the air over a second.
    const Cx g0(1 + 0.3 * gauss(random), 0.3 * gauss(random));
    const Cx g1 = c.secondGain * Cx(0.3 * gauss(random), 1 + 0.3 * gauss(random));
    std::array<Complex, kCarrierCount> added{};
    for (std::size_t k = 0; k < h.size(); ++k) {
      const Cx paths = c.separation > 0 ? g0 * std::polar(1.0, double(k) * c.slope0) +
                                              g1 * std::polar(1.0, double(k) * (c.slope0 + c.separation))
                                        : Cx();
      h[k] = times(paths, offset[k]) + c.noise * Cx(gauss(random), gauss(random));
      added[k] = {h[k].real(), h[k].imag()};
      power += std::norm(h[k]);
    }
    fit.add(added);
  }
  EXPECT_NEAR(fit.power(), power, 1e-12 * power);

  // The search's range: the first slope over a quarter turn, the second
  // path up to 1.28 later, and the true pair.
  std::vector<std::array<double, 2>> pairs = {{c.slope0, c.separation}};
  for (double d0 = -std::numbers::pi / 4; d0 < std::numbers::pi / 4; d0 += 0.13) {
    for (double sep = 0.0; sep < 1.3; sep += 0.17) pairs.push_back({d0, sep});
  }
  for (const int iterations : {0, 1, 4}) {
    for (const auto& [d0, sep] : pairs) {
      PathFit::Turns fast{};
      PathFit::Turns plain{};
      const double r = fit.residual(d0, sep, iterations, fast);
      const double expected = plainResidual(block, d0, sep, iterations, plain);
      ASSERT_NEAR(r, expected, 1e-9 * power) << c.name << " at " << d0 << ", " << sep << ", " << iterations;
      ASSERT_EQ(fast, plain) << c.name << " at " << d0 << ", " << sep << ", " << iterations;
    }
  }
  if (c.separation == 0) return;
  // At the true pair the turns undo the offsets (but for one turn of all
  // carriers, which the gains take), and the fit leaves little but noise.
  // In a notch between the paths a carrier's turn hardly matters to the
  // fit, so only carriers of at least half the mean power are held to it.
  std::array<double, kCarrierCount> carrierPower{};
  for (const Channel& h : block) {
    for (std::size_t k = 0; k < h.size(); ++k) carrierPower[k] += std::norm(h[k]);
  }
  PathFit::Turns turns{};
  const double r = fit.residual(c.slope0, c.separation, 4, turns);
  std::size_t strongest = 0;
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (carrierPower[k] > carrierPower[strongest]) strongest = k;
  }
  const int common = (turns[strongest] - offset[strongest] + 4) % 4;
  int held = 0;
  for (std::size_t k = 0; k < turns.size(); ++k) {
    if (carrierPower[k] < 0.5 * power / kCarrierCount) continue;
    ++held;
    EXPECT_EQ((turns[k] - offset[k] + 4) % 4, common) << c.name << ", carrier " << k;
  }
  EXPECT_GE(held, kCarrierCount / 2) << c.name;
  EXPECT_LT(r, 0.05 * power) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Blocks, PathFitAgainstThePlainFit,
                         testing::Values(Case{"noise", 0.0, 0.0, 0.0, 1.0},
                                         Case{"paths 0.5 apart", 0.3, 0.5, 0.8, 0.05},
                                         Case{"paths 1.1 apart", -0.6, 1.1, -0.9, 0.05},
                                         Case{"paths 0.2 apart", 0.1, 0.2, 0.7, 0.02}),
                         [](const testing::TestParamInfo<Case>& info) { return "Case" + std::to_string(info.index); });

}  // namespace
}  // namespace torva
