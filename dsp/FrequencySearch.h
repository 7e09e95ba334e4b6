#pragma once
// Where in the passband a voice signal is, without help: its pilot steps
// by nothing, then by a half turn, frame after frame, so it carries two
// spectral lines 12.5 Hz either side of its frequency and nothing at the
// frequency itself or 25 Hz from it; the data carriers and noise have no
// lines, and speech, CW and teletype tones rarely show that pair. The
// received audio is mixed down about a fixed frequency (the operator's),
// decimated to 800/s and its spectrum taken every 160 ms; its power is
// averaged over a few of those, and each frequency is scored by the weaker
// of its two lines against the band's median power. The block reports the
// strongest pilot in its window and the best one near a given frequency;
// what to do with them is the caller's.

#include <array>

#include "base/Complex.h"
#include "base/Fft.h"

namespace torva {

class FrequencySearch {
 public:
  static constexpr double kInputRate = 12000.0;
  static constexpr double kSpanHz = 250.0;  // pilots looked for either side of the centre
  static constexpr int kFftLog2 = 8;
  static constexpr int kFftSize = 1 << kFftLog2;
  static constexpr int kHop = kFftSize / 2;  // [samples at 800/s]
  static constexpr double kOutputRate = 800.0;
  static constexpr double kBinHz = kOutputRate / kFftSize;

  struct Pilot {
    double frequencyHz = 0.0;
    double score = 0.0;  // 0: none found
  };

  FrequencySearch();

  // About a new centre: what was heard around the last one is forgotten.
  void setCentre(double frequencyHz);
  double centre() const { return centre_; }
  // Samples at 12000/s; returns true when a new spectrum has been scored.
  bool process(const double* x, int n);

  // The best-scoring pilot within `within` Hz of frequencyHz (and inside
  // the window), as of the last spectrum.
  Pilot best(double frequencyHz, double within) const;
  Pilot strongest() const { return best(centre_, kSpanHz); }
  // Spectra scored since the last setCentre.
  long spectra() const { return spectra_; }

 private:
  static constexpr int kStageALength = 20;  // 12000 -> 2400/s
  static constexpr int kStageADecimation = 5;
  static constexpr int kStageBLength = 48;  // 2400 -> 800/s
  static constexpr int kStageBDecimation = 3;
  static constexpr int kLineBins = 4;  // 12.5 Hz

  void push800(const Complex& v);
  void analyse();
  void findFloor();
  double score(int bin) const;
  double peakOffset(int bin) const;  // [bins] of an interpolated peak near bin

  Fft<kFftLog2> fft_;
  std::array<double, kStageALength> tapsA_{};
  std::array<double, kStageBLength> tapsB_{};
  // Double-length rings: the newest kLength samples always lie in one run.
  std::array<Complex, 2 * kStageALength> ringA_{};
  std::array<Complex, 2 * kStageBLength> ringB_{};
  std::array<Complex, kFftSize> ring800_{};
  std::array<double, kFftSize> window_{};
  std::array<double, kFftSize> power_{};  // averaged, bin kFftSize/2 at the centre
  typename Fft<kFftLog2>::Buffer re_{};
  typename Fft<kFftLog2>::Buffer im_{};

  double centre_ = 0.0;
  Complex phasor_{1.0, 0.0};
  Complex rotation_{1.0, 0.0};
  int posA_ = 0;
  int phaseA_ = 0;
  int posB_ = 0;
  int phaseB_ = 0;
  int pos800_ = 0;
  int sinceHop_ = 0;
  int filled_ = 0;
  long spectra_ = 0;
  double floor_ = 0.0;
};

}  // namespace torva
