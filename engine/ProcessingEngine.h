#pragma once
// The per-block work of the processing loop: one 1920-sample block at
// 48000/s in, its output handed to a BlockWriter. receiveBlock decimates to
// 12000/s, feeds the analysis window (6000/s), runs the spectrum every
// fourth block and the burst detector when asked, demodulates, squelches,
// applies a pending retune and decodes a completed frame. transmitBlock
// takes the scope samples, encodes, builds the frame and modulates its two
// symbols. The processing thread and torva-modem both run exactly this code.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/SignalPlan.h"
#include "display/SpectrumAnalyser.h"
#include "dsp/BitBuffer.h"
#include "dsp/CallsignChannel.h"
#include "dsp/Demodulator.h"
#include "dsp/EnhancedReceiver.h"
#include "dsp/FrameBuilder.h"
#include "dsp/FrequencyAcquisition.h"
#include "dsp/ModemTables.h"
#include "dsp/Modulator.h"
#include "dsp/Receiver.h"
#include "dsp/Resamplers.h"
#include "dsp/StandardReceiver.h"
#include "dsp/Tuning.h"
#include "engine/BlockPorts.h"
#include "engine/SquelchHang.h"
#include "engine/VoicePlayout.h"

namespace torva {

struct TerminalState;

// Which receiver decodes the voice signal: the standard one, bit for bit the
// terminal's original, or the enhanced one (flywheel timing and framing).
enum class ReceiverKind : int { Standard, Enhanced };
// The enhanced receiver has the lower bit error rate on every channel
// (bench_ber_sweep) and its decoded speech scores no worse than the
// standard receiver's on any channel and SNR of bench/codec_quality, better
// on most (poor at 10 dB: 60 % against 66 % word errors, AWGN at 3 dB with
// the default squelch 53 % against 92 %), so a terminal starts with it.
inline constexpr ReceiverKind kDefaultReceiver = ReceiverKind::Enhanced;

class ProcessingEngine {
 public:
  static constexpr int kHalfBlockLength = 240;
  static constexpr double kSquelchFloor = 0.02;

  explicit ProcessingEngine(TerminalState& state);

  // The squelch opens while threshold > power >= 0.02; a power that is not
  // a number keeps it closed.
  static bool squelchDecision(int32_t threshold, double phaseErrorPower) {
    return static_cast<double>(threshold) > phaseErrorPower && phaseErrorPower >= kSquelchFloor;
  }

  // Start-up of the signal chain; the terminal calls them in its start order.
  void initSpectrumTables() { spectrum_.initSpectrumTables(); }
  void modemInit();
  // The callsign sent alongside the speech; returns it folded to capitals.
  std::string setCallsign(std::string_view text) { return callsign_.setCallsign(text); }

  void setVoiceCodec(VoiceCodecPort* codec) { codec_ = codec; }
  // Bursts are detected and sent only with a port attached; the banner
  // callback gets the "VORN ... TORVA" text of a detection.
  void setIdBurst(IdBurstPort* burst, std::function<void(const std::string&)> banner);
  // With a detector attached, bursts are looked for by it, in every block,
  // instead of by the library's vornCheck; a detection is reported the same
  // way (retune, banner). Null goes back to the library.
  void setBurstDetector(BurstDetectorPort* detector) { burstDetector_ = detector; }
  // Called for every frame the receive cycle takes, squelch open or not.
  void setFrameListener(std::function<void(const uint8_t* codecBits)> listener) {
    frameListener_ = std::move(listener);
  }
  // The same with the frame's 54 log-likelihood ratios, log P(1)/P(0)
  // (positive: a 1, at most 16 in size), beside the hard bits.
  void setSoftFrameListener(std::function<void(const uint8_t* codecBits, const float* codecLlrs)> listener) {
    softFrameListener_ = std::move(listener);
  }
  // The receiver, from any thread: it takes over at the next half-block.
  void setReceiver(ReceiverKind kind) { requestedReceiver_.store(kind, std::memory_order_release); }
  ReceiverKind receiver() const { return requestedReceiver_.load(std::memory_order_acquire); }

  void receiveBlock(const int16_t* inputBlock, BlockWriter& output);
  // overrun: the microphone lost blocks; the block is replaced by silence.
  void transmitBlock(const int16_t* inputBlock, bool overrun, BlockWriter& output);
  // One block with no new symbols, so the last frames' tails go on air.
  void flushTransmitBlock(BlockWriter& output);
  // The identification burst at burstFrequency, block by block: start it,
  // then send blocks while sendIdBurstBlock returns true. The block in which
  // the burst ends is sent too (its tail of tone 14, then silence).
  // Without a port attached there is no burst.
  void startIdBurst();
  bool sendIdBurstBlock(BlockWriter& output);
  // The whole burst at once.
  void sendIdBurst(BlockWriter& output);

  // Tunes to frequencyHz: the tracker's centre, the record's and the
  // oscillators; the enhanced receiver's search looks around it.
  void retune(double frequencyHz);
  // Where the search looks around: the frequency last chosen (at the start,
  // by a click or by a burst).
  double chosenFrequency() const { return acquisition_.chosen(); }

