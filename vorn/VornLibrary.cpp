#include "vorn/VornLibrary.h"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "base/Saturate.h"

namespace torva {

namespace {

// The burst and its detector share these rounded constants with every other
// station's implementation; full-precision pi would move tones and bins.
constexpr double kTwoPi = 6.28318531;
constexpr double kPi = 3.14159265;
constexpr double kMagnitudeScale = 0.0008976660682226212;  // 1 / 1114
constexpr double kRadiansPerHz = 0.00013089969395833334;   // 6.28318531 / 48000
constexpr double kToneAmplitude = 20000.0;                 // [sample units]
constexpr int kHopLong = 279;                              // [samples at 6 kHz]
constexpr int kHopShort = 278;                             // 279 + 278 = one tone of 557 samples
constexpr int kNoCandidate = 99;
// The fast analysis against the direct one: the tables' turn of 6.28318531
// differs from 2 pi by 2.8e-9, moving each term by at most that many radians,
// and the FFTs' rounding is far smaller; 1e-8 of the largest possible
// magnitude bounds the difference three times over.
constexpr double kFastDoubt = 1e-8;
// Beyond this scale [sample units] magnitudes may near the int32 range,
// where the saturating conversion decides: the direct form handles it.
constexpr double kFastScaleLimit = 1e8;

// alpha^1..alpha^12, the roots of the generator polynomial, in the order the
// encoder multiplies by (x + root).
constexpr std::array<uint8_t, 12> kGeneratorRoots = {2, 4, 8, 9, 11, 15, 7, 14, 5, 10, 13, 3};

// Field product by shift-and-add, reducing by x^4 + x^3 + 1.
constexpr uint8_t gfProduct(int a, int b) {
  int product = 0;
  for (int bit = 0; bit < 4; ++bit) {
    if (b & (1 << bit)) product ^= a << bit;
  }
  for (int bit = 6; bit >= 4; --bit) {
    if (product & (1 << bit)) product ^= 0x19 << (bit - 4);
  }
  return static_cast<uint8_t>(product);
}

constexpr std::array<std::array<uint8_t, 16>, 16> buildGfProduct() {
  std::array<std::array<uint8_t, 16>, 16> table{};
  for (int a = 0; a < 16; ++a) {
    for (int b = 0; b < 16; ++b) table[a][b] = gfProduct(a, b);
  }
  return table;
}

}  // namespace

constinit const VornLibrary::GfTable VornLibrary::kGfProduct = buildGfProduct();

void VornLibrary::VornEncode(int32_t mode, std::span<uint8_t, kCodewordLength> codeword) {
  std::fill(codeword.begin(), codeword.end(), uint8_t{0});
  // A mode above 4095 does not fit three symbols; keeping the low four bits
  // of the top one keeps every product-table lookup inside the table.
  codeword[0] = static_cast<uint8_t>((mode >> 8) & 15);
  codeword[1] = static_cast<uint8_t>((mode >> 4) & 15);
  codeword[2] = static_cast<uint8_t>(mode & 15);
  // Multiply by (x + r) for each root in place; a three-symbol message times
  // a degree-12 generator never carries past x^14.
  for (const uint8_t r : kGeneratorRoots) {
    for (int n = kCodewordLength - 1; n >= 1; --n) {
      codeword[n] = static_cast<uint8_t>(codeword[n - 1] ^ kGfProduct[codeword[n]][r]);
    }
    codeword[0] = kGfProduct[codeword[0]][r];
  }
}

int32_t VornLibrary::vornInit(int32_t start, int32_t end) {
  // Limits outside the 334 bins would have the search read beyond the
  // magnitudes, and its end - 30 overflow near the int32 range; clamped to
  // the bins they search exactly the candidates the raw limits name.
  searchStart_ = std::clamp(start, 0, kBinCount);
  searchEnd_ = std::clamp(end, 0, kBinCount);
  VornEncode(modeNumber_ & 255, detectCodeword_);
  return 1;
}

int32_t VornLibrary::initVorn() {
  for (int i = 0; i < kAnalysisLength; ++i) {
    const double a = static_cast<double>(i) * kTwoPi / kAnalysisLength;
    burstWindow_[i] = (1.0 - std::cos(a)) / 2.0;
    burstSine_[i] = std::sin(a);
    burstCosine_[i] = std::cos(a);
  }
  buildChirpTables();
  return vornInit(0, kBinCount);
}

void VornLibrary::buildChirpTables() {
  // Angles pi m / 1114 with m = n^2 reduced exactly modulo 2228, so that the
  // chirps stay accurate for every n.
  auto chirpAngle = [](long n) {
    const long m = (n * n) % (2L * kAnalysisLength);
    return std::numbers::pi * static_cast<double>(m) / kAnalysisLength;
  };
  fft_.build();
  for (int n = 0; n < kAnalysisLength; ++n) {
    chirpRe_[n] = std::cos(chirpAngle(n));
    chirpIm_[n] = -std::sin(chirpAngle(n));
  }
  // Kernel b[l] = e^(+i pi (111 + l)^2 / 1114) for l = -1113 .. 333, laid out
  // circularly: the convolution's 334 outputs then never wrap into each other.
  kernelRe_.fill(0.0);
  kernelIm_.fill(0.0);
  for (int l = -(kAnalysisLength - 1); l < kBinCount; ++l) {
    const int at = l >= 0 ? l : ChirpFft::kSize + l;
    kernelRe_[at] = std::cos(chirpAngle(kFirstBin + l));
    kernelIm_[at] = std::sin(chirpAngle(kFirstBin + l));
  }
  fft_.forward(kernelRe_, kernelIm_);
  chirpReady_ = true;
}

int32_t VornLibrary::vornCheck(std::span<const double, kCheckBlockLength> samples) {
  for (const double sample : samples) {
    detectBuffer_[detectFill_] = sample;
    ++detectFill_;
    if (detectFill_ < kAnalysisLength) continue;

    computeMagnitudes();
    std::copy(detectBuffer_.begin() + hopLength_, detectBuffer_.end(), detectBuffer_.begin());
    detectFill_ = kAnalysisLength - hopLength_;
    // Alternating hops average half a tone, so every tone gets one analysis
    // centred on it.
    hopLength_ = hopLength_ == kHopLong ? kHopShort : kHopLong;

    int32_t mode = 0;
    int32_t bin = 0;
    int32_t mismatches = 0;
    if (vornSearchAmp(binMagnitudes_, mode, bin, mismatches) == 1) {
      detectedBin_ = bin + kFirstBin;
      return 1;
    }
  }
  return 0;
}

void VornLibrary::computeMagnitudes() {
  double sumAbs = 0.0;
  for (int i = 0; i < kAnalysisLength; ++i) {
    windowed_[i] = detectBuffer_[i] * burstWindow_[i];
    sumAbs += std::abs(windowed_[i]);
  }
  // Every bin is within (turn error + rounding) x scale of its direct value;
  // the scale bounds any magnitude. A NaN, an infinity or a window loud
  // enough to put magnitudes near the integer range goes the direct way.
  const double scale = sumAbs * kMagnitudeScale;
  if (!chirpReady_ || !std::isfinite(scale) || scale > kFastScaleLimit) {
    for (int b = 0; b < kBinCount; ++b) binMagnitudes_[b] = directMagnitude(b);
    return;
  }

  for (int n = 0; n < kAnalysisLength; ++n) {
    workRe_[n] = windowed_[n] * chirpRe_[n];
    workIm_[n] = windowed_[n] * chirpIm_[n];
  }
  std::fill(workRe_.begin() + kAnalysisLength, workRe_.end(), 0.0);
  std::fill(workIm_.begin() + kAnalysisLength, workIm_.end(), 0.0);
  fft_.forward(workRe_, workIm_);
  for (int j = 0; j < ChirpFft::kSize; ++j) {
    const double re = workRe_[j] * kernelRe_[j] - workIm_[j] * kernelIm_[j];
    const double im = workRe_[j] * kernelIm_[j] + workIm_[j] * kernelRe_[j];
    workRe_[j] = re;
    workIm_[j] = im;
  }
  fft_.inverse(workRe_, workIm_);

  // The output chirp has unit size, so the magnitude is the convolution's.
  // Where the interval of doubt around a value holds an integer, truncation
  // could go either way: that bin is taken from the definition, so the
  // integers are exactly the direct form's.
  const double doubt = kFastDoubt * scale + 1e-12;
  constexpr double kOutScale = kMagnitudeScale / ChirpFft::kSize;
  for (int b = 0; b < kBinCount; ++b) {
    const double m = std::sqrt(workRe_[b] * workRe_[b] + workIm_[b] * workIm_[b]) * kOutScale;
    const double low = std::floor(std::max(0.0, m - doubt));
    const double high = std::floor(m + doubt);
    binMagnitudes_[b] = low == high ? static_cast<int32_t>(low) : directMagnitude(b);
  }
}

int32_t VornLibrary::directMagnitude(int b) const {
  const int k = b + kFirstBin;
  double sumSin = 0.0;
  double sumCos = 0.0;
  // (k * i) mod 1114, stepped by k; k < 1114, so one subtraction reduces it.
  int index = 0;
  for (int i = 0; i < kAnalysisLength; ++i) {
    sumSin += windowed_[i] * burstSine_[index];
    sumCos += windowed_[i] * burstCosine_[index];
    index += k;
    if (index >= kAnalysisLength) index -= kAnalysisLength;
  }
  const double s = sumSin * kMagnitudeScale;
  const double c = sumCos * kMagnitudeScale;
  // Saturating conversion: a window holding NaNs, infinities or values
  // large enough to overflow gives a NaN or infinite magnitude, and a plain
  // cast of that is undefined. NaN becomes 0 and overflow the largest
  // int32; either way the 16 positions of a candidate tie and no codeword
  // can line up, and the next analysis starts afresh from the buffer.
  return truncateSaturate<int32_t>(std::sqrt(s * s + c * c));
}

int32_t VornLibrary::vornSearchAmp(std::span<const int32_t, kBinCount> magnitudes, int32_t& mode,
                                   int32_t& bin, int32_t& mismatches) {
  slotIndex_ = (slotIndex_ + 1) % kHistoryRows;
  // Both limits lie in 0..334 (vornInit): every candidate exists, and a
  // start at or past the limit searches none.
  const int32_t first = searchStart_;
  const int32_t last = searchEnd_ - kTonePositionSpan;

  recordPeaks(magnitudes, first, last);

  int32_t best = kNoCandidate;
  int32_t bestBin = 0;
  int32_t bestMode = 0;
  // Strictly fewer: within one analysis the lowest bin of the best count wins.
  for (int32_t b = first; b < last; ++b) {
    const int32_t n = countMismatches(b);
    if (n < 2 && n < best) {
      best = n;
      bestBin = b;
      bestMode = modeNumber_ & 255;
    }
  }

  if (best != kNoCandidate) {
    // Equal or better replaces: the report carries the latest of the best
    // matches while the burst slides through the history.
    if (!pendingDetection_ || best <= pendingMismatches_) {
      pendingMode_ = bestMode;
      pendingBin_ = bestBin;
      pendingMismatches_ = best;
    }
    pendingDetection_ = true;
    return 0;
  }

  // Report only once the match has gone, so it carries the best of the run.
  if (pendingDetection_) {
    mode = pendingMode_;
    bin = pendingBin_;
    mismatches = pendingMismatches_;
    pendingDetection_ = false;
    return 1;
  }
  return 0;
}

void VornLibrary::recordPeaks(std::span<const int32_t, kBinCount> magnitudes, int32_t first,
                              int32_t limit) {
  // The strongest of positions b, b + 2, ..., b + 30, the lowest position on
  // ties. A plain scan: the DFT costs over seventy times as much.
  auto& row = slotHistory_[slotIndex_];
  for (int32_t b = first; b < limit; ++b) {
    int32_t strongest = 0;
    int32_t peak = magnitudes[b];
    for (int32_t p = 1; p < kTonePositions; ++p) {
      if (magnitudes[b + 2 * p] > peak) {
        peak = magnitudes[b + 2 * p];
        strongest = p;
      }
    }
    row[b] = static_cast<uint8_t>(strongest);
  }
}

int32_t VornLibrary::countMismatches(int32_t b) const {
  // Symbol j against the record made 28 - 2j analyses ago: the oldest row
  // holds tone 0, every second row (an analysis straddling two tones) is
  // skipped.
  int32_t row = (slotIndex_ + 1) % kHistoryRows;
  int32_t n = 0;
  for (int j = 0; j < kCodewordLength; ++j) {
    if (detectCodeword_[j] != slotHistory_[row][b]) {
      ++n;
      if (n == 2) return 2;
    }
    row = (row + 2) % kHistoryRows;
  }
  return n;
}

double VornLibrary::getrsfreq() const {
  // Scaled by half the nominal tone spacing rather than this analysis'
  // 6000 / 1114 Hz bin width, so every receiver of a burst reports the same
  // frequency for it.
  return (detectedBin_ + 0.5) * kReportBinSpacingHz;
}

int32_t VornLibrary::vornEncode(double frequency) {
  burstBaseFrequency_ = frequency;
  VornEncode(kTxMode, txCodeword_);
  toneSampleCount_ = 0;
  toneIndex_ = 0;
  tonePhase_ = 0.0;
  return 0;
}

int32_t VornLibrary::vornGet(std::span<int16_t, kTxBlockLength> block) {
  // The block that returns 0 still carries the end of the last tone before
  // its trailing silence; callers write that block too.
  for (int16_t& out : block) {
    if (toneIndex_ >= kCodewordLength) {
      out = 0;
      continue;
    }
    if (toneSampleCount_ == 0) {
      toneIncrement_ =
          (static_cast<double>(txCodeword_[toneIndex_]) * kToneSpacingHz + burstBaseFrequency_) *
          kRadiansPerHz;
    }
    out = truncateSaturate<int16_t>(std::sin(tonePhase_) * kToneAmplitude);
    // Only the increment changes between tones: the phase runs on, so the
    // burst has no phase jumps.
    tonePhase_ += toneIncrement_;
    if (tonePhase_ >= kPi) tonePhase_ -= kTwoPi;
    ++toneSampleCount_;
    if (toneSampleCount_ == kToneLength) {
      toneSampleCount_ = 0;
      ++toneIndex_;
    }
  }
  return toneIndex_ < kCodewordLength ? 1 : 0;
}

}  // namespace torva
