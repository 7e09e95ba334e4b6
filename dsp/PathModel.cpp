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

// The two paths' exponentials across the carriers, z_pk = e^(j k D_p), and
// the inverse M of their Gram matrix: a profile h[k] is fitted by
// c_p e^(j k D_p) with c = M b, b_p = sum_k conj(z_pk) h[k]. The carriers
// are padded with zeros to kLanes, so that the sums over them vectorise.
constexpr std::size_t kPadded = 16;  // carriers, padded

struct PathPair {
  PathPair(double slope0, double separation) {
    const std::array<double, 2> slope = {slope0, slope0 + separation};
    for (std::size_t p = 0; p < 2; ++p) {
      // Carrier by carrier from the first: fifteen products stray far less
      // than the fit can tell, at a fraction of the cost of each its own
      // sine and cosine.
      const double stepRe = std::cos(slope[p]);
      const double stepIm = std::sin(slope[p]);
      zRe[p][0] = 1.0;
      for (std::size_t k = 1; k < kCarrierCount; ++k) {
        zRe[p][k] = zRe[p][k - 1] * stepRe - zIm[p][k - 1] * stepIm;
        zIm[p][k] = zRe[p][k - 1] * stepIm + zIm[p][k - 1] * stepRe;
      }
    }
    double crossRe = 0.0;  // sum_k conj(z_0k) z_1k
    double crossIm = 0.0;
    for (std::size_t k = 0; k < kPadded; ++k) {
      crossRe += zRe[0][k] * zRe[1][k] + zIm[0][k] * zIm[1][k];
      crossIm += zRe[0][k] * zIm[1][k] - zIm[0][k] * zRe[1][k];
    }
    constexpr double n = kCarrierCount;
    const double det = n * n - (crossRe * crossRe + crossIm * crossIm);
    if (det < 1e-6 * n * n) {  // the paths' exponentials are too alike to tell apart: the first alone
      m00 = 1.0 / n;
      return;
    }
    m00 = m11 = n / det;
    m01Re = -crossRe / det;
    m01Im = -crossIm / det;
  }

  std::array<std::array<double, kPadded>, 2> zRe{};
  std::array<std::array<double, kPadded>, 2> zIm{};
  double m00 = 0.0;  // M is Hermitian: m10 = conj(m01)
  double m11 = 0.0;
  double m01Re = 0.0;
  double m01Im = 0.0;
};

// One pair of slopes fitted to a job's block, given the block's channel
// covariance R across the carriers, R_kl = sum_j h_jk conj(h_jl). With the
// carriers turned by u_k = j^t_k, symbol j's fit is c_j = M b_j,
// b_j = W h_j, W_pk = conj(z_pk) u_k, and it takes b_j^H M b_j of the
// symbol's power. Summed over the block, everything goes through R: the
// paths take tr(M S) of it, S = V^H Q, V = W^H, Q = R V, and each
// carrier's agreement with the fit, sum_j h_jk conj(f_jk), is
// sum_p conj(z_pk) (Q M)_kp. So a pair costs the same for any span, and a
// carrier turned changes only its own column of V.
class TurnedFit {
 public:
  using Square = std::array<std::array<double, kPadded>, kCarrierCount>;

  TurnedFit(const PathPair& paths, const Square& re, const Square& im) : paths_(paths), re_(re), im_(im) {
    vRe_ = paths.zRe;
    vIm_ = paths.zIm;
    for (std::size_t l = 0; l < kCarrierCount; ++l) {
      addColumn(l, {vRe_[0][l], vIm_[0][l]}, {vRe_[1][l], vIm_[1][l]});
    }
  }

  // The block's power the paths take, tr(M S).
  double fitted() const {
    std::array<double, 4> sRe{};  // S_00, S_01, S_10, S_11
    std::array<double, 4> sIm{};
    for (std::size_t k = 0; k < kCarrierCount; ++k) {
      for (std::size_t q = 0; q < 2; ++q) {
        for (std::size_t p = 0; p < 2; ++p) {
          sRe[2 * q + p] += vRe_[q][k] * qRe_[p][k] + vIm_[q][k] * qIm_[p][k];
          sIm[2 * q + p] += vRe_[q][k] * qIm_[p][k] - vIm_[q][k] * qRe_[p][k];
        }
      }
    }
    // M_00 S_00 + M_01 S_10 + M_10 S_01 + M_11 S_11, real.
    const PathPair& m = paths_;
    return m.m00 * sRe[0] + m.m11 * sRe[3] + m.m01Re * (sRe[2] + sRe[1]) - m.m01Im * (sIm[2] - sIm[1]);
  }

