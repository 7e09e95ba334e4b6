#pragma once
// Encoder and decoder of the Torva voice codec: a mixed-excitation LPC
// vocoder, 40 ms of 8000/s speech <-> 54 bits (README.md has the layout).
// Every piece of state is a member, so instances are independent; codec.h's
// C functions own one of each.

#include <array>
#include <cstdint>

#include "base/SignalPlan.h"
#include "codec/Lpc.h"

namespace torva::codec {

inline constexpr int kFrameSamples = 320;  // 40 ms at 8000/s
inline constexpr int kHalfSamples = 160;   // parameters are sent per 20 ms half
inline constexpr int kFrameBits = kCodecBits;
inline constexpr int kVoicingPatterns = 4;  // unvoiced, <1 kHz, <2 kHz, all bands
inline constexpr double kMinLag = 20.0;     // 400 Hz
inline constexpr double kMaxLag = 160.0;    // 50 Hz

// What the analysis measures for one frame, before quantisation.
struct FrameParams {
  Lsf lsf[2]{};           // first and second 20 ms half [Hz]
  double gainDb[2]{};     // RMS level of each half [dB re 1 sample unit]
  int voicing[2]{};       // band voicing pattern of each half, 0..3
  double lag = 80.0;      // pitch period [samples]
};

// Speech analysis: high-pass, LPC/LSF, pitch, band voicing and gains.
class Analyzer {
 public:
  Analyzer() { reset(); }
  void reset();
  void analyze(const int16_t speech[kFrameSamples], FrameParams& out);

 private:
  static constexpr int kBuf = 720;  // history + the frame + 40 samples look-ahead
  static constexpr int kTaps = 33;
  void lpcAt(int centre, Lsf& lsf, Lsf& previous);
  double pitchAt(int centre, double& corr) const;
  double bandCorr(const double* x, int centre, double lag) const;
  double gainAt(int centre, double lag, bool voiced) const;

  std::array<double, kBuf> hp_{};    // high-passed input
  std::array<double, kBuf> low_{};   // < 1 kHz, for pitch
  std::array<double, kBuf> mid_{};   // envelope of 1-2 kHz
  std::array<double, kBuf> high_{};  // envelope of 2-4 kHz
  std::array<double, kTaps> lowTaps_{}, midTaps_{}, highTaps_{};
  std::array<double, kTaps> fir_{};  // input history for the band filters
  double hpX1_ = 0, hpX2_ = 0, hpY1_ = 0, hpY2_ = 0;
  double midEnv_ = 0, highEnv_ = 0, midDc_ = 0, highDc_ = 0;
  Lsf lastLsf_{};
  double lastLag_ = 80.0;
  bool lastVoiced_ = false;
  std::array<double, 240> window_{};
};

// The quantised frame, as the decoder sees it after unpacking.
struct QuantFrame {
  Lsf lsf[2]{};
  double gainDb[2]{};
  int voicing[2]{};
  double lag = 80.0;
};

class Encoder {
 public:
  Encoder() { reset(); }
  void reset();
  void encode(const int16_t speech[kFrameSamples], uint8_t bits[kFrameBits]);
  // The parameters of the last frame as the decoder will reconstruct them.
  const QuantFrame& lastQuantized() const { return quant_; }

 private:
  Analyzer analyzer_;
  Lsf prevLsf_{};  // quantised second-half LSFs of the previous frame
  QuantFrame quant_{};
};

struct FrameReading;

// Decodes frames; one the channel code judges unreliable is concealed: the
// last good parameters are repeated, then faded out. From hard bits, the
// first frame of a run with a detected double error is still decoded, as
// the mean over the codewords two bits away and never louder than the
// frame before: most of its bits are right, and a repeat sounds worse.
class Decoder {
 public:
  Decoder() { reset(); }
  void reset();
  // From hard bits (bit 0 of each byte).
  void decode(const uint8_t bits[kFrameBits], int16_t speech[kFrameSamples]);
  // From the hard bits and their reliabilities, llr[i] = log P(bit i = 1) /
  // P(bit i = 0) (the receiver clamps them to +-16), in the same order.
  void decodeSoft(const uint8_t bits[kFrameBits], const float llr[kFrameBits], int16_t speech[kFrameSamples]);
  // Synthesis from parameters directly (no bits): measures what the
  // quantisers cost.
  void synthesize(const QuantFrame& frame, int16_t speech[kFrameSamples]);
  const QuantFrame& lastFrame() const { return cur_; }
  // Whether the last decoded frame was concealed, and how many in a row.
  bool lastConcealed() const { return concealRun_ > 0; }
  int concealedRun() const { return concealRun_; }
  // Frames in a row that failed the code check (damaged or concealed).
  int failedRun() const { return badRun_; }

  // Concealment: the first unreliable frame repeats the last good one, each
  // further one is kFadeDb quieter.
  static constexpr double kFadeDb = 6.0;
  // Soft decoding calls a frame unreliable when the next codeword is less
  // than this much (|LLR| plus the last frame's prior) less likely than the
  // chosen one (a rival more than e^-0.25, 0.78 times, as likely). Higher
  // thresholds concealed frames that decoded better; with the prior in the
  // margin, the MCD fell steadily from 1 to 0 on the fading channels at
  // 10 dB and at 3 % independent errors, and 0.25 keeps the near-ties
  // concealed (bench/codec_quality: poor at 10 dB 61.0 / 60.0 / 58.8 %
  // word errors at 1 / 0.5 / 0.25).
  static constexpr double kMinMargin = 0.25;

 private:
  static constexpr int kTaps = 33;
  void decodeReading(const FrameReading& r, int16_t speech[kFrameSamples]);
  static constexpr int kSub = 40;  // samples per interpolation step
  void synthesizeHalf(int half, double* out);
  void setMix(int pattern, std::array<double, kTaps>& pulse, std::array<double, kTaps>& noise) const;
  double noise();

  QuantFrame prev_{}, cur_{};
  QuantFrame good_{};   // the last frame that decoded reliably
  bool decoded_ = false;  // a frame has been decoded since the reset
  int badRun_ = 0;      // frames since then that failed the check
  int concealRun_ = 0;  // of those, concealed ones
  std::array<double, kTaps> lowTaps_{}, midTaps_{};
  std::array<std::array<double, kTaps>, kVoicingPatterns> pulseMix_{}, noiseMix_{};
  std::array<double, kTaps> pulseHist_{}, noiseHist_{};
  std::array<double, kOrder> synHist_{};
  std::array<double, kOrder> pfNumHist_{}, pfDenHist_{};
  double tiltHist_ = 0;
  double deemphasis_ = 0;  // output of 1 / (1 - kPreEmphasis z^-1)
  std::array<double, 2> hpX_{}, hpY_{};  // output high-pass
  double pfGain_ = 1.0;
  double nextPulse_ = 0;  // samples until the next pitch pulse
  uint32_t seed_ = 1;
  int histPos_ = 0;
};

}  // namespace torva::codec
