#pragma once
// The enhanced identification-burst detector: finds the mode-131 burst
// well below the level the library's hard-decision detector needs.
//
// Takes the receive stream at 12000 samples/s, block by block, and gives a
// report with the burst's base frequency [Hz] (tone value 0, the sender's
// centre frequency). Inside: the band 600..2392 Hz is mixed down around
// 1500 Hz, lowpassed and decimated to complex baseband at 3000 samples/s;
// every quarter tone (69.625 samples) a 1024-point FFT of the last tone's
// length (278 samples) gives the tone energies on a 2.93 Hz grid. Every
// start time (all four analysis phases of a tone) and every base bin is a
// hypothesis; its score sums, along the known codeword, each tone's energy
// against a reference made of the other fifteen tone positions of the same
// analysis, the same position one tone earlier and later, the positions one
// tone spacing below and above it, and a slow floor of the band that jumps
// with a step of the level (soft, non-coherent combining: speech or modem
// energy under all positions, a line that stays put, or one broader than a
// tone, as speech's harmonics under a gliding pitch are, lifts the
// reference with it; a burst tone, alone in its time and place and with its
// window's nulls on the neighbouring positions, does not); each tone's share
// is capped. A score over the threshold whose tones also share it evenly (both
// thresholds set from measured false-alarm statistics) is held while it
// grows; once it falls away the best hypothesis is reported, its window
// aligned to the tones and its frequency refined between bins by the
// energies at fractional frequencies around it.
//
// Fixed-size state only; process never allocates.

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include "base/SignalPlan.h"
#include "base/Fft.h"

namespace torva {

class EnhancedBurstDetector {
 public:
  static constexpr int kInputRate = kModemRate;               // [samples/s]
  static constexpr int kInputBlockLength = kModemBlockLength;  // [samples at 12 kHz] per process
  static constexpr int kDecimation = 4;
  static constexpr int kRate = kInputRate / kDecimation;  // [complex samples/s] of the baseband
  static constexpr double kMixHz = 1500.0;  // [Hz] the baseband's zero; 1/8 turn per input sample
  static constexpr int kWindowLength = 278;  // [baseband samples] a tone is 278.5
  static constexpr int kHopEighths = 557;    // [1/8 baseband samples] a quarter tone
  static constexpr int kFftLog2 = 10;
  static constexpr int kFftSize = 1 << kFftLog2;
  static constexpr double kBinHz = static_cast<double>(kRate) / kFftSize;  // 2.9296875
  static constexpr double kToneSpacingHz = 10.7666;
  static constexpr int kTones = 15;           // codeword symbols
  static constexpr int kTonePositions = 16;
  static constexpr int kFramesPerTone = 4;
  // The burst's 15 tones and the tone before it: 61 analyses.
  static constexpr int kHistoryFrames = kFramesPerTone * kTones + 1;
  static constexpr int kFirstBin = -307;  // [bins from 1500 Hz] lowest base: 600.6 Hz
  static constexpr int kBases = 557;      // base bins -307..249: up to 2229.5 Hz
  static constexpr int kSpanBins = 55;    // tone 15 above tone 0, rounded to bins
  static constexpr int kSideBins = 4;     // one tone spacing, rounded to bins: the neighbours of tones 0 and 15
  static constexpr int kBins = kSideBins + kBases + kSpanBins + kSideBins;
  static constexpr int kLowpassTaps = 57;
  static constexpr int kBasebandRing = 8192;  // [baseband samples] 2.7 s
  static constexpr int kLevelRegions = 4;     // the floor follows steps of level per quarter of the band

  // A detection needs a score of kThreshold whose kEvenTones smallest tone
  // shares add up to kEvenThreshold. Both are set from bench_false_bursts
  // and bench_burst_detection: over hours each, white noise and the modem's
  // own signal stay below the threshold, their tails falling steeply;
  // speech comes nearer, but with a few tones on its harmonics and the rest
  // nearly empty, which the evenness tells apart from a burst faded in part.
  static constexpr double kThreshold = 60.0;
  static constexpr int kEvenTones = 8;
  static constexpr double kEvenThreshold = 14.0;
  // Per tone at most this much: one loud line cannot make a codeword.
  static constexpr float kToneCap = 10.0f;
  // The other fifteen positions weigh against a tone together with this
  // many floors' worth: a lone position's noise does not swing the
  // reference, while speech or a modem signal under every position lifts it.
  static constexpr float kFloorWeight = 15.0f;
  // The positions a tone spacing below and above weigh this much each: a
  // burst tone leaves them nearly empty, a line as broad as two positions
  // or more weighs against itself.
  static constexpr float kSideWeight = 15.0f;