  Complex agreement(std::size_t k) const {
    const PathPair& m = paths_;
    // (Q M)_k0 and (Q M)_k1, M_10 = conj(M_01).
    const Complex a0{qRe_[0][k] * m.m00 + qRe_[1][k] * m.m01Re + qIm_[1][k] * m.m01Im,
                     qIm_[0][k] * m.m00 + qIm_[1][k] * m.m01Re - qRe_[1][k] * m.m01Im};
    const Complex a1{qRe_[0][k] * m.m01Re - qIm_[0][k] * m.m01Im + qRe_[1][k] * m.m11,
                     qIm_[0][k] * m.m01Re + qRe_[0][k] * m.m01Im + qIm_[1][k] * m.m11};
    return {m.zRe[0][k] * a0.re + m.zIm[0][k] * a0.im + m.zRe[1][k] * a1.re + m.zIm[1][k] * a1.im,
            m.zRe[0][k] * a0.im - m.zIm[0][k] * a0.re + m.zRe[1][k] * a1.im - m.zIm[1][k] * a1.re};
  }

  // Carrier k turned t quarter turns from the block's phasors.
  void turn(std::size_t k, int t) {
    std::array<Complex, 2> change{};
    for (std::size_t p = 0; p < 2; ++p) {
      const Complex v = quarterTurns(Complex{paths_.zRe[p][k], paths_.zIm[p][k]}, t);
      change[p] = {v.re - vRe_[p][k], v.im - vIm_[p][k]};
      vRe_[p][k] = v.re;
      vIm_[p][k] = v.im;
    }
    addColumn(k, change[0], change[1]);
  }

 private:
  // Q += R's column l times a change d_p of V's row l: R_kl = conj(R_lk),
  // so R's row l, all carriers k side by side.
  void addColumn(std::size_t l, const Complex& d0, const Complex& d1) {
    for (std::size_t p = 0; p < 2; ++p) {
      const Complex& d = p == 0 ? d0 : d1;
      for (std::size_t k = 0; k < kPadded; ++k) {
        qRe_[p][k] += re_[l][k] * d.re + im_[l][k] * d.im;
        qIm_[p][k] += re_[l][k] * d.im - im_[l][k] * d.re;
      }
    }
  }

  const PathPair& paths_;
  const Square& re_;
  const Square& im_;
  std::array<std::array<double, kPadded>, 2> vRe_{};
  std::array<std::array<double, kPadded>, 2> vIm_{};
  std::array<std::array<double, kPadded>, 2> qRe_{};
  std::array<std::array<double, kPadded>, 2> qIm_{};
};

// The carrier's quarter turn that best matches the fit, from its agreement
// A with it: Re((-j)^-q A) largest.
int bestTurn(const Complex& agreement) {
  int best = 0;
  double bestValue = -1e300;
  for (int q = 0; q < 4; ++q) {
    const double v = quarterTurns(agreement, -q).re;
    if (v > bestValue) {
      bestValue = v;
      best = q;
    }
  }
  return best;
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
  static_assert(kPadded == kLanes);
  const PathPair paths(slope0, separation);
  TurnedFit fit(paths, covariance_.re, covariance_.im);
  turns.fill(0);
  const int iterations = turn ? kTurnIterations : 0;
  for (int it = 0;; ++it) {
    const double total = covariance_.trace - fit.fitted();
    if (it == iterations) return total;
    // Each carrier's turn from its agreement; where none changes, the
    // passes left would only repeat this one.
    std::array<int, kCarrierCount> next{};
    for (std::size_t k = 0; k < kCarrierCount; ++k) next[k] = bestTurn(fit.agreement(k));
    if (next == turns) return total;
    for (std::size_t k = 0; k < kCarrierCount; ++k) {
      if (next[k] != turns[k]) fit.turn(k, next[k]);
    }
    turns = next;
  }
}

void PathModel::takeChannel() {
  // The newest jobSpan_ symbols' channel, value over phasor, into its
  // covariance R_kl = sum_j h_jk conj(h_jl) (Hermitian: the upper half
  // mirrored).
  covariance_ = {};
  auto& r = covariance_;
  for (int j = kBlock - jobSpan_; j < kBlock; ++j) {
    const auto from = static_cast<std::size_t>((blockNewest_ + 1 + j) % kBlock);
    std::array<Complex, kCarrierCount> h{};
    for (std::size_t k = 0; k < kCarrierCount; ++k) {
      const Complex& v = blockValue_[from][k];
      const Cx& ph = blockPhasor_[from][k];
      h[k] = {v.re * ph.real() + v.im * ph.imag(), v.im * ph.real() - v.re * ph.imag()};
    }
    for (std::size_t k = 0; k < kCarrierCount; ++k) {
      for (std::size_t l = k; l < kCarrierCount; ++l) {
        r.re[k][l] += h[k].re * h[l].re + h[k].im * h[l].im;
        r.im[k][l] += h[k].im * h[l].re - h[k].re * h[l].im;
      }
    }
  }
  r.trace = 0.0;
  for (std::size_t k = 0; k < kCarrierCount; ++k) {
    r.trace += r.re[k][k];
    r.im[k][k] = 0.0;
    for (std::size_t l = k + 1; l < kCarrierCount; ++l) {
      r.re[l][k] = r.re[k][l];
      r.im[l][k] = -r.im[k][l];
    }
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
  const double power = covariance_.trace;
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
