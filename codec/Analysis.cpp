// Speech analysis: everything the encoder measures before quantisation.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <numbers>

#include "codec/Codec.h"
#include "codec/Filters.h"

namespace torva::codec {

namespace {
// Sample positions in the analysis buffer: the frame being analysed is
// [kFrameStart, kFrameStart + 320); its two halves are centred at kCentre[].
constexpr int kFrameStart = 360;
constexpr int kCentre[2] = {kFrameStart + 80, kFrameStart + 240};
constexpr int kWin = 240;  // 30 ms analysis window
constexpr double kVoicedLow = 0.55;
constexpr double kVoicedBand = 0.5;
}  // namespace

void Analyzer::reset() {
  hp_.fill(0.0);
  low_.fill(0.0);
  mid_.fill(0.0);
  high_.fill(0.0);
  fir_.fill(0.0);
  hpX1_ = hpX2_ = hpY1_ = hpY2_ = 0.0;
  midEnv_ = highEnv_ = midDc_ = highDc_ = 0.0;
  for (int i = 0; i < kOrder; ++i) lastLsf_[i] = 4000.0 * (i + 1) / (kOrder + 1);
  lastLag_ = 80.0;
  lastVoiced_ = false;
  designLowpass(1000.0, lowTaps_);
  std::array<double, kTaps> lp2{};
  designLowpass(2000.0, lp2);
  for (int i = 0; i < kTaps; ++i) {
    midTaps_[i] = lp2[i] - lowTaps_[i];
    highTaps_[i] = (i == kTaps / 2 ? 1.0 : 0.0) - lp2[i];
  }
  for (int i = 0; i < kWin; ++i)
    window_[i] = 0.54 - 0.46 * std::cos(2.0 * std::numbers::pi * (i + 0.5) / kWin);
}

void Analyzer::analyze(const int16_t speech[kFrameSamples], FrameParams& out) {
  const int keep = kBuf - kFrameSamples;
  std::memmove(hp_.data(), hp_.data() + kFrameSamples, keep * sizeof(double));
  std::memmove(low_.data(), low_.data() + kFrameSamples, keep * sizeof(double));
  std::memmove(mid_.data(), mid_.data() + kFrameSamples, keep * sizeof(double));
  std::memmove(high_.data(), high_.data() + kFrameSamples, keep * sizeof(double));

  // 2nd-order Butterworth high-pass at 80 Hz: hum and DC carry no speech
  // and would dominate the low LSFs and the gain.
  constexpr double K = 0.031426266043351;  // tan(pi * 80 / 8000)
  constexpr double norm = 1.0 / (1.0 + std::numbers::sqrt2 * K + K * K);
  constexpr double b0 = norm, b1 = -2.0 * norm, b2 = norm;
  constexpr double a1 = 2.0 * (K * K - 1.0) * norm;
  constexpr double a2 = (1.0 - std::numbers::sqrt2 * K + K * K) * norm;
  constexpr double envPole = 0.67;   // ~500 Hz smoothing of the band envelopes
  constexpr double dcPole = 0.99;
  for (int n = 0; n < kFrameSamples; ++n) {
    const double x = speech[n];
    const double y = b0 * x + b1 * hpX1_ + b2 * hpX2_ - a1 * hpY1_ - a2 * hpY2_;
    hpX2_ = hpX1_;
    hpX1_ = x;
    hpY2_ = hpY1_;
    hpY1_ = y;
    hp_[keep + n] = y;
    std::memmove(fir_.data() + 1, fir_.data(), (kTaps - 1) * sizeof(double));
    fir_[0] = y;
    double lo = 0, mi = 0, hi = 0;
    for (int k = 0; k < kTaps; ++k) {
      lo += lowTaps_[k] * fir_[k];
      mi += midTaps_[k] * fir_[k];
      hi += highTaps_[k] * fir_[k];
    }
    low_[keep + n] = lo;
    // The upper bands of voiced speech are periodic in their envelope even
    // where the waveform is not.
    midEnv_ = envPole * midEnv_ + (1.0 - envPole) * std::abs(mi);
    highEnv_ = envPole * highEnv_ + (1.0 - envPole) * std::abs(hi);
    midDc_ = dcPole * midDc_ + (1.0 - dcPole) * midEnv_;
    highDc_ = dcPole * highDc_ + (1.0 - dcPole) * highEnv_;
    mid_[keep + n] = midEnv_ - midDc_;
    high_[keep + n] = highEnv_ - highDc_;
  }

  bool anyVoiced = false;
  double lags[2];
  bool voiced[2];
  for (int h = 0; h < 2; ++h) {
    lpcAt(kCentre[h], out.lsf[h], lastLsf_);
    double corr = 0.0;
    lags[h] = pitchAt(kCentre[h], corr);
    // The filtered bands lag the input by half the FIR.
    const int bandCentre = kCentre[h] + kTaps / 2;
    const double midCorr = bandCorr(mid_.data(), bandCentre, lags[h]);
    const double highCorr = bandCorr(high_.data(), bandCentre, lags[h]);
    voiced[h] = corr > kVoicedLow;
    out.gainDb[h] = gainAt(kCentre[h], lags[h], voiced[h]);
    if (out.gainDb[h] < 25.0) voiced[h] = false;  // too quiet to tell
    int pattern = 0;
    if (voiced[h]) {
      pattern = 1;
      if (midCorr > kVoicedBand || corr > 0.85) {
        pattern = 2;
        if (highCorr > kVoicedBand) pattern = 3;
      }
    }
    out.voicing[h] = pattern;
    if (voiced[h]) {
      anyVoiced = true;
      lastLag_ = lags[h];
      lastVoiced_ = true;
    }
  }
  out.lag = voiced[1] ? lags[1] : voiced[0] ? lags[0] : lastLag_;
  lastVoiced_ = anyVoiced;
}

void Analyzer::lpcAt(int centre, Lsf& lsf, Lsf& previous) {
  std::array<double, kWin> x{};
  const int start = centre - kWin / 2;
  for (int i = 0; i < kWin; ++i) x[i] = (hp_[start + i] - kPreEmphasis * hp_[start + i - 1]) * window_[i];
  double r[kOrder + 1];
  for (int k = 0; k <= kOrder; ++k) {
    double s = 0.0;
    for (int i = k; i < kWin; ++i) s += x[i] * x[i - k];
    // Gaussian lag window (~40 Hz): no formant sharper than the ear hears;
    // wider ones blur the formants that the listener and the recogniser use.
    const double w = 2.0 * std::numbers::pi * 40.0 * k / kSampleRate;
    r[k] = s * std::exp(-0.5 * w * w);
  }
  // White-noise floor keeps silence and pure tones well conditioned.
  r[0] = r[0] * 1.0001 + 1e-2 * kWin;
  Lpc a;
  // No bandwidth expansion on top: the lag window is enough, and the
  // decoder's LSF spacing keeps every filter stable.
  levinson(r, a);
  Lsf candidate;
  if (lpcToLsf(a, candidate)) {
    stabilizeLsf(candidate, 25.0);
    previous = candidate;
  }
  lsf = previous;
}

double Analyzer::pitchAt(int centre, double& corr) const {
  const int minLag = static_cast<int>(kMinLag);
  const int maxLag = static_cast<int>(kMaxLag);
  const int start = centre - kWin / 2;
  const double* x = low_.data();
  double e0 = 0.0;
  for (int n = start; n < start + kWin; ++n) e0 += x[n] * x[n];
  std::array<double, 164> c{};
  // Energy of the lagged segment, slid one lag at a time.
  double el = 0.0;
  for (int n = start - minLag; n < start - minLag + kWin; ++n) el += x[n] * x[n];
  for (int lag = minLag; lag <= maxLag + 1; ++lag) {
    double s = 0.0;
    for (int n = start; n < start + kWin; ++n) s += x[n] * x[n - lag];
    c[lag] = s / std::sqrt(e0 * el + 1e-9);
    // Next lag: the segment [start-lag-1, start-lag-1+kWin).
    el += x[start - lag - 1] * x[start - lag - 1] - x[start - lag - 1 + kWin] * x[start - lag - 1 + kWin];
    if (el < 0.0) el = 0.0;
  }
  auto peakNear = [&](int lo, int hi, int& at) {
    lo = std::max(lo, minLag);
    hi = std::min(hi, maxLag);
    double best = -2.0;
    at = lo;
    for (int l = lo; l <= hi; ++l)
      if (c[l] > best) {
        best = c[l];
        at = l;
      }
    return best;
  };
  int best = minLag;
  double rBest = peakNear(minLag, maxLag, best);
  // A multiple of the period correlates as well as the period itself; take
  // the shortest lag that explains the peak.
  for (int k = 4; k >= 2; --k) {
    const int sub = static_cast<int>(std::lround(best / static_cast<double>(k)));
    if (sub - 2 < minLag) continue;
    int at = sub;
    const double r = peakNear(sub - 2, sub + 2, at);
    if (r > 0.85 * rBest && r > 0.4) {
      best = at;
      rBest = r;
      break;
    }
  }
  // Stay with the previous track unless the new peak is clearly better.
  if (lastVoiced_ && std::abs(best - lastLag_) > 0.15 * lastLag_) {
    int at = best;
    const double r = peakNear(static_cast<int>(lastLag_ * 0.88), static_cast<int>(lastLag_ * 1.12) + 1, at);
    if (r > 0.9 * rBest) {
      best = at;
      rBest = r;
    }
  }
  double lag = best;
  if (best > minLag && best < maxLag) {
    const double ym = c[best - 1], y0 = c[best], yp = c[best + 1];
    const double den = ym - 2.0 * y0 + yp;
    if (den < 0.0) {
      const double d = 0.5 * (ym - yp) / den;
      if (std::abs(d) < 1.0) lag += d;
    }
  }
  corr = rBest;
  return std::clamp(lag, kMinLag, kMaxLag);
}

double Analyzer::bandCorr(const double* x, int centre, double lag) const {
  const int start = centre - kWin / 2;
  const int end = std::min(start + kWin, kBuf);
  const int l0 = static_cast<int>(std::lround(lag));
  double best = 0.0;
  for (int l = std::max(l0 - 1, 2); l <= l0 + 1; ++l) {
    double s = 0, e0 = 0, e1 = 0;
    for (int n = start; n < end; ++n) {
      s += x[n] * x[n - l];
      e0 += x[n] * x[n];
      e1 += x[n - l] * x[n - l];
    }
    best = std::max(best, s / std::sqrt(e0 * e1 + 1e-9));
  }
  return best;
}

double Analyzer::gainAt(int centre, double lag, bool voiced) const {
  // A whole number of pitch periods keeps the level from beating with F0.
  int len = 160;
  if (voiced) {
    const int p = static_cast<int>(std::lround(lag));
    len = p * ((120 + p - 1) / p);
  }
  const int start = centre - len / 2;
  double s = 0.0;
  for (int n = start; n < start + len; ++n) s += hp_[n] * hp_[n];
  return 10.0 * std::log10(s / len + 1.0);
}

}  // namespace torva::codec
