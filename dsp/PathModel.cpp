#include "dsp/PathModel.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "dsp/CarrierPlan.h"
#include "dsp/ModemTables.h"

namespace torva {

namespace {

using Cx = std::complex<double>;

constexpr int kPulseHalf = 300;                                 // lags kept either side
constexpr int kSamplesPerEvaluation = 12;                       // [samples at 2400/s]
constexpr double kSymbolEvaluations = 4.0;                      // evaluations per symbol
constexpr double kSlopePerSample = 2 * std::numbers::pi / kCarrierPeriod;  // [rad per carrier]
constexpr double kFitHalf = 2.5;     // evaluations either side the gains are fitted over
constexpr double kChoiceHalf = 1.5;  // and each carrier's quarter turn is chosen over
constexpr int kPasses = 2;
// The slopes' search: the first slope over a quarter turn (the rest is a
// carrier's quarter turn), the second path up to 2.7 ms later.
constexpr double kSearchStep = 0.04;
constexpr double kSeparationStep = 0.08;
constexpr double kSeparationLimit = 1.28;
constexpr int kTurnIterations = 4;
constexpr int kSearchInterval = 25;     // [symbols] once found
constexpr int kResearchInterval = 100;  // [symbols] once found
// Pairs of slopes tried per symbol, so that the work is spread evenly: a
// search (169 pairs) takes 22 symbols once found, 4 while it is still
// looking (a new over, which is then decoded with the model from about a
// second on, at the earliest). For 10 s after the slopes are found, while
// the receiver does not choose the model, it goes on looking at that pace:
// three searches agreeing on a wrong pair at the start of an over then
// cost half a second, not the 6 s three of the later searches take.
// (Poor channel at 20 dB, 28 overs of 5 / 10 / 20 s, bit errors: 1480 /
// 2411 / 4117 searching every 8 symbols, 1322 / 2293 / 4731 every 4
// without looking on, 1282 / 2162 / 4064 with it.)
constexpr int kSearchPairsPerSymbol = 8;
constexpr int kAcquirePairsPerSymbol = 48;
constexpr int kAcquireInterval = 4;  // [symbols]
constexpr int kHuntSpan = 500;       // [symbols]
constexpr int kRefinePairsPerSymbol = 40;
// A search counts when its fit leaves less than this share of the block's
// power, and agrees with the two before it within these.
constexpr double kFitLimit = 0.08;
constexpr double kAgreeSlope = 0.07;
constexpr double kAgreeSeparation = 0.1;
constexpr double kBetterBy = 0.8;  // a new pair must fit this much better to replace the old
// Refinement around the slopes found.
constexpr double kRefineSpan = 0.03;
constexpr double kRefineStep = 0.005;
constexpr float kLlrLimit = 16.0f;
// The evaluations around an instant share much of their noise (the receive
// pulse spans them), so their residuals' differences overstate the odds:
// on the fading channels (bench_soft_decisions) the ratios say what they
// mean with the noise counted 2.5 times.
constexpr double kLlrNoiseScale = 2.5;

Cx quarterTurns(const Cx& v, int d) {  // times (-j)^d, as the receiver turns its values
  switch (d & 3) {
    case 0: return v;
    case 1: return {v.imag(), -v.real()};
    case 2: return -v;
    default: return {-v.imag(), v.real()};
  }
}

Cx toCx(const Complex& v) { return {v.re, v.im}; }

// Least squares for two complex unknowns from the normal equations.
bool solve2(double a00, Cx a01, double a11, Cx b0, Cx b1, Cx& x0, Cx& x1) {
  const double ridge = 1e-9 * (a00 + a11);
  a00 += ridge;
  a11 += ridge;
  const double det = a00 * a11 - std::norm(a01);
  if (!(det > 1e-12 * (a00 * a11))) return false;
  x0 = (a11 * b0 - a01 * b1) / det;
  x1 = (a00 * b1 - std::conj(a01) * b0) / det;
  return true;
}

}  // namespace

PathModel::PathModel() {
  ModemTables tables;
  tables.designPulse(ModemTables::kRollOff);
  const auto& p = tables.pulseTaps();
  double peak = 0.0;
  for (int lag = -kPulseHalf; lag <= kPulseHalf; ++lag) {
    double sum = 0.0;
    for (int i = 0; i < ModemTables::kPulseLength; ++i) {
      const int j = i + lag;
      if (j >= 0 && j < ModemTables::kTransmitPulseLength) {
        sum += p[static_cast<std::size_t>(i)] * p[static_cast<std::size_t>(j)];
      }
    }
    pulse_[static_cast<std::size_t>(lag + kPulseHalf)] = sum;
    if (lag == 0) peak = sum;
  }
  for (double& q : pulse_) q /= peak;
}

void PathModel::reset() {
  blockCount_ = 0;
  sinceSearch_ = 0;
  found_ = false;
  voteNext_ = 0;
  voteValid_ = {};
  job_ = Job::None;
  miss_ = 1.0;
}

double PathModel::pulse(double lag) const {
  const double x = lag + kPulseHalf;
  if (x <= 0.0 || x >= 2 * kPulseHalf) return 0.0;
  const int i = static_cast<int>(x);
  const double mu = x - i;
  return (1 - mu) * pulse_[static_cast<std::size_t>(i)] + mu * pulse_[static_cast<std::size_t>(i + 1)];
}

Cx PathModel::pastShare(std::size_t k, double at, double offset) const {
  Cx sum;
  for (int m = 0; m < kPast; ++m) {
    const auto j = static_cast<std::size_t>((blockNewest_ - m + kBlock) % kBlock);
    sum += blockPhasor_[j][k] * pulse(kSamplesPerEvaluation * (at - blockInstant_[j]) - offset);
  }
  return sum;
}

bool PathModel::process(const std::array<CarrierSet, kWindow>& values, long first, int count, double instant,
                        const CarrierSet& atInstant, const std::array<int, kCarrierCount>& decided,
                        const std::array<int, kCarrierCount>& next, double noise, bool signal, bool chosen) {
  // Each carrier's phasor as the references decided it, from the last one.
  Phasors base{};
  Phasors phasor{};
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    base[ks] = blockCount_ > 0 ? blockPhasor_[static_cast<std::size_t>(blockNewest_)][ks] : Cx(1.0, 0.0);
    phasor[ks] = quarterTurns(base[ks], decided[ks]);
  }
  const bool ready = found_ && blockCount_ >= kPast && fitSymbol(values, first, count, instant, atInstant, next,
                                                                 noise, base, phasor);
  if (!ready) miss_ = 1.0;
  keepSymbol(instant, atInstant, phasor);
  scheduleJobs(signal, chosen);
  return ready;
}