  struct Report {
    bool detected = false;
    double frequencyHz = 0.0;  // [Hz] base frequency of the burst
    double score = 0.0;        // of the best hypothesis
  };

  EnhancedBurstDetector();

  // One block at 12000/s [sample units]. A burst is reported once, in the
  // block where its score has fallen back below the threshold.
  Report process(std::span<const double, kInputBlockLength> block);

  // The next block does not follow the last one (the stream was not taken
  // for a while: a transmission, detection turned off): no hypothesis may
  // span the break, and nothing held from before it is reported. The floor
  // stays, as the best guess of the band's level; a step from it is
  // followed as anywhere else.
  void restart();

  // The largest score of the analyses of the last process call (0 before
  // scoring starts), and the largest that also had its tones even enough
  // to count, for false-alarm statistics.
  double lastBlockScore() const { return blockScore_; }
  double lastBlockEvenScore() const { return blockEvenScore_; }
  // Analyses so far.
  int64_t frames() const { return frames_; }

 private:
  struct Pending {
    bool active = false;
    double score = 0.0;
    int base = 0;  // index of the base bin, 0..kBases-1
    std::array<int64_t, kTones> windowEnds{};  // [baseband samples] end of each tone's window
    int age = 0;   // analyses since the run began
  };

  void takeSample(double x);
  void analyse();
  // Moves the floor of each quarter of the band at once onto a step of its level.
  void followLevelStep();
  // What the scores of tone j read, for the analysis `newest`.
  struct ToneRows {
    const float* tone;       // energy / floor at the tone's position, per base
    const float* sums;       // of the 16 positions, per base
    const float* previous;   // the same position a tone earlier (or zeros)
    const float* following;  // and a tone later (or zeros)
    const float* below;      // the position a tone spacing lower
    const float* above;      // and higher
    float previousWeight;
    float followingWeight;
    float weight;  // of the reference as a whole
    // The tone's share of the score of base b: its energy against the
    // reference, at most kToneCap.
    float contribution(int b) const {
      const float u = tone[b];
      const float reference = sums[b] - u + kFloorWeight + previousWeight * previous[b] +
                              followingWeight * following[b] + kSideWeight * (below[b] + above[b]);
      return std::min(kToneCap, u * weight / reference);
    }
  };
  ToneRows toneRows(int newest, int j) const;
  double score(int newest, std::array<float, kBases>& scores) const;
  // The sum of the kEvenTones smallest tone shares of one base's score.
  double evenness(int newest, int base) const;
  double refineFrequency(const Pending& p) const;
  double toneEnergy(int64_t windowEnd, double frequencyHz) const;

  // Front end.
  std::array<double, kLowpassTaps> lowpass_{};
  std::array<double, 2 * kLowpassTaps> mixedRe_{};  // stored twice: a contiguous window
  std::array<double, 2 * kLowpassTaps> mixedIm_{};
  int mixedPos_ = 0;
  int64_t inputCount_ = 0;
  std::array<double, kBasebandRing> basebandRe_{};
  std::array<double, kBasebandRing> basebandIm_{};
  int64_t basebandCount_ = 0;
  int64_t nextFrameEighths_ = 8 * kWindowLength;

  // Analysis.
  Fft<kFftLog2> fft_;
  Fft<kFftLog2>::Buffer fftRe_{};
  Fft<kFftLog2>::Buffer fftIm_{};
  std::array<double, kBins> floor_{};  // slow, clipped mean energy per bin
  std::array<double, kBins> energy_{};  // of the newest analysis
  std::array<float, kBins> ratios_{};   // energy / floor, reordered for the median
  std::array<int, kLevelRegions> lowFrames_{};  // analyses in a row with a quarter below its floor
  std::array<std::array<float, kBins>, kHistoryFrames> relative_{};  // energy / floor
  std::array<std::array<float, kBases>, kHistoryFrames> positionSum_{};  // of the 16 positions
  std::array<int64_t, kHistoryFrames> frameEnd_{};  // [baseband samples]
  std::array<float, kBases> scores_{};
  std::array<float, kBins> unused_{};  // zeros where a neighbour is not used
  // [bins] of tone value p - 1 above tone 0, p = 0..17: the positions and a neighbour on each side.
  std::array<int, kTonePositions + 2> positionOffset_{};
  std::array<uint8_t, kTones> codeword_{};
  int64_t frames_ = 0;
  int64_t firstFrame_ = 0;  // of the analyses since the last restart
  double blockScore_ = 0.0;
  double blockEvenScore_ = 0.0;
  Pending pending_;
  Report report_;
};

}  // namespace torva
