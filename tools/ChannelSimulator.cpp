#include "tools/ChannelSimulator.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace torva {

namespace {

// Watterson parameters of the ITU-R F.1487 / CCIR 520 mid-latitude channels.
struct WattersonPath {
  double delaySeconds;  // of the second path
  double spreadHz;      // frequency spread: two standard deviations of the Doppler spectrum
};

WattersonPath wattersonPath(ChannelModel model) {
  switch (model) {
    case ChannelModel::Good: return {0.5e-3, 0.1};
    case ChannelModel::Moderate: return {1.0e-3, 0.5};
    case ChannelModel::Poor: return {2.0e-3, 1.0};
    case ChannelModel::Flutter: return {0.5e-3, 10.0};
    case ChannelModel::Awgn: break;
  }
  return {0.0, 0.0};
}

// The analytic signal has to be right from this frequency up, so that a
// 300 Hz tone's mirror image after a shift is well below 40 dB.
constexpr double kHilbertEdgeHz = 300.0;
// Kaiser design target: error at the edge about 10^(-66/20) (image near -72 dB).
constexpr double kHilbertAttenuationDb = 66.0;

// Low tap rate as a multiple of the spread: the Gaussian Doppler spectrum
// (standard deviation spread/2) is then negligible long before the low-rate
// Nyquist frequency, and cubic interpolation of such an oversampled process
// is accurate.
constexpr double kTapRatePerSpread = 50.0;
// Gaussian filter cut at this many standard deviations (tail exp(-10)).
constexpr double kGaussianSpan = 4.5;

double besselI0(double x) {
  // Power series; converges quickly for the window's arguments (< 10).
  double sum = 1.0, term = 1.0;
  const double q = x * x / 4.0;
  for (int k = 1; k < 100 && term > 1e-17 * sum; ++k) {
    term *= q / (double(k) * double(k));
    sum += term;
  }
  return sum;
}

uint64_t splitMix64(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// Independent generator streams from one user seed.
constexpr uint64_t kNoiseStream = 1;
constexpr uint64_t kFadingStream = 2;

uint64_t streamSeed(uint64_t seed, uint64_t stream) { return splitMix64(splitMix64(seed) ^ stream); }

[[noreturn]] void reject(const std::string& what) {
  throw std::invalid_argument("channel simulator: " + what);
}

}  // namespace

std::optional<ChannelModel> parseChannelModel(std::string_view name) {
  if (name == "awgn") return ChannelModel::Awgn;
  if (name == "good") return ChannelModel::Good;
  if (name == "moderate") return ChannelModel::Moderate;
  if (name == "poor") return ChannelModel::Poor;
  if (name == "flutter") return ChannelModel::Flutter;
  return std::nullopt;
}

double addSquares(double sum, const double* x, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) sum += x[i] * x[i];
  return sum;
}

double meanPower(const double* x, std::size_t n) {
  if (n == 0) return 0.0;
  return addSquares(0.0, x, n) / double(n);
}

ChannelSimulator::GaussianSource::GaussianSource(uint64_t seed) : engine_(seed) {}

double ChannelSimulator::GaussianSource::next() {
  if (hasSpare_) {
    hasSpare_ = false;
    return spare_;
  }
  // 53-bit uniforms strictly inside (0, 1), so the logarithm is finite.
  constexpr double kScale = 1.0 / 9007199254740992.0;  // 2^-53
  const double u1 = (double(engine_() >> 11) + 0.5) * kScale;
  const double u2 = (double(engine_() >> 11) + 0.5) * kScale;
  const double radius = std::sqrt(-2.0 * std::log(u1));
  const double angle = 2.0 * std::numbers::pi * u2;
  spare_ = radius * std::sin(angle);
  hasSpare_ = true;
  return radius * std::cos(angle);
}