bool PathModel::fitSymbol(const std::array<CarrierSet, kWindow>& values, long first, int count, double instant,
                          const CarrierSet& atInstant, const std::array<int, kCarrierCount>& next, double noise,
                          const Phasors& base, Phasors& phasor) {
  Shares shares;
  layShares(first, count, instant, next, shares);
  std::array<Cx, 2> g{};
  Residuals residual{};
  bool fitted = true;
  for (int pass = 0; pass < kPasses && fitted; ++pass) {
    fitted = fitGains(values, count, shares, phasor, g);
    if (fitted) chooseSteps(values, count, shares, base, g, phasor, residual);
  }
  if (!fitted) return false;
  gains_ = g;
  measureMiss(instant, atInstant, next, shares, phasor, g);
  stepLlrs(residual, noise);
  return true;
}

void PathModel::layShares(long first, int count, double instant, const std::array<int, kCarrierCount>& next,
                          Shares& s) const {
  const double spread = separation_ / kSlopePerSample;  // [samples] between the paths
  s.offset = {-spread / 2, spread / 2};
  const std::array<double, 2> slope = {slope0_, slope0_ + separation_};
  std::array<std::array<double, 2>, kWindow> ownPulse{};
  std::array<std::array<double, 2>, kWindow> nextPulse{};
  for (int i = 0; i < count; ++i) {
    const auto is = static_cast<std::size_t>(i);
    const double a = double(first + i);
    s.distance[is] = std::abs(a - instant);
    for (std::size_t p = 0; p < 2; ++p) {
      ownPulse[is][p] = pulse(kSamplesPerEvaluation * (a - instant) - s.offset[p]);
      nextPulse[is][p] = pulse(kSamplesPerEvaluation * (a - instant - kSymbolEvaluations) - s.offset[p]);
    }
  }
  for (int k = 0; k < kCarrierCount; ++k) {
    for (std::size_t p = 0; p < 2; ++p) s.z[static_cast<std::size_t>(k)][p] = std::polar(1.0, k * slope[p]);
  }
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    for (int i = 0; i < count; ++i) {
      const auto is = static_cast<std::size_t>(i);
      const double a = double(first + i);
      for (std::size_t p = 0; p < 2; ++p) {
        s.past[ks][is][p] = s.z[ks][p] * pastShare(ks, a, s.offset[p]);
        s.own[ks][is][p] = s.z[ks][p] * (ownPulse[is][p] + quarterTurns(Cx(nextPulse[is][p], 0.0), next[ks]));
      }
    }
  }
}

