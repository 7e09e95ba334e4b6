#include "vorn/EnhancedBurstDetector.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vorn/VornLibrary.h"

namespace torva {

namespace {

constexpr int kMode = 131;  // the mode every burst sends
// Analyses over which the floor starts as a plain mean, before it turns to
// the slow clipped one.
constexpr int kWarmUpFrames = 32;
constexpr double kFloorSmoothing = 1.0 / 64;  // per analysis: about 1.5 s
constexpr double kFloorClip = 4.0;            // a burst tone lifts the floor by at most this
// The median of energy against floor over a quarter of the band, in steady
// noise. The floor cannot follow a step of the level (noise after silence, a
// level change, a crash, a signal starting): then every position stands
// high above its floor, the floor's weight in the reference counts for
// nothing and noise scores like a burst. A quarter's median more than
// kStepRatio off moves its floor onto it at once; one between kRiseEdge and
// that, which steady noise also reaches now and then, moves it only by the
// excess. A burst's few lines do not move a median; a quarter is about two
// codewords wide, so a signal over part of the band moves it too.
constexpr double kSteadyMedian = 0.65;
constexpr double kStepRatio = 2.2;
constexpr double kRiseEdge = 1.6;
constexpr int kFallHoldFrames = 16;  // about 0.37 s
// The same position one tone before and after weighs this much each: a
// harmonic of speech that holds its frequency cancels itself.
constexpr float kNeighbourWeight = 7.5f;
// [squared sample units] about the energy of 16-bit rounding noise in one
// analysis: digital silence stays finite.
constexpr double kTinyEnergy = 1.0;
// A clean full-scale tone over digital silence is about 1e13 floors;
// the bound keeps every sum of scores finite in float.
constexpr double kMaxRelative = 1e20;
// [sample units] far beyond any 16-bit input: energies stay finite.
constexpr double kMaxSample = 1e6;
constexpr int kMaxPendingFrames = 48;  // a run longer than this (1.1 s) is reported as it stands
// Frequency refinement: +-4.5 Hz around the base bin in quarter hertz.
constexpr double kRefineStepHz = 0.25;
constexpr int kRefineSteps = 18;
// Window shifts tried before it: +-3 x 6 samples, a little over an eighth of a tone.
constexpr int kRefineShifts = 3;
constexpr int kRefineShiftSamples = 6;

// e^(-i pi n / 4): 1500 Hz at 12000/s is one eighth of a turn per sample.
constexpr double kHalfRoot = 0.70710678118654752440;
constexpr std::array<double, 8> kMixRe = {1, kHalfRoot, 0, -kHalfRoot, -1, -kHalfRoot, 0, kHalfRoot};
constexpr std::array<double, 8> kMixIm = {0, -kHalfRoot, -1, -kHalfRoot, 0, kHalfRoot, 1, kHalfRoot};

}  // namespace

EnhancedBurstDetector::EnhancedBurstDetector() {
  // Lowpass for the decimation to 3000/s: flat over +-900 Hz (the band
  // searched), at least 70 dB down from 2100 Hz, which is what could fold
  // into it. Windowed sinc with its cut-off at 1500 Hz, Blackman window.
  double sum = 0.0;
  for (int n = 0; n < kLowpassTaps; ++n) {
    const double m = n - (kLowpassTaps - 1) / 2.0;
    const double cutoff = kMixHz / kInputRate;  // [cycles per sample]
    const double sinc = m == 0.0 ? 2.0 * cutoff : std::sin(2.0 * std::numbers::pi * cutoff * m) / (std::numbers::pi * m);
    const double phase = 2.0 * std::numbers::pi * n / (kLowpassTaps - 1);
    lowpass_[n] = sinc * (0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase));
    sum += lowpass_[n];
  }
  for (double& t : lowpass_) t /= sum;

  fft_.build();
  // Counted from the lower neighbour of tone 0, which is bin 0 of the rows.
  for (int p = 0; p < kTonePositions + 2; ++p) {
    positionOffset_[p] = static_cast<int>(std::lround((p - 1) * kToneSpacingHz / kBinHz)) + kSideBins;
  }
  VornLibrary::VornEncode(kMode, codeword_);
}

