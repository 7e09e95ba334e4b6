#include "dsp/VoiceSquelch.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torva {

namespace {

// cos 4a of a product's angle a, from the product alone: 1 on a quarter
// turn, -1 half-way between two. 0 for a product of nothing.
double quarterTurnFit(const Complex& z) {
  const double m2 = z.re * z.re + z.im * z.im;
  if (m2 <= 0.0) return 0.0;
  const double re2 = z.re * z.re - z.im * z.im;
  const double im2 = 2 * z.re * z.im;
  return (re2 * re2 - im2 * im2) / (m2 * m2);
}

// cos 2a: 1 for a step of 0 or a half turn, -1 for a quarter turn.
double halfTurnFit(const Complex& z) {
  const double m2 = z.re * z.re + z.im * z.im;
  return m2 > 0.0 ? (z.re * z.re - z.im * z.im) / m2 : 0.0;
}

// Noise: cos 4a of an angle anywhere has mean 0 and variance 1/2, so a
// sum of n of them spreads by sqrt(n / 2). At the default threshold the
// squelch asks for 6.5 spreads, which noise does not reach in hours; the
// top of the slider 2, which it reaches now and then.
constexpr double kLeastScore = 2.0;
constexpr double kScorePerStep = 0.5625;  // per threshold step below the top
constexpr int32_t kTopThreshold = 15;
// A frame's own two symbols: 28 fits, 3.5 spreads above noise for the
// hang; while the squelch is open, 2 spreads, which a weak signal's frames
// pass and the noise just after an over mostly does not.
constexpr double kFrameScore = 3.5;
constexpr double kOpenFrameScore = 2.0;
// The pilot over the window: a true lock reads near 1 (its steps of 0 and
// a half turn), a lock a quarter turn off near -1, noise or a pilot in a
// fade near 0.
constexpr double kLeastPilot = -0.5;
// SNR figure: from the median of the last kShares symbols' noise shares,
// so that the symbols sampled while the receiver finds a new over, whose
// steps fit nothing, do not hold the figure down for long.
constexpr double kSnrScale = 0.25;
constexpr double kOwnNoise = 6.9e-4;

}  // namespace

void VoiceSquelch::symbol(const std::array<Complex, kDataCarriers>& decided, const Complex& pilot, double power,
                          double noise) {
  newest_ = (newest_ + 1) % kWindow;
  const auto at = static_cast<std::size_t>(newest_);
  double fit = 0.0;
  int count = 0;
  for (const Complex& z : decided) {
    if (z.re == 0.0 && z.im == 0.0) continue;
    fit += quarterTurnFit(z);
    ++count;
  }
  fits_[at] = fit;
  counts_[at] = count;
  pilots_[at] = halfTurnFit(pilot);
  symbols_ = std::min(symbols_ + 1, kWindow);
  judgeWindow();
  if (count > 0 && power > 0.0) {
    nextShare_ = (nextShare_ + 1) % kShares;
    shares_[static_cast<std::size_t>(nextShare_)] = noise / power;
    shareCount_ = std::min(shareCount_ + 1, kShares);
  }
}

void VoiceSquelch::judgeWindow() {
  double fit = 0.0, pilot = 0.0;
  int count = 0;
  for (int i = 0; i < symbols_; ++i) {
    const auto at = static_cast<std::size_t>((newest_ - i + kWindow) % kWindow);
    fit += fits_[at];
    pilot += pilots_[at];
    count += counts_[at];
  }
  fitScore_ = count > 0 ? fit / std::sqrt(0.5 * count) : 0.0;
  pilotAgreement_ = pilot / symbols_;
}

void VoiceSquelch::frameCompleted() {
  const auto last = static_cast<std::size_t>(newest_);
  const auto before = static_cast<std::size_t>((newest_ + kWindow - 1) % kWindow);
  const int frameCount = counts_[last] + counts_[before];
  const double frameScore = frameCount > 0 ? (fits_[last] + fits_[before]) / std::sqrt(0.5 * frameCount) : 0.0;
  frameIsSignal_ = frameScore >= kFrameScore && pilotAgreement_ >= kLeastPilot;
  frameMayBeSignal_ = frameScore >= kOpenFrameScore;
}

void VoiceSquelch::reset() { *this = VoiceSquelch(); }

double VoiceSquelch::requiredScore(int32_t threshold) {
  if (threshold <= 0) return std::numeric_limits<double>::infinity();
  return kLeastScore + kScorePerStep * (kTopThreshold - std::min(threshold, kTopThreshold));
}

bool VoiceSquelch::open(int32_t threshold) const {
  return fitScore_ >= requiredScore(threshold) && pilotAgreement_ >= kLeastPilot;
}

double VoiceSquelch::snrDb() const {
  if (shareCount_ == 0) return kNoSignalDb;
  std::array<double, kShares> sorted = shares_;
  const auto half = static_cast<std::ptrdiff_t>(shareCount_ / 2);
  std::nth_element(sorted.begin(), sorted.begin() + half, sorted.begin() + shareCount_);
  const double share = sorted[static_cast<std::size_t>(half)];
  if (share >= 1.0) return kNoSignalDb;
  if (share <= kOwnNoise) return kMostDb;
  return std::clamp(10 * std::log10((1 - share) / (share - kOwnNoise) * kSnrScale), kNoSignalDb, kMostDb);
}

}  // namespace torva
