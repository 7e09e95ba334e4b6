#include "dsp/FrequencySearch.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torva {

namespace {

// Each spectrum's power joins the average with this weight of the past:
// about four spectra (0.6 s) make a pilot stand out at 3 dB, and the
// average forgets a signal that has gone as fast.
constexpr double kMemory = 0.6;
// A pilot's frequency itself and 25 Hz from it carry no line: what they
// hold is the continuum under the lines (noise, another signal's data
// carriers). Lines that do not stand well above it are a data carrier,
// noise, speech or another mode, not a pilot; those that do count by how
// far.
constexpr double kLineRise = 2.0;
// The median is taken over the bins a pilot's lines may fall in and a
// little beyond.
constexpr int kFloorBins = 100;

void designLowpass(double* taps, int length, double cutoffHz, double rate, bool blackman) {
  const double fc = cutoffHz / rate;
  const double middle = (length - 1) / 2.0;
  double sum = 0.0;
  for (int n = 0; n < length; ++n) {
    const double t = n - middle;
    const double sinc = t == 0.0 ? 2 * fc : std::sin(2 * std::numbers::pi * fc * t) / (std::numbers::pi * t);
    const double a = 2 * std::numbers::pi * n / (length - 1);
    const double w = blackman ? 0.42 - 0.5 * std::cos(a) + 0.08 * std::cos(2 * a) : 0.54 - 0.46 * std::cos(a);
    taps[n] = sinc * w;
    sum += taps[n];
  }
  for (int n = 0; n < length; ++n) taps[n] /= sum;
}

}  // namespace

FrequencySearch::FrequencySearch() {
  fft_.build();
  // The first stage only keeps what would fold into the second's band; the
  // second keeps the window and its lines flat and the rest out.
  designLowpass(tapsA_.data(), kStageALength, 700.0, kInputRate, false);
  designLowpass(tapsB_.data(), kStageBLength, 410.0, kInputRate / kStageADecimation, true);
  for (int n = 0; n < kFftSize; ++n) window_[n] = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFftSize);
  setCentre(1500.0);
}

void FrequencySearch::setCentre(double frequencyHz) {
  centre_ = frequencyHz;
  const double w = -2 * std::numbers::pi * frequencyHz / kInputRate;
  rotation_ = {std::cos(w), std::sin(w)};
  phasor_ = {1.0, 0.0};
  power_.fill(0.0);
  filled_ = 0;
  sinceHop_ = 0;
  spectra_ = 0;
  floor_ = 0.0;
}

bool FrequencySearch::process(const double* x, int n) {
  bool scored = false;
  for (int i = 0; i < n; ++i) {
    const Complex mixed{x[i] * phasor_.re, x[i] * phasor_.im};
    phasor_ = {phasor_.re * rotation_.re - phasor_.im * rotation_.im,
               phasor_.re * rotation_.im + phasor_.im * rotation_.re};
    ringA_[posA_] = ringA_[posA_ + kStageALength] = mixed;
    posA_ = posA_ + 1 == kStageALength ? 0 : posA_ + 1;
    if (++phaseA_ < kStageADecimation) continue;
    phaseA_ = 0;
    Complex a;
    for (int j = 0; j < kStageALength; ++j) a += tapsA_[j] * ringA_[posA_ + j];
    ringB_[posB_] = ringB_[posB_ + kStageBLength] = a;
    posB_ = posB_ + 1 == kStageBLength ? 0 : posB_ + 1;
    if (++phaseB_ < kStageBDecimation) continue;
    phaseB_ = 0;
    Complex b;
    for (int j = 0; j < kStageBLength; ++j) b += tapsB_[j] * ringB_[posB_ + j];
    push800(b);
    if (sinceHop_ == 0 && filled_ >= kFftSize) {
      analyse();
      scored = true;
    }
  }
  // The phasor's size drifts by rounding; put it back once a block.
  const double size = std::sqrt(phasor_.re * phasor_.re + phasor_.im * phasor_.im);
  phasor_ = {phasor_.re / size, phasor_.im / size};
  return scored;
}

void FrequencySearch::push800(const Complex& v) {
  ring800_[pos800_] = v;
  pos800_ = (pos800_ + 1) % kFftSize;
  if (filled_ < kFftSize) ++filled_;
  sinceHop_ = (sinceHop_ + 1) % kHop;
}

void FrequencySearch::analyse() {
  for (int n = 0; n < kFftSize; ++n) {
    const Complex& v = ring800_[(pos800_ + n) % kFftSize];  // oldest first
    re_[n] = window_[n] * v.re;
    im_[n] = window_[n] * v.im;
  }
  fft_.forward(re_, im_);
  const double past = spectra_ == 0 ? 0.0 : kMemory;
  for (int k = 0; k < kFftSize; ++k) {
    const double p = re_[k] * re_[k] + im_[k] * im_[k];
    double& average = power_[(k + kFftSize / 2) % kFftSize];
    average = past * average + (1 - past) * p;
  }
  ++spectra_;
  findFloor();
}

void FrequencySearch::findFloor() {
  std::array<double, 2 * kFloorBins + 1> bins{};
  std::copy_n(power_.begin() + kFftSize / 2 - kFloorBins, bins.size(), bins.begin());
  auto middle = bins.begin() + kFloorBins;
  std::nth_element(bins.begin(), middle, bins.end());
  floor_ = *middle;
}

double FrequencySearch::score(int bin) const {
  const double lower = power_[bin - kLineBins];
  const double upper = power_[bin + kLineBins];
  const double lines = std::min(lower, upper);
  const double continuum = (power_[bin] + power_[bin - 2 * kLineBins] + power_[bin + 2 * kLineBins]) / 3;
  if (floor_ <= 0.0 || lines < kLineRise * continuum) return 0.0;
  return (lines - continuum) / floor_;
}

double FrequencySearch::peakOffset(int bin) const {
  int top = bin;
  if (power_[bin - 1] > power_[top]) top = bin - 1;
  if (power_[bin + 1] > power_[top]) top = bin + 1;
  const double a = std::log(power_[top - 1] + 1e-300);
  const double b = std::log(power_[top] + 1e-300);
  const double c = std::log(power_[top + 1] + 1e-300);
  const double curvature = a - 2 * b + c;
  const double delta = curvature < 0 ? std::clamp(0.5 * (a - c) / curvature, -0.5, 0.5) : 0.0;
  return top - bin + delta;
}

FrequencySearch::Pilot FrequencySearch::best(double frequencyHz, double within) const {
  Pilot found;
  if (spectra_ == 0) return found;
  const double lowHz = std::max(frequencyHz - within, centre_ - kSpanHz);
  const double highHz = std::min(frequencyHz + within, centre_ + kSpanHz);
  const int first = static_cast<int>(std::ceil((lowHz - centre_) / kBinHz)) + kFftSize / 2;
  const int last = static_cast<int>(std::floor((highHz - centre_) / kBinHz)) + kFftSize / 2;
  int bestBin = -1;
  for (int c = first; c <= last; ++c) {
    const double s = score(c);
    if (s > found.score) {
      found.score = s;
      bestBin = c;
    }
  }
  if (bestBin < 0) return found;
  const double offset = 0.5 * (peakOffset(bestBin - kLineBins) + peakOffset(bestBin + kLineBins));
  found.frequencyHz = centre_ + (bestBin - kFftSize / 2 + offset) * kBinHz;
  return found;
}

}  // namespace torva