ChannelSimulator::ChannelSimulator(const ChannelSettings& settings, double signalPower,
                                   double sampleRate)
    : fading_(settings.model != ChannelModel::Awgn),
      analytic_(fading_ || settings.offsetHz != 0.0 || settings.driftHzPerSecond != 0.0),
      hilbertHalf_(0),
      fadingSource_(streamSeed(settings.seed, kFadingStream)),
      shifting_(settings.offsetHz != 0.0 || settings.driftHzPerSecond != 0.0),
      cyclesPerSample_(0.0),
      driftPerSample_(0.0),
      noiseSigma_(0.0),
      noiseSource_(streamSeed(settings.seed, kNoiseStream)) {
  if (!std::isfinite(sampleRate) || sampleRate < 2000.0) {
    reject("the sample rate must be at least 2000/s");
  }
  if (!std::isfinite(signalPower) || signalPower < 0.0) {
    reject("signal power must be finite and not negative");
  }
  if (!std::isfinite(settings.offsetHz) || std::abs(settings.offsetHz) >= sampleRate / 2.0) {
    reject("frequency offset must be below half the sample rate");
  }
  if (settings.snrDb && !std::isfinite(*settings.snrDb)) reject("SNR must be finite");
  if (!std::isfinite(settings.driftHzPerSecond)) reject("frequency drift must be finite");

  // Hilbert transformer: Kaiser-windowed ideal response 2/(pi k) at odd k.
  // Its transition is the band -edge..+edge around 0 Hz.
  const double transition = 2.0 * std::numbers::pi * (2.0 * kHilbertEdgeHz / sampleRate);
  const double length = (kHilbertAttenuationDb - 8.0) / (2.285 * transition);
  hilbertHalf_ = std::size_t(std::ceil(length / 2.0));
  const double beta = 0.1102 * (kHilbertAttenuationDb - 8.7);
  const double i0Beta = besselI0(beta);
  for (std::size_t k = 1; k <= hilbertHalf_; k += 2) {
    const double r = double(k) / double(hilbertHalf_);
    const double window = besselI0(beta * std::sqrt(1.0 - r * r)) / i0Beta;
    hilbertOdd_.push_back(2.0 / (std::numbers::pi * double(k)) * window);
  }
  input_.assign(2 * (2 * hilbertHalf_ + 1), 0.0);

  if (fading_) {
    const WattersonPath path = wattersonPath(settings.model);
    pathDelay_ = std::max<std::size_t>(1, std::size_t(std::llround(path.delaySeconds * sampleRate)));
    pathLine_.assign(pathDelay_ + 1, {0.0, 0.0});

    interpolation_ = std::max<std::size_t>(
        1, std::size_t(std::llround(sampleRate / (kTapRatePerSpread * path.spreadHz))));
    const double tapRate = sampleRate / double(interpolation_);
    // |H(f)|^2 must be the Doppler spectrum exp(-f^2 / (2 sigma^2)), sigma =
    // spread / 2; the impulse response is then a Gaussian of standard
    // deviation 1 / (2 sqrt(2) pi sigma) seconds.
    const double sigmaHz = path.spreadHz / 2.0;
    const double sigmaTaps = tapRate / (2.0 * std::numbers::sqrt2 * std::numbers::pi * sigmaHz);
    const auto half = std::size_t(std::ceil(kGaussianSpan * sigmaTaps));
    double energy = 0.0;
    for (std::size_t i = 0; i <= 2 * half; ++i) {
      const double t = (double(i) - double(half)) / sigmaTaps;
      dopplerFilter_.push_back(std::exp(-0.5 * t * t));
      energy += dopplerFilter_.back() * dopplerFilter_.back();
    }
    // Unit-power complex white noise in, mean tap power 0.5 out.
    const double scale = std::sqrt(0.5 / energy);
    for (double& h : dopplerFilter_) h *= scale;

    // Start with full filter histories, so the fading is stationary from the
    // first sample instead of growing out of silence.
    for (FadingTap& tap : taps_) {
      const std::size_t n = dopplerFilter_.size();
      tap.history.assign(2 * n, {0.0, 0.0});
      for (std::size_t i = 0; i < n; ++i) {
        const std::complex<double> w = complexWhite();
        tap.history[i] = w;
        tap.history[i + n] = w;
      }
      for (int i = 0; i < 4; ++i) advanceTap(tap);
    }
  }

  cyclesPerSample_ = settings.offsetHz / sampleRate;
  driftPerSample_ = settings.driftHzPerSecond / (sampleRate * sampleRate);
  if (settings.snrDb) {
    const double noisePower =
        signalPower / std::pow(10.0, *settings.snrDb / 10.0) * (sampleRate / 2.0) / 3000.0;
    noiseSigma_ = std::sqrt(noisePower);
  }
}

std::complex<double> ChannelSimulator::complexWhite() {
  // Two statements: the order of evaluation of constructor arguments is
  // unspecified, and the draw order must not depend on the compiler.
  const double re = fadingSource_.next() * (std::numbers::sqrt2 / 2.0);
  const double im = fadingSource_.next() * (std::numbers::sqrt2 / 2.0);
  return {re, im};
}

