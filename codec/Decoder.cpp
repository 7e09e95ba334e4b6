// Synthesis: pitch-synchronous mixed excitation through the interpolated
// LPC filter and the de-emphasis, an adaptive post-filter, a high-pass and
// a soft limiter.
#include <algorithm>
#include <cmath>
#include <numbers>

#include "codec/Bitstream.h"
#include "codec/Codec.h"
#include "codec/Filters.h"
#include "base/Saturate.h"

namespace torva::codec {

void initialFrame(QuantFrame& q) {
  for (int h = 0; h < 2; ++h) {
    for (int i = 0; i < kOrder; ++i) q.lsf[h][i] = 4000.0 * (i + 1) / (kOrder + 1);
    q.gainDb[h] = kGainMinDb;
    q.voicing[h] = 0;
  }
  q.lag = 80.0;
}

namespace {
constexpr double kPostNum = 0.5;   // post-filter A(z/0.5) / A(z/0.8):
constexpr double kPostDen = 0.8;   // deepens the valleys between formants
constexpr double kTilt = 1.0;      // share of the post-filter's tilt taken back
constexpr double kLimitKnee = 20000.0;
constexpr double kLimitCeiling = 32000.0;  // never reaches full scale

double softLimit(double v) {
  if (!std::isfinite(v)) return 0.0;
  const double a = std::abs(v);
  if (a <= kLimitKnee) return v;
  const double span = kLimitCeiling - kLimitKnee;
  const double y = kLimitKnee + span * std::tanh((a - kLimitKnee) / span);
  return v < 0 ? -y : y;
}

double amplitudeOf(double db) {
  // Zero at the bottom level, so a silent frame decodes to silence.
  return std::max(0.0, std::pow(10.0, db / 20.0) - std::pow(10.0, kGainMinDb / 20.0));
}
}  // namespace

void Decoder::reset() {
  initialFrame(prev_);
  initialFrame(cur_);
  initialFrame(good_);
  decoded_ = false;
  badRun_ = 0;
  concealRun_ = 0;
  designLowpass(1000.0, lowTaps_);
  designLowpass(2000.0, midTaps_);
  for (int p = 0; p < kVoicingPatterns; ++p) {
    for (int k = 0; k < kTaps; ++k) {
      const double delta = k == kTaps / 2 ? 1.0 : 0.0;
      const double voiced = p == 0 ? 0.0 : p == 1 ? lowTaps_[k] : p == 2 ? midTaps_[k] : delta;
      pulseMix_[p][k] = voiced;
      noiseMix_[p][k] = delta - voiced;
    }
  }
  pulseHist_.fill(0.0);
  noiseHist_.fill(0.0);
  synHist_.fill(0.0);
  pfNumHist_.fill(0.0);
  pfDenHist_.fill(0.0);
  tiltHist_ = 0.0;
  deemphasis_ = 0.0;
  hpX_.fill(0.0);
  hpY_.fill(0.0);
  pfGain_ = 1.0;
  nextPulse_ = 0.0;
  seed_ = 1;
  histPos_ = 0;
}

double Decoder::noise() {
  seed_ = seed_ * 1664525u + 1013904223u;
  // Uniform with unit variance.
  return (static_cast<double>(seed_ >> 8) / 16777216.0 - 0.5) * 3.4641016151377544;
}

void Decoder::decode(const uint8_t bits[kFrameBits], int16_t speech[kFrameSamples]) {
  FrameReading r;
  readFrame(bits, r);
  decodeReading(r, speech);
}

void Decoder::decodeSoft(const uint8_t bits[kFrameBits], const float llr[kFrameBits], int16_t speech[kFrameSamples]) {
  // What the last frame tells of this one, unless it was concealed (its
  // parameters were not heard) or there was none.
  FramePrior prior;
  if (decoded_ && concealRun_ == 0) {
    prior.known = true;
    prior.gain = quantizeGain(cur_.gainDb[1]);
    prior.pitch = quantizePitch(cur_.lag);
    prior.voicing = cur_.voicing[1];
  }
  FrameReading r;
  readFrame(bits, llr, r, prior);
  if (r.margin < kMinMargin) r.valid = false;
  decodeReading(r, speech);
}

void Decoder::decodeReading(const FrameReading& r, int16_t speech[kFrameSamples]) {
  decoded_ = true;
  QuantFrame q;
  if (r.valid) {
    // The first half is coded against the previous second half; after a
    // concealed frame that is the repeated one, as close as we have.
    dequantize(r, cur_, q);
    good_ = q;
    badRun_ = concealRun_ = 0;
  } else if (r.damaged && badRun_ == 0) {
    ++badRun_;
    dequantize(r, cur_, q);
    for (double& g : q.gainDb) g = std::min(g, cur_.gainDb[1]);
  } else {
    // Hold the last good sound steady, at its level for one frame, then
    // fading; the sent bits are not trusted at all.
    ++badRun_;
    ++concealRun_;
    const double level = good_.gainDb[1] - kFadeDb * (concealRun_ - 1);
    for (int h = 0; h < 2; ++h) {
      q.lsf[h] = good_.lsf[1];
      q.voicing[h] = good_.voicing[1];
      q.gainDb[h] = std::max(kGainMinDb, level);
    }
    q.lag = good_.lag;
  }
  synthesize(q, speech);
}

void Decoder::synthesize(const QuantFrame& frame, int16_t speech[kFrameSamples]) {
  prev_ = cur_;
  cur_ = frame;
  double out[kFrameSamples];
  synthesizeHalf(0, out);
  synthesizeHalf(1, out + kHalfSamples);
  // 2nd-order Butterworth high-pass at 100 Hz: the de-emphasis would
  // otherwise lift the band below the encoder's own high-pass.
  constexpr double K = 0.039290107007669;  // tan(pi * 100 / 8000)
  constexpr double norm = 1.0 / (1.0 + std::numbers::sqrt2 * K + K * K);
  constexpr double b0 = norm, b1 = -2.0 * norm, b2 = norm;
  constexpr double a1 = 2.0 * (K * K - 1.0) * norm;
  constexpr double a2 = (1.0 - std::numbers::sqrt2 * K + K * K) * norm;
  for (int n = 0; n < kFrameSamples; ++n) {
    const double x = std::isfinite(out[n]) ? out[n] : 0.0;
    double y = b0 * x + b1 * hpX_[0] + b2 * hpX_[1] - a1 * hpY_[0] - a2 * hpY_[1];
    if (!std::isfinite(y)) y = 0.0;
    hpX_[1] = hpX_[0];
    hpX_[0] = x;
    hpY_[1] = hpY_[0];
    hpY_[0] = y;
    speech[n] = toSample16(softLimit(y));
  }
}

void Decoder::synthesizeHalf(int half, double* out) {
  // The half runs from one parameter point to the next: previous second
  // half -> first half, then first half -> second half.
  const Lsf& lsfA = half == 0 ? prev_.lsf[1] : cur_.lsf[0];
  const Lsf& lsfB = half == 0 ? cur_.lsf[0] : cur_.lsf[1];
  const double gA = half == 0 ? prev_.gainDb[1] : cur_.gainDb[0];
  const double gB = half == 0 ? cur_.gainDb[0] : cur_.gainDb[1];
  const int vA = half == 0 ? prev_.voicing[1] : cur_.voicing[0];
  const int vB = half == 0 ? cur_.voicing[0] : cur_.voicing[1];
  double lag0 = prev_.lag;
  const double lag2 = cur_.lag;
  // Glide only along a plausible pitch contour; jump otherwise.
  if (prev_.voicing[1] == 0 || lag2 > 1.4 * lag0 || lag0 > 1.4 * lag2) lag0 = lag2;
  const double lag1 = std::sqrt(lag0 * lag2);
  const double lagA = half == 0 ? lag0 : lag1;
  const double lagB = half == 0 ? lag1 : lag2;

  for (int s = 0; s < kHalfSamples / kSub; ++s) {
    const double alpha = (s * kSub + 0.5 * kSub) / kHalfSamples;
    Lsf lsf;
    for (int i = 0; i < kOrder; ++i) lsf[i] = (1.0 - alpha) * lsfA[i] + alpha * lsfB[i];
    stabilizeLsf(lsf, kMinLsfGap);
    Lpc a;
    lsfToLpc(lsf, a);
    std::array<double, kTaps> pm, nm;
    for (int k = 0; k < kTaps; ++k) {
      pm[k] = (1.0 - alpha) * pulseMix_[vA][k] + alpha * pulseMix_[vB][k];
      nm[k] = (1.0 - alpha) * noiseMix_[vA][k] + alpha * noiseMix_[vB][k];
    }
    const bool weak = (alpha < 0.5 ? vA : vB) == 1;
    // Power gain of 1/A(z) for white input, so the output level follows
    // the transmitted gain whatever the filter.
    double eh = 0.0;
    {
      std::array<double, kOrder> mem{};
      double de = 0.0;
      for (int n = 0; n < 160; ++n) {
        double y = n == 0 ? 1.0 : 0.0;
        for (int k = 0; k < kOrder; ++k) y -= a[k + 1] * mem[k];
        for (int k = kOrder - 1; k > 0; --k) mem[k] = mem[k - 1];
        mem[0] = y;
        de = y + kPreEmphasis * de;
        eh += de * de;
      }
    }
    const double norm = 1.0 / std::sqrt(std::max(eh, 1e-6));
    Lpc num, den;
    double gn = 1.0, gd = 1.0;
    for (int k = 0; k <= kOrder; ++k) {
      num[k] = a[k] * gn;
      den[k] = a[k] * gd;
      gn *= kPostNum;
      gd *= kPostDen;
    }
    // Tilt of the post-filter from its first autocorrelation lags.
    double mu = 0.0;
    {
      std::array<double, 24> h{};
      std::array<double, kOrder> mn{}, md{};
      for (int n = 0; n < 24; ++n) {
        const double x = n == 0 ? 1.0 : 0.0;
        double y = x;
        for (int k = 0; k < kOrder; ++k) y += num[k + 1] * mn[k] - den[k + 1] * md[k];
        for (int k = kOrder - 1; k > 0; --k) {
          mn[k] = mn[k - 1];
          md[k] = md[k - 1];
        }
        mn[0] = x;
        md[0] = y;
        h[n] = y;
      }
      double r0 = 0, r1 = 0;
      for (int n = 0; n < 24; ++n) {
        r0 += h[n] * h[n];
        if (n > 0) r1 += h[n] * h[n - 1];
      }
      mu = r0 > 0 ? std::max(0.0, kTilt * r1 / r0) : 0.0;
    }

    double post[kSub];
    double ey = 0.0, ep = 0.0;
    for (int i = 0; i < kSub; ++i) {
      const int t = s * kSub + i;
      const double beta = (t + 0.5) / kHalfSamples;
      const double amp = amplitudeOf((1.0 - beta) * gA + beta * gB);
      const double lag = (1.0 - beta) * lagA + beta * lagB;
      double pulse = 0.0;
      nextPulse_ -= 1.0;
      if (nextPulse_ <= 0.0) {
        pulse = std::sqrt(lag);
        // Weakly voiced speech is not strictly periodic.
        const double jitter = weak ? 0.12 * lag * (noise() / 1.7320508075688772) : 0.0;
        nextPulse_ += std::max(kMinLag * 0.5, lag + jitter);
      }
      histPos_ = histPos_ == 0 ? kTaps - 1 : histPos_ - 1;
      pulseHist_[histPos_] = pulse;
      noiseHist_[histPos_] = noise();
      double e = 0.0;
      for (int k = 0; k < kTaps; ++k) {
        const int j = (histPos_ + k) % kTaps;
        e += pm[k] * pulseHist_[j] + nm[k] * noiseHist_[j];
      }
      double y = e * amp * norm;
      for (int k = 0; k < kOrder; ++k) y -= a[k + 1] * synHist_[k];
      for (int k = kOrder - 1; k > 0; --k) synHist_[k] = synHist_[k - 1];
      synHist_[0] = y;
      deemphasis_ = y + kPreEmphasis * deemphasis_;
      y = deemphasis_;
      double pf = y;
      for (int k = 0; k < kOrder; ++k) pf += num[k + 1] * pfNumHist_[k] - den[k + 1] * pfDenHist_[k];
      for (int k = kOrder - 1; k > 0; --k) {
        pfNumHist_[k] = pfNumHist_[k - 1];
        pfDenHist_[k] = pfDenHist_[k - 1];
      }
      pfNumHist_[0] = y;
      pfDenHist_[0] = pf;
      const double tilted = pf - mu * tiltHist_;
      tiltHist_ = pf;
      post[i] = tilted;
      ey += y * y;
      ep += tilted * tilted;
    }
    // The post-filter reshapes, it must not change the level.
    double target = ep > 1e-9 ? std::sqrt(ey / ep) : 1.0;
    if (!std::isfinite(target)) target = 1.0;
    for (int i = 0; i < kSub; ++i) {
      pfGain_ = 0.9 * pfGain_ + 0.1 * target;
      out[s * kSub + i] = post[i] * pfGain_;
    }
    // Filter states stay finite whatever the bits: the LSFs are ordered and
    // the gains bounded, but guard the recursion against any residue.
    for (double& v : synHist_)
      if (!std::isfinite(v)) v = 0.0;
    if (!std::isfinite(deemphasis_)) deemphasis_ = 0.0;
    for (double& v : pfDenHist_)
      if (!std::isfinite(v)) v = 0.0;
  }
}

}  // namespace torva::codec
