// The two-path model on a static channel of two known paths: the real
// transmitter's signal, delayed and added to itself, through the real
// front end. The model must find the paths' spacing and gains, decide the
// steps sent, foretell the values closely, and in the notch between the
// paths far better than the carrier's last value can, which misses by the
// neighbour symbols' tails.

#include "dsp/PathModel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <vector>

#include "TestFrames.h"
#include "dsp/CarrierPlan.h"
#include "dsp/Demodulator.h"
#include "dsp/ModemTables.h"
#include "dsp/Resamplers.h"
#include "dsp/SoftDemapper.h"
#include "dsp/Tuning.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

constexpr int kEvaluationsPerSymbol = 4;
constexpr double kSlopePerSample = 2 * std::numbers::pi / kCarrierPeriod;  // [radians per carrier]

// The front end's carrier sets, one per evaluation, of a 48000/s signal.
std::vector<CarrierSet> carrierSets(const std::vector<int16_t>& signal) {
  Tuning tuning;
  ModemTables tables;
  tables.modemInit(tuning);
  Demodulator demodulator(tables, tuning);
  Decimator48to12 decimator;
  std::vector<CarrierSet> sets;
  for (std::size_t i = 0; i + 4 <= signal.size(); i += 4) {
    if (demodulator.resolveSample(decimator.decimate48to12(signal.data() + i))) {
      sets.push_back(demodulator.carrierValues());
    }
  }
  return sets;
}

// Where the symbols' energy envelope peaks, as a phase of the four
// evaluations (the enhanced receiver's sampling instant, held still).
double envelopePeak(const std::vector<CarrierSet>& sets) {
  double re = 0.0;
  double im = 0.0;
  for (std::size_t i = 0; i < sets.size(); ++i) {
    double energy = 0.0;
    for (const Complex& v : sets[i]) energy += v.re * v.re + v.im * v.im;
    const int phase = static_cast<int>(i % kEvaluationsPerSymbol);
    re += phase == 0 ? energy : phase == 2 ? -energy : 0.0;
    im += phase == 1 ? energy : phase == 3 ? -energy : 0.0;
  }
  const double peak = 2 * std::atan2(im, re) / std::numbers::pi;
  return peak < 0 ? peak + kEvaluationsPerSymbol : peak;
}

// Carrier k at a fractional evaluation (Catmull-Rom, as the receiver).
Complex valueAt(const std::vector<CarrierSet>& sets, double at, int k) {
  const int i = static_cast<int>(std::floor(at));
  const double mu = at - i;
  auto v = [&](int j) { return sets[static_cast<std::size_t>(j)][static_cast<std::size_t>(k)]; };
  auto cubic = [mu](double a, double b, double c, double d) {
    return b + 0.5 * mu * (c - a + mu * (2 * a - 5 * b + 4 * c - d + mu * (3 * (b - c) + d - a)));
  };
  const Complex p0 = v(i - 1), p1 = v(i), p2 = v(i + 1), p3 = v(i + 2);
  return {cubic(p0.re, p1.re, p2.re, p3.re), cubic(p0.im, p1.im, p2.im, p3.im)};
}

// Every carrier's values at the symbol instants, and the steps between them.
struct Symbols {
  std::vector<double> instants;  // [absolute evaluations]
  std::vector<CarrierSet> values;
  std::vector<std::array<int, kCarrierCount>> steps;  // steps[n]: from symbol n - 1 to n
};

Symbols sampleSymbols(const std::vector<CarrierSet>& sets, double peak) {
  Symbols s;
  for (double at = peak + 2 * kEvaluationsPerSymbol; at + 4 < double(sets.size()); at += kEvaluationsPerSymbol) {
    CarrierSet v;
    for (int k = 0; k < kCarrierCount; ++k) v[static_cast<std::size_t>(k)] = valueAt(sets, at, k);
    std::array<int, kCarrierCount> steps{};
    if (!s.values.empty()) {
      for (std::size_t k = 0; k < steps.size(); ++k) {
        steps[k] = productDibit(differentialProduct(v[k], s.values.back()[k]));
      }
    }
    s.instants.push_back(at);
    s.values.push_back(v);
    s.steps.push_back(steps);
  }
  return s;
}

struct Case {
  const char* name;
  int delay;      // [samples at 48000/s] of the second path
  double second;  // its gain, the first's 1
};

class PathModelOnTwoPaths : public testing::TestWithParam<Case> {};