  const Tuning& tuning() const { return tuning_; }
  // The received callsign line (GUI thread): see CallsignChannel.
  int takeCallsignLine(char* buffer) const { return callsign_.takeCallsignLine(buffer); }
  int completedCallsignLines() const { return callsign_.completedLines(); }
  bool lastCallsignLineWhole() const { return callsign_.lastLineWhole(); }
  const StandardReceiver& standardReceiver() const { return standard_; }
  const EnhancedReceiver& enhancedReceiver() const { return enhanced_; }
  const Demodulator& demodulator() const { return demodulator_; }
  // The last frame of the receiver at work.
  const std::array<uint8_t, kReceivedBitsLength>& rxCodecBits() const { return receiver_->codecBits(); }
  const std::array<float, kCodecBits>& rxCodecLlrs() const { return receiver_->codecLlrs(); }
  int windowFill() const { return windowFill_; }
  // Blocks still to come out: audio heard again not yet received, and
  // voice queued for the headset.
  int pendingBlocks() const { return behind_ + playout_.queued(); }

 private:
  void feedAnalysisWindow();
  void analyseWindow();
  void detectBurst();
  void reportBurst(double frequencyHz);
  void tuneTo(double frequencyHz);
  // The enhanced receiver finds the signal in the window by itself.
  void acquire();
  // Demodulates, squelches and decodes one block at 12000/s, the
  // index-th received.
  void receiveHalfBlocks(const double* block, long index);
  // The enhanced receiver's input is kept for a while, so that a signal
  // found a moment after its over began is heard again, on its frequency,
  // from the start of what is kept.
  void remember();
  void rewind();
  // Whether a frame is the last one that went out (checked once, for the
  // first frame after a rewind), and if not it becomes the last.
  static bool sameAsLast(const uint8_t* bits, std::array<uint8_t, kCodecBits>& last, bool& check);
  // The record is the engine's to write; what the blocks computed goes there
  // at the end of each half-block, per symbol for the displays' trace.
  void takeOutsideTuning();
  void publishTuning();
  void publishSymbol();
  Receiver& receiverOf(ReceiverKind kind);

  TerminalState& state_;
  Tuning tuning_;
  ModemTables tables_;
  BitBuffer bits_;
  CallsignChannel callsign_;
  FrameBuilder frame_;
  Modulator modulator_;
  StandardReceiver standard_;
  Demodulator demodulator_;
  EnhancedReceiver enhanced_;
  FrequencyAcquisition acquisition_;
  std::atomic<ReceiverKind> requestedReceiver_{kDefaultReceiver};
  Receiver* receiver_;  // at work for the current half-block
  Decimator48to12 decimator_;
  SpectrumAnalyser spectrum_;

  VoiceCodecPort* codec_ = nullptr;
  IdBurstPort* burst_ = nullptr;
  BurstDetectorPort* burstDetector_ = nullptr;
  // The detector missed blocks (we transmitted, or detection was off): its
  // next block does not follow its last.
  bool burstInputBroken_ = false;
  std::function<void(const std::string&)> banner_;
  std::function<void(const uint8_t*)> frameListener_;
  std::function<void(const uint8_t*, const float*)> softFrameListener_;

  std::array<double, kModemBlockLength> rxBlock12k_{};
  std::array<double, 960> analysisWindow_{};  // published to the state as written
  std::array<double, 400> spectrumBins_{};
  int windowFill_ = 0;
  int frameReady_ = 0;   // frames completed in the current half-block
  static constexpr int kRewindBlocks = 40;    // 1.6 s
  static constexpr int kCatchUpBlocks = 4;    // blocks received per block while catching up
  std::array<std::array<double, kModemBlockLength>, kRewindBlocks> heard_{};
  long remembered_ = 0;          // blocks received since the start (also counted in standard mode)
  long rememberedSince_ = 0;     // the first that may be heard again (none from before a transmission)
  int behind_ = 0;               // remembered blocks the receiver has still to take, the newest included
  long listenedThrough_ = -1;    // half-block whose frame the listeners last had
  long voicedThrough_ = -1000;   // half-block whose frame was last played
  std::array<uint8_t, kCodecBits> lastListened_{};  // the last frame the listeners had
  std::array<uint8_t, kCodecBits> lastVoiced_{};    // and the last played
  bool checkListened_ = false;   // a rewind: the next frame may be the last one again
  bool checkVoiced_ = false;
  int traceIndex_ = 0;    // next entry of the constellation trace
  double publishedCentre_ = Tuning::kStartFrequencyHz;  // [Hz] as last written to the record
  std::array<uint8_t, 64> txCodecBits_{};
  std::array<int16_t, kBlockLength> outputBlock_{};
  VoicePlayout playout_;
  SquelchHang squelchHang_;
  std::array<int16_t, kBlockLength> silentBlock_{};
};

}  // namespace torva
