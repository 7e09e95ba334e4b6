#pragma once
// The mode-identification burst: 15 phase-continuous MFSK tones whose tone
// sequence is a Reed-Solomon (15, 3) codeword over GF(16) carrying a mode
// number.
//
// Transmit: vornEncode, then vornGet fills 1920-sample blocks at 48000
// samples/s. Receive: vornCheck takes 960-sample windows at 6000 samples/s,
// runs a sliding 1114-point DFT (hop 279/278 samples, two analyses per tone),
// records the strongest of 16 tone positions for every candidate base bin and
// reports a burst once its codeword has lined up and then gone again.
//
// All state lives in this class; the C interface in vorn/vorn.h forwards to
// the one instance the shared library owns, tests make fresh ones. Nothing
// here allocates, and vornCheck and vornGet touch only member arrays.

#include <array>
#include <cstdint>
#include <span>

#include "base/Fft.h"

namespace torva {

class VornLibrary {
 public:
  static constexpr int kCodewordLength = 15;     // symbols (tones) per burst
  static constexpr int kCheckBlockLength = 960;  // [samples at 6 kHz] per vornCheck
  static constexpr int kTxBlockLength = 1920;    // [samples at 48 kHz] per vornGet
  static constexpr int kAnalysisLength = 1114;   // [samples at 6 kHz] DFT length
  static constexpr int kBinCount = 334;          // DFT bins 111..444
  static constexpr int kFirstBin = 111;          // DFT bin of binMagnitudes[0]
  static constexpr int kTonePositions = 16;
  static constexpr int kTonePositionSpan = 30;           // [bins] tone 15 above tone 0
  static constexpr int kHistoryRows = 29;                // analyses compared per match
  static constexpr int kHistoryWidth = 400;              // candidate base bins per row
  static constexpr int kToneLength = 4456;               // [samples at 48 kHz]
  static constexpr int kTxMode = 131;                    // the mode every burst sends
  static constexpr double kReportBinSpacingHz = 5.3833;  // half the tone spacing
  static constexpr double kToneSpacingHz = 10.7666;

  using Codeword = std::array<uint8_t, kCodewordLength>;

  constexpr VornLibrary() = default;

  // Non-systematic encoding w(x) = m(x) g(x), g having the roots
  // alpha^1..alpha^12; codeword[n] is the coefficient of x^n and the n-th
  // tone sent. Meaningful modes are 0..4095.
  static void VornEncode(int32_t mode, std::span<uint8_t, kCodewordLength> codeword);

  // Product a * b in GF(16) (x^4 + x^3 + 1, alpha = 2); a, b in 0..15.
  static uint8_t gfMultiply(int a, int b) { return kGfProduct[a][b]; }

  // Sets the candidate base bins to start .. end - 31 and builds the codeword
  // the detector looks for. Returns 1. Each limit is clamped to 0..334 first
  // (what searchStart and searchEnd then give), which searches the same
  // candidates; start + 31 > end searches none.
  int32_t vornInit(int32_t start, int32_t end);

  // Builds the analysis tables, then vornInit(0, 334). Returns 1. Must run
  // once before vornCheck can detect anything.
  int32_t initVorn();

  // Takes 960 consecutive samples at 6000 samples/s [sample units]. Returns 1
  // when a burst was reported during this call; the rest of the call's
  // samples are then dropped.
  int32_t vornCheck(std::span<const double, kCheckBlockLength> samples);

  // One search step on the magnitudes of one analysis. Returns 1 and writes
  // mode, bin (candidate base bin) and mismatches when a pending match is
  // reported, else 0 with the outputs untouched.
  int32_t vornSearchAmp(std::span<const int32_t, kBinCount> magnitudes, int32_t& mode, int32_t& bin,
                        int32_t& mismatches);

  // Base frequency [Hz] of the last reported burst.
  double getrsfreq() const;

  // Starts a new burst of mode 131 with tone value 0 at frequency [Hz].
  // Returns 0.
  int32_t vornEncode(double frequency);

  // Fills block with the next 1920 samples of the burst (zeros once it has
  // ended). Returns 1 while tones remain after this block, else 0.
  int32_t vornGet(std::span<int16_t, kTxBlockLength> block);

  // Read-only views for tests and diagnostics.
  const Codeword& detectCodeword() const { return detectCodeword_; }
  const std::array<int32_t, kBinCount>& binMagnitudes() const { return binMagnitudes_; }
  int32_t searchStart() const { return searchStart_; }
  int32_t searchEnd() const { return searchEnd_; }
  int32_t detectedBin() const { return detectedBin_; }
  int32_t detectFill() const { return detectFill_; }
  bool pendingDetection() const { return pendingDetection_; }

 private:
  using GfTable = std::array<std::array<uint8_t, 16>, 16>;
  static const GfTable kGfProduct;  // [a][b] = a * b, constant-initialised

  void buildChirpTables();
  void computeMagnitudes();
  // The magnitude of candidate bin b straight from the definition: the
  // reference the fast form falls back on where truncation is in doubt.
  int32_t directMagnitude(int b) const;
  void recordPeaks(std::span<const int32_t, kBinCount> magnitudes, int32_t first, int32_t limit);
  int32_t countMismatches(int32_t b) const;

  // Codewords.
  int32_t modeNumber_ = 131;  // the mode the detector looks for
  Codeword detectCodeword_{};
  Codeword txCodeword_{};

  // Detector.
  std::array<double, kAnalysisLength> burstWindow_{};  // Hann
  std::array<double, kAnalysisLength> burstSine_{};
  std::array<double, kAnalysisLength> burstCosine_{};
  std::array<double, kAnalysisLength> detectBuffer_{};  // [sample units], oldest first
  std::array<double, kAnalysisLength> windowed_{};      // scratch of computeMagnitudes

  // The fast form of the analysis: the 334 bins as one chirp convolution
  // (n k = (n^2 + k^2 - (k - n)^2) / 2) through 2048-point FFTs.
  using ChirpFft = Fft<11>;
  bool chirpReady_ = false;                            // tables built by initVorn
  ChirpFft fft_;
  std::array<double, kAnalysisLength> chirpRe_{};      // e^(-i pi n^2 / 1114)
  std::array<double, kAnalysisLength> chirpIm_{};
  ChirpFft::Buffer kernelRe_{};                        // FFT of e^(+i pi (111 + l)^2 / 1114)
  ChirpFft::Buffer kernelIm_{};
  ChirpFft::Buffer workRe_{};
  ChirpFft::Buffer workIm_{};
  int32_t detectFill_ = 0;                              // valid samples in detectBuffer_
  int32_t hopLength_ = 279;                             // [samples] dropped after the next analysis
  std::array<int32_t, kBinCount> binMagnitudes_{};
  std::array<std::array<uint8_t, kHistoryWidth>, kHistoryRows> slotHistory_{};
  int32_t slotIndex_ = 0;  // row of the current analysis
  int32_t searchStart_ = 0;
  int32_t searchEnd_ = 0;
  bool pendingDetection_ = false;
  int32_t pendingMode_ = 0;
  int32_t pendingBin_ = 0;
  int32_t pendingMismatches_ = 0;
  int32_t detectedBin_ = 0;  // DFT bin of tone value 0 of the last report

  // Transmitter.
  double burstBaseFrequency_ = 1500.0;  // [Hz] of tone value 0
  int32_t toneIndex_ = 0;               // 15: burst complete
  int32_t toneSampleCount_ = 0;         // [samples] of the current tone produced
  double tonePhase_ = 0.0;              // [radians]
  double toneIncrement_ = 0.0;          // [radians per 48 kHz sample]
};

}  // namespace torva
