#include "codec/Lpc.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torva::codec {

bool levinson(const double* r, Lpc& a) {
  a.fill(0.0);
  a[0] = 1.0;
  if (!(r[0] > 0.0)) return false;
  double err = r[0];
  std::array<double, kOrder + 1> tmp{};
  for (int i = 1; i <= kOrder; ++i) {
    double acc = r[i];
    for (int j = 1; j < i; ++j) acc += a[j] * r[i - j];
    const double k = -acc / err;
    if (!(std::abs(k) < 1.0)) {
      a.fill(0.0);
      a[0] = 1.0;
      return false;
    }
    tmp = a;
    for (int j = 1; j < i; ++j) a[j] = tmp[j] + k * tmp[i - j];
    a[i] = k;
    err *= 1.0 - k * k;
  }
  return true;
}

namespace {

constexpr int kHalf = kOrder / 2;

// F(w) e^{j m w} / 2 for a symmetric polynomial f[0..2m] with f[0] == 1:
// sum_{k<m} f[k] cos((m-k) w) + f[m]/2.
double evalSymmetric(const std::array<double, kHalf + 1>& f, double w) {
  double s = 0.5 * f[kHalf];
  for (int k = 0; k < kHalf; ++k) s += f[k] * std::cos((kHalf - k) * w);
  return s;
}

void findRoots(const std::array<double, kHalf + 1>& f, double* roots, int& count) {
  constexpr int kGrid = 640;
  count = 0;
  double prevW = 0.0;
  double prevV = evalSymmetric(f, prevW);
  for (int g = 1; g <= kGrid && count < kHalf; ++g) {
    const double w = std::numbers::pi * g / kGrid;
    const double v = evalSymmetric(f, w);
    if ((prevV <= 0.0) != (v <= 0.0)) {
      double lo = prevW, hi = w, vlo = prevV;
      for (int it = 0; it < 24; ++it) {
        const double mid = 0.5 * (lo + hi);
        const double vm = evalSymmetric(f, mid);
        if ((vm <= 0.0) == (vlo <= 0.0)) {
          lo = mid;
          vlo = vm;
        } else {
          hi = mid;
        }
      }
      roots[count++] = 0.5 * (lo + hi);
    }
    prevW = w;
    prevV = v;
  }
}

}  // namespace

bool lpcToLsf(const Lpc& a, Lsf& lsf) {
  // P(z) = A(z) + z^-(p+1) A(1/z), Q(z) = A(z) - z^-(p+1) A(1/z); dividing
  // out (1 + z^-1) and (1 - z^-1) leaves two symmetric polynomials of order p.
  std::array<double, kOrder + 2> p{}, q{};
  for (int i = 0; i <= kOrder + 1; ++i) {
    const double ai = i <= kOrder ? a[i] : 0.0;
    const double ar = (kOrder + 1 - i) <= kOrder ? a[kOrder + 1 - i] : 0.0;
    p[i] = ai + ar;
    q[i] = ai - ar;
  }
  std::array<double, kOrder + 1> p2{}, q2{};
  p2[0] = p[0];
  q2[0] = q[0];
  for (int i = 1; i <= kOrder; ++i) {
    p2[i] = p[i] - p2[i - 1];
    q2[i] = q[i] + q2[i - 1];
  }
  std::array<double, kHalf + 1> fp{}, fq{};
  for (int i = 0; i <= kHalf; ++i) {
    fp[i] = p2[i];
    fq[i] = q2[i];
  }
  double rp[kHalf], rq[kHalf];
  int np = 0, nq = 0;
  findRoots(fp, rp, np);
  findRoots(fq, rq, nq);
  if (np != kHalf || nq != kHalf) return false;
  for (int i = 0; i < kHalf; ++i) {
    lsf[2 * i] = rp[i] * kSampleRate / (2.0 * std::numbers::pi);
    lsf[2 * i + 1] = rq[i] * kSampleRate / (2.0 * std::numbers::pi);
  }
  for (int i = 1; i < kOrder; ++i)
    if (!(lsf[i] > lsf[i - 1])) return false;
  return true;
}

void lsfToLpc(const Lsf& lsf, Lpc& a) {
  // Products of (1 - 2 cos(w) z^-1 + z^-2) over the even and odd LSFs.
  std::array<double, kOrder + 2> p{}, q{};
  p[0] = q[0] = 1.0;
  int len = 1;
  for (int i = 0; i < kHalf; ++i) {
    const double cp = -2.0 * std::cos(2.0 * std::numbers::pi * lsf[2 * i] / kSampleRate);
    const double cq = -2.0 * std::cos(2.0 * std::numbers::pi * lsf[2 * i + 1] / kSampleRate);
    for (int j = len + 1; j >= 0; --j) {
      double vp = p[j], vq = q[j];
      if (j >= 1) {
        vp += cp * p[j - 1];
        vq += cq * q[j - 1];
      }
      if (j >= 2) {
        vp += p[j - 2];
        vq += q[j - 2];
      }
      p[j] = vp;
      q[j] = vq;
    }
    len += 2;
  }
  // Multiply back (1 + z^-1) and (1 - z^-1); A = (P + Q) / 2.
  a[0] = 1.0;
  for (int i = 1; i <= kOrder; ++i) {
    const double pi = p[i] + p[i - 1];
    const double qi = q[i] - q[i - 1];
    a[i] = 0.5 * (pi + qi);
  }
}

void stabilizeLsf(Lsf& lsf, double minGap) {
  for (double& f : lsf)
    if (!std::isfinite(f)) f = 0.0;
  std::sort(lsf.begin(), lsf.end());
  const double lo = minGap;
  const double hi = 0.5 * kSampleRate - minGap;
  // Forward pass pushes up, backward pass pulls down; the range holds all
  // p LSFs at minGap spacing, so both constraints can be met.
  for (int i = 0; i < kOrder; ++i) {
    const double floor = i == 0 ? lo : lsf[i - 1] + minGap;
    if (lsf[i] < floor) lsf[i] = floor;
  }
  for (int i = kOrder - 1; i >= 0; --i) {
    const double ceil = i == kOrder - 1 ? hi : lsf[i + 1] - minGap;
    if (lsf[i] > ceil) lsf[i] = ceil;
  }
}

void lsfWeights(const Lsf& lsf, Lsf& w) {
  for (int i = 0; i < kOrder; ++i) {
    const double below = lsf[i] - (i == 0 ? 0.0 : lsf[i - 1]);
    const double above = (i == kOrder - 1 ? 0.5 * kSampleRate : lsf[i + 1]) - lsf[i];
    w[i] = 1.0 / std::max(below, 20.0) + 1.0 / std::max(above, 20.0);
    // Above 3 kHz the ear and the recogniser care less.
    if (lsf[i] > 3000.0) w[i] *= 0.6;
  }
}

}  // namespace torva::codec