bool PathModel::fitGains(const std::array<CarrierSet, kWindow>& values, int count, const Shares& s,
                         const Phasors& phasor, std::array<Cx, 2>& g) const {
  double a00 = 0.0;
  double a11 = 0.0;
  Cx a01;
  Cx b0;
  Cx b1;
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    for (int i = 0; i < count; ++i) {
      const auto is = static_cast<std::size_t>(i);
      if (s.distance[is] > kFitHalf) continue;
      const Cx x0 = s.past[ks][is][0] + phasor[ks] * s.own[ks][is][0];
      const Cx x1 = s.past[ks][is][1] + phasor[ks] * s.own[ks][is][1];
      const Cx v = toCx(values[is][ks]);
      a00 += std::norm(x0);
      a11 += std::norm(x1);
      a01 += std::conj(x0) * x1;
      b0 += std::conj(x0) * v;
      b1 += std::conj(x1) * v;
    }
  }
  return solve2(a00, a01, a11, b0, b1, g[0], g[1]) && std::isfinite(std::norm(g[0]) + std::norm(g[1]));
}

void PathModel::chooseSteps(const std::array<CarrierSet, kWindow>& values, int count, const Shares& s,
                            const Phasors& base, const std::array<Cx, 2>& g, Phasors& phasor,
                            Residuals& residual) {
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    int best = 0;
    for (int q = 0; q < 4; ++q) {
      const Cx u = quarterTurns(base[ks], q);
      double r = 0.0;
      for (int i = 0; i < count; ++i) {
        const auto is = static_cast<std::size_t>(i);
        if (s.distance[is] > kChoiceHalf) continue;
        const Cx pred =
            g[0] * (s.past[ks][is][0] + u * s.own[ks][is][0]) + g[1] * (s.past[ks][is][1] + u * s.own[ks][is][1]);
        r += std::norm(toCx(values[is][ks]) - pred);
      }
      residual[ks][static_cast<std::size_t>(q)] = r;
      if (r < residual[ks][static_cast<std::size_t>(best)]) best = q;
    }
    steps_[ks] = best;
    phasor[ks] = quarterTurns(base[ks], best);
  }
}

void PathModel::measureMiss(double instant, const CarrierSet& atInstant, const std::array<int, kCarrierCount>& next,
                            const Shares& s, const Phasors& phasor, const std::array<Cx, 2>& g) {
  // How well the fit foretells the values at the instant.
  double missed = 0.0;
  double power = 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    if (k == kPilotCarrier) continue;
    const auto ks = static_cast<std::size_t>(k);
    Cx pred;
    for (std::size_t p = 0; p < 2; ++p) {
      const double nextPulse = pulse(-kSamplesPerEvaluation * kSymbolEvaluations - s.offset[p]);
      const Cx nextShare = quarterTurns(Cx(nextPulse, 0.0), next[ks]);
      const Cx shares = pastShare(ks, instant, s.offset[p]) + phasor[ks] * (pulse(-s.offset[p]) + nextShare);
      pred += g[p] * s.z[ks][p] * shares;
    }
    forecast_[ks] = {pred.real(), pred.imag()};
    missed += std::norm(toCx(atInstant[ks]) - pred);
    power += std::norm(toCx(atInstant[ks]));
  }
  miss_ = power > 0 ? missed / power : 1.0;
}