TEST_P(PathModelOnTwoPaths, FindsThePathsAndForetellsTheValues) {
  const Case c = GetParam();
  const std::vector<int16_t> sent = transmitFrames(test::randomFrames(200, 17), TransmitSettings{});
  std::vector<int16_t> received(sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const double delayed = i >= std::size_t(c.delay) ? sent[i - std::size_t(c.delay)] : 0.0;
    received[i] = static_cast<int16_t>(std::lround(0.6 * (sent[i] + c.second * delayed)));
  }
  // The steps sent, from the single path; the two paths' values at their
  // own envelope's peak.
  const std::vector<CarrierSet> clean = carrierSets(sent);
  const Symbols truth = sampleSymbols(clean, envelopePeak(clean));
  const std::vector<CarrierSet> sets = carrierSets(received);
  const Symbols heard = sampleSymbols(sets, envelopePeak(sets));
  const std::size_t n = std::min(truth.steps.size(), heard.steps.size()) - 1;
  ASSERT_GT(n, 300u);

  PathModel model;
  double power = 0.0;
  for (const CarrierSet& v : heard.values) {
    for (const Complex& x : v) power += x.re * x.re + x.im * x.im;
  }
  const double noise = 1e-4 * power / double(heard.values.size() * kCarrierCount);
  int readyAt = -1;
  int wrongSteps = 0;
  double modelMiss = 0.0;  // over the values' power, summed over the symbols measured
  // Per carrier [value units squared]: the model's misses, the last value's
  // (turned by the step sent), and the values' power.
  std::array<double, kCarrierCount> carrierModel{};
  std::array<double, kCarrierCount> carrierPlain{};
  std::array<double, kCarrierCount> carrierPower{};
  int measured = 0;
  for (std::size_t s = 1; s < n; ++s) {
    const double instant = heard.instants[s];
    const long first = static_cast<long>(std::ceil(instant - PathModel::kWindowHalf - 0.5));
    const long last = static_cast<long>(std::floor(instant + PathModel::kWindowHalf + 0.5));
    const int count = static_cast<int>(std::min<long>(last - first + 1, PathModel::kWindow));
    std::array<CarrierSet, PathModel::kWindow> window{};
    for (int i = 0; i < count; ++i) window[static_cast<std::size_t>(i)] = sets[static_cast<std::size_t>(first + i)];
    const bool ready = model.process(window, first, count, instant, heard.values[s], truth.steps[s],
                                     truth.steps[s + 1], noise, true, readyAt >= 0);
    if (!ready) continue;
    if (readyAt < 0) readyAt = static_cast<int>(s);
    // Once settled: the model's own steps and forecasts, against the last
    // symbol's value turned by the step sent.
    if (int(s) < readyAt + 50) continue;
    for (int k = 0; k < kCarrierCount; ++k) {
      if (k == kPilotCarrier) continue;
      const auto ks = static_cast<std::size_t>(k);
      wrongSteps += model.step(k) != truth.steps[s][ks] ? 1 : 0;
      const Complex& v = heard.values[s][ks];
      const Complex& u = heard.values[s - 1][ks];
      // |v - u turned by the step|^2, from the product on the step's axis.
      const Complex z = differentialProduct(v, u);
      const double q = truth.steps[s][ks] * std::numbers::pi / 2;
      const double along = z.re * std::cos(q) + z.im * std::sin(q);
      const Complex& f = model.forecast()[ks];
      carrierModel[ks] += (v.re - f.re) * (v.re - f.re) + (v.im - f.im) * (v.im - f.im);
      carrierPlain[ks] += v.re * v.re + v.im * v.im + u.re * u.re + u.im * u.im - 2 * along;
      carrierPower[ks] += v.re * v.re + v.im * v.im;
    }
    modelMiss += model.miss();
    ++measured;
  }
  ASSERT_GE(readyAt, 0) << c.name;
  EXPECT_LT(readyAt, 150) << c.name;  // three searches of 30 symbols, in 3 s
  ASSERT_GT(measured, 100) << c.name;
  ASSERT_TRUE(model.found());

  // The second path's lead on the carriers' grid is its delay.
  const double delaySamples = model.separation() / kSlopePerSample;  // [samples at 2400/s]
  EXPECT_NEAR(delaySamples, c.delay / 20.0, 0.3) << c.name;
  const double g0 = std::abs(model.gains()[0]);
  const double g1 = std::abs(model.gains()[1]);
  EXPECT_NEAR(std::min(g0, g1) / std::max(g0, g1), std::abs(c.second), 0.1) << c.name;

  EXPECT_EQ(wrongSteps, 0) << c.name;
  // It foretells all the values closely, and in the notch between the
  // paths, where the carrier holds mostly its neighbour symbols' tails, far
  // better than the carrier's own last value does.
  EXPECT_LT(modelMiss / measured, 0.02) << c.name;
  std::size_t notch = 0;
  for (std::size_t k = 1; k < carrierPower.size(); ++k) {
    if (k != kPilotCarrier && (notch == kPilotCarrier || carrierPower[k] < carrierPower[notch])) notch = k;
  }
  const double inNotch = carrierModel[notch] / carrierPower[notch];
  const double plainInNotch = carrierPlain[notch] / carrierPower[notch];
  EXPECT_GT(plainInNotch, 0.3) << c.name << ": the notch at carrier " << notch << " is too shallow for the test";
  EXPECT_LT(inNotch, 0.25 * plainInNotch) << c.name << ", carrier " << notch;
}

INSTANTIATE_TEST_SUITE_P(Channels, PathModelOnTwoPaths,
                         testing::Values(Case{"1.33 ms, 0.9", 64, 0.9}, Case{"1.67 ms, -0.9", 80, -0.9},
                                         Case{"2.5 ms, 0.8", 120, 0.8}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return "Delay" + std::to_string(info.param.delay);
                         });

}  // namespace
}  // namespace torva