EnhancedBurstDetector::Report EnhancedBurstDetector::process(std::span<const double, kInputBlockLength> block) {
  report_ = Report{};
  blockScore_ = 0.0;
  blockEvenScore_ = 0.0;
  for (const double x : block) takeSample(x);
  return report_;
}

void EnhancedBurstDetector::restart() {
  // As at the start of a stream, from silence: the filter and the windows
  // hold nothing of the audio before the break.
  mixedRe_.fill(0.0);
  mixedIm_.fill(0.0);
  basebandRe_.fill(0.0);
  basebandIm_.fill(0.0);
  firstFrame_ = frames_;
  pending_ = Pending{};
}

void EnhancedBurstDetector::takeSample(double x) {
  x = std::isfinite(x) ? std::clamp(x, -kMaxSample, kMaxSample) : 0.0;
  const int phase = static_cast<int>(inputCount_ & 7);
  mixedRe_[mixedPos_] = mixedRe_[mixedPos_ + kLowpassTaps] = x * kMixRe[phase];
  mixedIm_[mixedPos_] = mixedIm_[mixedPos_ + kLowpassTaps] = x * kMixIm[phase];
  mixedPos_ = (mixedPos_ + 1) % kLowpassTaps;
  ++inputCount_;
  if (inputCount_ % kDecimation != 0) return;

  // The window from the oldest stored sample on; the taps are symmetric,
  // so each pair of samples shares one product.
  const double* wRe = mixedRe_.data() + mixedPos_;
  const double* wIm = mixedIm_.data() + mixedPos_;
  constexpr int kMiddle = kLowpassTaps / 2;
  double re = lowpass_[kMiddle] * wRe[kMiddle];
  double im = lowpass_[kMiddle] * wIm[kMiddle];
  for (int k = 0; k < kMiddle; ++k) {
    re += lowpass_[k] * (wRe[k] + wRe[kLowpassTaps - 1 - k]);
    im += lowpass_[k] * (wIm[k] + wIm[kLowpassTaps - 1 - k]);
  }
  const int at = static_cast<int>(basebandCount_ & (kBasebandRing - 1));
  basebandRe_[at] = re;
  basebandIm_[at] = im;
  ++basebandCount_;
  if (basebandCount_ * 8 >= nextFrameEighths_) {
    nextFrameEighths_ += kHopEighths;
    analyse();
  }
}

void EnhancedBurstDetector::analyse() {
  const int64_t end = basebandCount_;
  for (int n = 0; n < kWindowLength; ++n) {
    const int at = static_cast<int>((end - kWindowLength + n) & (kBasebandRing - 1));
    fftRe_[n] = basebandRe_[at];
    fftIm_[n] = basebandIm_[at];
  }
  std::fill(fftRe_.begin() + kWindowLength, fftRe_.end(), 0.0);
  std::fill(fftIm_.begin() + kWindowLength, fftIm_.end(), 0.0);
  fft_.forward(fftRe_, fftIm_);

  const int slot = static_cast<int>(frames_ % kHistoryFrames);
  auto& relative = relative_[slot];
  for (int q = 0; q < kBins; ++q) {
    const int bin = (q - kSideBins + kFirstBin) & (kFftSize - 1);
    energy_[q] = fftRe_[bin] * fftRe_[bin] + fftIm_[bin] * fftIm_[bin];
  }
  const bool warm = frames_ >= kWarmUpFrames;
  // The plain mean of the first analyses follows the level by itself.
  if (warm) followLevelStep();
  const double smoothing = warm ? kFloorSmoothing : 1.0 / static_cast<double>(frames_ + 1);
  for (int q = 0; q < kBins; ++q) {
    const double energy = energy_[q];
    // Bounded, so that no sum or product of scores can overflow.
    relative[q] = static_cast<float>(std::min(energy / (floor_[q] + kTinyEnergy), kMaxRelative));
    const double taken = warm ? std::min(energy, kFloorClip * floor_[q]) : energy;
    floor_[q] += smoothing * (taken - floor_[q]);
  }
  auto& sums = positionSum_[slot];
  sums.fill(0.0f);
  for (int p = 0; p < kTonePositions; ++p) {
    const float* r = relative.data() + positionOffset_[p + 1];
    for (int b = 0; b < kBases; ++b) sums[b] += r[b];
  }
  frameEnd_[slot] = end;
  ++frames_;
  // A burst at the very start of the stream has no analysis before it.
  if (frames_ - firstFrame_ < kHistoryFrames - kFramesPerTone) return;

  const int newest = static_cast<int>(frames_ - 1);
  int bestBase = 0;
  const double best = score(newest, scores_);
  for (int b = 1; b < kBases; ++b) {
    if (scores_[b] > scores_[bestBase]) bestBase = b;
  }
  blockScore_ = std::max(blockScore_, best);
  // Only a score made by most tones counts: speech reaches high scores with
  // a few tones on its harmonics and the rest empty.
  const bool even = best >= kThreshold && evenness(newest, bestBase) >= kEvenThreshold;
  if (even) blockEvenScore_ = std::max(blockEvenScore_, best);

  if (even) {
    if (!pending_.active || best > pending_.score) {
      pending_.score = best;
      pending_.base = bestBase;
      for (int j = 0; j < kTones; ++j) {
        const int frame = newest - kFramesPerTone * (kTones - 1 - j);
        pending_.windowEnds[j] = frameEnd_[frame % kHistoryFrames];
      }
    }
    if (!pending_.active) pending_.age = 0;
    pending_.active = true;
    if (++pending_.age < kMaxPendingFrames) return;
  }
  if (pending_.active) {
    pending_.active = false;
    if (!report_.detected) {
      report_.detected = true;
      report_.score = pending_.score;
      report_.frequencyHz = refineFrequency(pending_);
    }
  }
}