void PathModel::stepLlrs(const Residuals& residual, double noise) {
  // Each bit's odds from the quarter turns' fits (max-log), and no surer
  // than the last symbol's phase is right: a wrong one turns this step.
  const double scale = noise > 0 ? 1.0 / (kLlrNoiseScale * noise) : 0.0;
  for (int k = 0; k < kCarrierCount; ++k) {
    const auto ks = static_cast<std::size_t>(k);
    const auto& r = residual[ks];
    double second = 1e300;
    for (int q = 0; q < 4; ++q) {
      if (q != steps_[ks]) second = std::min(second, r[static_cast<std::size_t>(q)]);
    }
    const double margin = second - r[static_cast<std::size_t>(steps_[ks])];
    const double phaseWrong = 1 / (1 + std::exp(std::min(margin * scale, 50.0)));
    for (int b = 0; b < 2; ++b) {
      double zero = 1e300;
      double one = 1e300;
      for (int q = 0; q < 4; ++q) {
        double& side = ((q >> b) & 1) ? one : zero;
        side = std::min(side, r[static_cast<std::size_t>(q)]);
      }
      const double l = std::clamp((zero - one) * scale, -50.0, 50.0);
      const double own = 1 / (1 + std::exp(std::abs(l)));
      const double p = std::min(0.5, own + phaseWrong_[ks]);
      const double sure = std::min(double(kLlrLimit), std::log((1 - p) / p));
      llrs_[static_cast<std::size_t>(2 * k + b)] = static_cast<float>(std::copysign(sure, l));
    }
    phaseWrong_[ks] = phaseWrong;
  }
}

void PathModel::keepSymbol(double instant, const CarrierSet& atInstant, const Phasors& phasor) {
  blockNewest_ = (blockNewest_ + 1) % kBlock;
  blockInstant_[static_cast<std::size_t>(blockNewest_)] = instant;
  blockValue_[static_cast<std::size_t>(blockNewest_)] = atInstant;
  blockPhasor_[static_cast<std::size_t>(blockNewest_)] = phasor;
  blockCount_ = std::min(blockCount_ + 1, kBlock);
}

void PathModel::scheduleJobs(bool signal, bool chosen) {
  // Once found, the slopes are refined every interval and searched for
  // afresh every fourth; either a few pairs each symbol.
  if (huntLeft_ > 0) --huntLeft_;
  const bool hunting = !found_ || (!chosen && huntLeft_ > 0);
  const int interval = hunting ? kAcquireInterval : kSearchInterval;
  if (signal && blockCount_ >= kAcquireBlock && job_ == Job::None && ++sinceSearch_ % interval == 0) {
    if (hunting || sinceSearch_ >= kResearchInterval) {
      sinceSearch_ = 0;
      startJob(Job::Search);
    } else {
      startJob(Job::Refine);
    }
  }
  if (job_ != Job::None) workOnJob(hunting);
}

double PathModel::blockFit(double slope0, double separation, bool turn, std::array<int, kCarrierCount>& turns) const {
  return fit_.residual(slope0, separation, turn ? kTurnIterations : 0, turns);
}

void PathModel::takeChannel() {
  // The newest jobSpan_ symbols' channel, value over phasor.
  fit_.clear();
  for (int j = kBlock - jobSpan_; j < kBlock; ++j) {
    const auto from = static_cast<std::size_t>((blockNewest_ + 1 + j) % kBlock);
    std::array<Complex, kCarrierCount> h{};
    for (std::size_t k = 0; k < kCarrierCount; ++k) {
      const Complex& v = blockValue_[from][k];
      const Cx& ph = blockPhasor_[from][k];
      h[k] = {v.re * ph.real() + v.im * ph.imag(), v.im * ph.real() - v.re * ph.imag()};
    }
    fit_.add(h);
  }
}

void PathModel::startJob(Job job) {
  jobSpan_ = std::min(found_ ? kBlock : kAcquireBlock, blockCount_);
  takeChannel();
  job_ = job;
  jobNext_ = 0;
  jobBest_ = 1e300;
  jobSlope_ = slope0_;
  jobSeparation_ = separation_;
}

void PathModel::tryPair(double slope0, double separation, bool turn) {
  std::array<int, kCarrierCount> turns{};
  const double r = blockFit(slope0, separation, turn, turns);
  if (r < jobBest_) {
    jobBest_ = r;
    jobSlope_ = slope0;
    jobSeparation_ = separation;
    jobTurns_ = turns;
  }
}

