#include "dsp/PathFit.h"

#include <cmath>

namespace torva {

namespace {

constexpr std::size_t kPadded = PathFit::kLanes;

// The two paths' exponentials across the carriers, z_pk = e^(j k D_p), and
// the inverse M of their Gram matrix: a profile h[k] is fitted by
// c_p e^(j k D_p) with c = M b, b_p = sum_k conj(z_pk) h[k]. The carriers
// are padded with zeros to kPadded, so that the sums over them vectorise.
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
  using Square = PathFit::Square;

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

void PathFit::clear() {
  re_ = {};
  im_ = {};
  trace_ = 0.0;
}

void PathFit::add(const std::array<Complex, kCarrierCount>& h) {
  // All of R, not half and mirrored: the same products either way, so it
  // is exactly Hermitian, and its rows are what the fit sums side by side.
  for (std::size_t k = 0; k < kCarrierCount; ++k) {
    for (std::size_t l = 0; l < kCarrierCount; ++l) {
      re_[k][l] += h[k].re * h[l].re + h[k].im * h[l].im;
      im_[k][l] += h[k].im * h[l].re - h[k].re * h[l].im;
    }
    trace_ += h[k].re * h[k].re + h[k].im * h[k].im;
  }
}

double PathFit::residual(double slope0, double separation, int iterations, Turns& turns) const {
  const PathPair paths(slope0, separation);
  TurnedFit fit(paths, re_, im_);
  turns.fill(0);
  for (int it = 0;; ++it) {
    const double total = trace_ - fit.fitted();
    if (it >= iterations) return total;
    // Each carrier's turn from its agreement; where none changes, the
    // rounds left would only repeat this one.
    Turns next{};
    for (std::size_t k = 0; k < kCarrierCount; ++k) next[k] = bestTurn(fit.agreement(k));
    if (next == turns) return total;
    for (std::size_t k = 0; k < kCarrierCount; ++k) {
      if (next[k] != turns[k]) fit.turn(k, next[k]);
    }
    turns = next;
  }
}

}  // namespace torva