void EnhancedBurstDetector::followLevelStep() {
  for (int q = 0; q < kBins; ++q) ratios_[q] = static_cast<float>(energy_[q] / (floor_[q] + kTinyEnergy));
  for (int r = 0; r < kLevelRegions; ++r) {
    const int first = r * kBins / kLevelRegions;
    const int last = (r + 1) * kBins / kLevelRegions;
    auto middle = ratios_.begin() + (first + last) / 2;
    std::nth_element(ratios_.begin() + first, middle, ratios_.begin() + last);
    const double level = std::min(static_cast<double>(*middle) / kSteadyMedian, kMaxRelative);
    // A fall is followed only once it has held: the pauses of speech would
    // otherwise take the floor down to the noise between every syllable.
    int& low = lowFrames_[r];
    low = level < 1.0 / kStepRatio ? low + 1 : 0;
    double move = 1.0;
    if (level > kStepRatio || low >= kFallHoldFrames) move = level;
    else if (level > kRiseEdge) move = level / kRiseEdge;
    if (move == 1.0) continue;
    low = 0;
    for (int q = first; q < last; ++q) floor_[q] = std::max(0.0, (floor_[q] + kTinyEnergy) * move - kTinyEnergy);
  }
}

EnhancedBurstDetector::ToneRows EnhancedBurstDetector::toneRows(int newest, int j) const {
  const int slot = (newest - kFramesPerTone * (kTones - 1 - j)) % kHistoryFrames;
  const int value = codeword_[j];
  const float* row = relative_[slot].data();
  // The tone before (for tone 0, the analysis a tone ahead of the burst)
  // and the tone after, unless the codeword repeats the value there; the
  // last tone's successor is still to come.
  const bool usePrevious = j == 0 ? frames_ - firstFrame_ >= kHistoryFrames : codeword_[j - 1] != value;
  const bool useNext = j + 1 < kTones && codeword_[j + 1] != value;
  ToneRows rows;
  rows.tone = row + positionOffset_[value + 1];
  rows.below = row + positionOffset_[value];
  rows.above = row + positionOffset_[value + 2];
  rows.sums = positionSum_[slot].data();
  const int offset = positionOffset_[value + 1];
  rows.previous =
      usePrevious ? relative_[(slot + kHistoryFrames - kFramesPerTone) % kHistoryFrames].data() + offset : unused_.data();
  rows.following = useNext ? relative_[(slot + kFramesPerTone) % kHistoryFrames].data() + offset : unused_.data();
  rows.previousWeight = usePrevious ? kNeighbourWeight : 0.0f;
  rows.followingWeight = useNext ? kNeighbourWeight : 0.0f;
  rows.weight = static_cast<float>(kTonePositions - 1) + kFloorWeight + rows.previousWeight + rows.followingWeight +
                2.0f * kSideWeight;
  return rows;
}