namespace {

// A search: a coarse grid, then its best cell's neighbours at half the steps.
constexpr int kCoarseSlopes = 20;  // over a quarter turn in steps of 2 x kSearchStep
constexpr int kCoarseSeparations = static_cast<int>(kSeparationLimit / (2 * kSeparationStep));
constexpr int kCoarse = kCoarseSlopes * kCoarseSeparations;
constexpr int kSearchPairs = kCoarse + 9;
// A refinement: a square of pairs around the slopes found.
constexpr int kRefineSide = static_cast<int>(2 * kRefineSpan / kRefineStep + 0.5) + 1;  // 13

}  // namespace

void PathModel::workOnJob(bool hunting) {
  if (job_ == Job::Search) {
    searchSome(hunting ? kAcquirePairsPerSymbol : kSearchPairsPerSymbol);
  } else if (job_ == Job::Refine) {
    refineSome();
  }
}

void PathModel::searchSome(int pairs) {
  for (int n = 0; n < pairs && jobNext_ < kSearchPairs; ++n, ++jobNext_) {
    if (jobNext_ < kCoarse) {
      const int i = jobNext_ / kCoarseSeparations;
      const int j = jobNext_ % kCoarseSeparations;
      tryPair(-std::numbers::pi / 4 + 2 * kSearchStep * i, 2 * kSeparationStep * j, true);
      if (jobNext_ == kCoarse - 1) {
        coarseSlope_ = jobSlope_;
        coarseSeparation_ = jobSeparation_;
      }
    } else {
      const int cell = jobNext_ - kCoarse;  // 0..8, 4 the coarse best itself
      const double sep = coarseSeparation_ + (cell % 3 - 1) * kSeparationStep;
      if (cell != 4 && sep >= 0.0) tryPair(coarseSlope_ + (cell / 3 - 1) * kSearchStep, sep, true);
    }
  }
  if (jobNext_ == kSearchPairs) finishSearch();
}

void PathModel::refineSome() {
  for (int n = 0; n < kRefinePairsPerSymbol && jobNext_ < kRefineSide * kRefineSide; ++n, ++jobNext_) {
    const double d0 = slope0_ + (jobNext_ / kRefineSide) * kRefineStep - kRefineSpan;
    const double sep = separation_ + 2 * ((jobNext_ % kRefineSide) * kRefineStep - kRefineSpan);
    if (sep >= 0.0) tryPair(d0, sep, false);
  }
  if (jobNext_ == kRefineSide * kRefineSide) {
    slope0_ = jobSlope_;
    separation_ = jobSeparation_;
    job_ = Job::None;
  }
}

void PathModel::turnAll(const std::array<int, kCarrierCount>& turns) {
  for (Phasors& ph : blockPhasor_) {
    for (std::size_t k = 0; k < ph.size(); ++k) ph[k] = quarterTurns(ph[k], turns[k]);
  }
}

void PathModel::finishSearch() {
  job_ = Job::None;
  const double power = fit_.power();
  if (!(power > 0.0)) return;
  const bool agree = vote(jobBest_ / power < kFitLimit);
  if (!found_) {
    if (agree) {
      found_ = true;
      huntLeft_ = kHuntSpan;
      takeJobPair();
    }
  } else {
    std::array<int, kCarrierCount> currentTurns{};
    const double current = blockFit(slope0_, separation_, true, currentTurns);
    if (agree && jobBest_ < kBetterBy * current) {
      takeJobPair();
    } else {
      turnAll(currentTurns);
    }
  }
  if (found_) startJob(Job::Refine);
}

bool PathModel::vote(bool fits) {
  const auto at = static_cast<std::size_t>(voteNext_);
  voteSlope_[at] = jobSlope_;
  voteSeparation_[at] = jobSeparation_;
  voteValid_[at] = fits;
  voteNext_ = (voteNext_ + 1) % 3;
  bool agree = true;
  for (std::size_t v = 0; v < 3 && agree; ++v) {
    agree = voteValid_[v] && std::abs(voteSlope_[v] - jobSlope_) < kAgreeSlope &&
            std::abs(voteSeparation_[v] - jobSeparation_) < kAgreeSeparation;
  }
  return agree;
}

void PathModel::takeJobPair() {
  slope0_ = jobSlope_;
  separation_ = jobSeparation_;
  turnAll(jobTurns_);
}

}  // namespace torva