std::complex<double> ChannelSimulator::nextLowRateTap(FadingTap& tap) {
  const std::size_t n = dopplerFilter_.size();
  const std::complex<double> w = complexWhite();
  tap.history[tap.pos] = w;
  tap.history[tap.pos + n] = w;
  tap.pos = (tap.pos + 1) % n;
  const std::complex<double>* window = tap.history.data() + tap.pos;
  double re = 0.0, im = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    re += dopplerFilter_[i] * window[i].real();
    im += dopplerFilter_[i] * window[i].imag();
  }
  return {re, im};
}

void ChannelSimulator::advanceTap(FadingTap& tap) {
  auto& p = tap.points;
  p[0] = p[1];
  p[1] = p[2];
  p[2] = p[3];
  p[3] = nextLowRateTap(tap);
  // Catmull-Rom between p[1] and p[2]: continuous slope, passes through the taps.
  tap.cubic[0] = 0.5 * (-p[0] + 3.0 * p[1] - 3.0 * p[2] + p[3]);
  tap.cubic[1] = 0.5 * (2.0 * p[0] - 5.0 * p[1] + 4.0 * p[2] - p[3]);
  tap.cubic[2] = 0.5 * (p[2] - p[0]);
  tap.cubic[3] = p[1];
}

void ChannelSimulator::process(const double* in, double* out, std::size_t n) {
  const std::size_t span = 2 * hilbertHalf_ + 1;
  const std::size_t odd = hilbertOdd_.size();
  const double invInterpolation = 1.0 / double(interpolation_);
  for (std::size_t i = 0; i < n; ++i) {
    // Read before writing: in and out may be the same buffer.
    const double x = in[i];
    input_[inputPos_] = x;
    input_[inputPos_ + span] = x;
    inputPos_ = inputPos_ + 1 == span ? 0 : inputPos_ + 1;
    const double* window = input_.data() + inputPos_;  // oldest first; centre at hilbertHalf_
    const double* centre = window + hilbertHalf_;

    double re = *centre;
    double im = 0.0;
    if (analytic_) {
      // Four partial sums: a single one is a chain of dependent additions
      // and several times slower. The order is fixed, so results stay
      // reproducible.
      const double* taps = hilbertOdd_.data();
      const double* before = centre - 1;  // offsets -1, -3, ...
      const double* after = centre + 1;   // offsets +1, +3, ...
      double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
      std::size_t j = 0;
      for (; j + 4 <= odd; j += 4) {
        s0 += taps[j] * (before[-2 * std::ptrdiff_t(j)] - after[2 * j]);
        s1 += taps[j + 1] * (before[-2 * std::ptrdiff_t(j + 1)] - after[2 * j + 2]);
        s2 += taps[j + 2] * (before[-2 * std::ptrdiff_t(j + 2)] - after[2 * j + 4]);
        s3 += taps[j + 3] * (before[-2 * std::ptrdiff_t(j + 3)] - after[2 * j + 6]);
      }
      for (; j < odd; ++j) s0 += taps[j] * (before[-2 * std::ptrdiff_t(j)] - after[2 * j]);
      im = (s0 + s1) + (s2 + s3);
    }

    if (fading_) {
      pathLine_[pathPos_] = {re, im};
      pathPos_ = pathPos_ + 1 == pathLine_.size() ? 0 : pathPos_ + 1;
      const std::complex<double> late = pathLine_[pathPos_];  // written pathDelay_ samples ago
      const double mu = double(phaseStep_) * invInterpolation;
      const auto gain = [mu](const FadingTap& tap) {
        const auto& c = tap.cubic;
        return ((c[0] * mu + c[1]) * mu + c[2]) * mu + c[3];
      };
      const std::complex<double> g1 = gain(taps_[0]);
      const std::complex<double> g2 = gain(taps_[1]);
      const double fadedRe = g1.real() * re - g1.imag() * im + g2.real() * late.real() -
                             g2.imag() * late.imag();
      const double fadedIm = g1.real() * im + g1.imag() * re + g2.real() * late.imag() +
                             g2.imag() * late.real();
      re = fadedRe;
      im = fadedIm;
      if (++phaseStep_ == interpolation_) {
        phaseStep_ = 0;
        advanceTap(taps_[0]);
        advanceTap(taps_[1]);
      }
    }

    double y = re;
    if (shifting_) {
      const double angle = 2.0 * std::numbers::pi * phase_;
      y = re * std::cos(angle) - im * std::sin(angle);
      phase_ += cyclesPerSample_;
      phase_ -= std::floor(phase_);
      cyclesPerSample_ += driftPerSample_;
    }
    if (noiseSigma_ > 0.0) y += noiseSigma_ * noiseSource_.next();
    out[i] = y;
  }
}

}  // namespace torva