double EnhancedBurstDetector::score(int newest, std::array<float, kBases>& scores) const {
  scores.fill(0.0f);
  for (int j = 0; j < kTones; ++j) {
    const ToneRows r = toneRows(newest, j);
    for (int b = 0; b < kBases; ++b) scores[b] += r.contribution(b);
  }
  return *std::max_element(scores.begin(), scores.end());
}

double EnhancedBurstDetector::evenness(int newest, int base) const {
  std::array<float, kTones> parts{};
  for (int j = 0; j < kTones; ++j) parts[j] = toneRows(newest, j).contribution(base);
  std::sort(parts.begin(), parts.end());
  double sum = 0.0;
  for (int j = 0; j < kEvenTones; ++j) sum += parts[j];
  return sum;
}

double EnhancedBurstDetector::toneEnergy(int64_t windowEnd, double frequencyHz) const {
  const double step = -2.0 * std::numbers::pi * frequencyHz / kRate;
  const double stepRe = std::cos(step);
  const double stepIm = std::sin(step);
  double wRe = 1.0, wIm = 0.0;
  double sumRe = 0.0, sumIm = 0.0;
  for (int n = 0; n < kWindowLength; ++n) {
    const int at = static_cast<int>((windowEnd - kWindowLength + n) & (kBasebandRing - 1));
    const double xRe = basebandRe_[at];
    const double xIm = basebandIm_[at];
    sumRe += xRe * wRe - xIm * wIm;
    sumIm += xRe * wIm + xIm * wRe;
    const double r = wRe * stepRe - wIm * stepIm;
    wIm = wRe * stepIm + wIm * stepRe;
    wRe = r;
  }
  return sumRe * sumRe + sumIm * sumIm;
}

double EnhancedBurstDetector::refineFrequency(const Pending& p) const {
  const double coarse = (p.base + kFirstBin) * kBinHz;  // [Hz] baseband
  // First the windows onto the tones: the analyses lie up to an eighth of a
  // tone off, and a window reaching into a neighbouring tone pulls the
  // estimate towards it. The shift that holds the most energy wins; none
  // reaches past the newest sample.
  int bestShift = 0;
  double bestShiftEnergy = -1.0;
  for (int shift = -kRefineShifts; shift <= kRefineShifts; ++shift) {
    const int64_t samples = shift * kRefineShiftSamples;
    if (p.windowEnds[kTones - 1] + samples > basebandCount_) break;
    double e = 0.0;
    for (int j = 0; j < kTones; ++j) e += toneEnergy(p.windowEnds[j] + samples, coarse + codeword_[j] * kToneSpacingHz);
    if (e > bestShiftEnergy) {
      bestShiftEnergy = e;
      bestShift = shift;
    }
  }
  const int64_t shiftSamples = bestShift * kRefineShiftSamples;
  // Then the tone energies summed along the codeword at fractional base
  // frequencies around the base bin; the peak of a parabola through the
  // best step and its neighbours.
  std::array<double, 2 * kRefineSteps + 1> energy{};
  int best = 0;
  for (int g = 0; g <= 2 * kRefineSteps; ++g) {
    const double f = coarse + (g - kRefineSteps) * kRefineStepHz;
    for (int j = 0; j < kTones; ++j) {
      energy[g] += toneEnergy(p.windowEnds[j] + shiftSamples, f + codeword_[j] * kToneSpacingHz);
    }
    if (energy[g] > energy[best]) best = g;
  }
  double shift = 0.0;
  if (best > 0 && best < 2 * kRefineSteps) {
    const double curvature = energy[best - 1] - 2.0 * energy[best] + energy[best + 1];
    if (curvature < 0.0) shift = 0.5 * (energy[best - 1] - energy[best + 1]) / curvature;
  }
  return kMixHz + coarse + (best - kRefineSteps + shift) * kRefineStepHz;
}

}  // namespace torva
