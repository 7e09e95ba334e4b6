#include "engine/ProcessingEngine.h"

#include <cmath>
#include <cstdio>

#include "base/Saturate.h"
#include "engine/TerminalState.h"
#include "station/HeardLog.h"

namespace torva {

ProcessingEngine::ProcessingEngine(TerminalState& state)
    : state_(state),
      frame_(bits_, callsign_),
      modulator_(tables_, frame_, tuning_),
      standard_(tuning_, bits_, callsign_),
      demodulator_(tables_, tuning_),
      enhanced_(tuning_, callsign_),
      receiver_(&receiverOf(kDefaultReceiver)) {}

Receiver& ProcessingEngine::receiverOf(ReceiverKind kind) {
  if (kind == ReceiverKind::Standard) return standard_;
  return enhanced_;
}

void ProcessingEngine::modemInit() {
  tuning_.setSplit(state_.splitMode != 0);
  tables_.modemInit(tuning_);
}

void ProcessingEngine::retune(double frequencyHz) {
  tuneTo(frequencyHz);
  acquisition_.choose(frequencyHz, false);
}

void ProcessingEngine::tuneTo(double frequencyHz) {
  tuning_.setSplit(state_.splitMode != 0);
  tuning_.setCentreFrequency(frequencyHz);
  tuning_.retune(frequencyHz);
  state_.centreFrequency = frequencyHz;
  publishedCentre_ = frequencyHz;
}

void ProcessingEngine::takeOutsideTuning() {
  // Split as the operator has it now: the tracker's retunes follow it.
  tuning_.setSplit(state_.splitMode != 0);
  // The GUI moves centreFrequency on a click or an acquisition: the tracker
  // then corrects from the frequency it was given.
  const double centre = state_.centreFrequency;
  if (centre != publishedCentre_) {
    tuning_.setCentreFrequency(centre);
    publishedCentre_ = centre;
    acquisition_.choose(centre, true);
  }
}

void ProcessingEngine::publishTuning() {
  double expected = publishedCentre_;
  const double centre = tuning_.centreFrequency();
  // Not over a value the GUI wrote meanwhile: that one is taken next time.
  if (state_.centreFrequency.compareExchange(expected, centre)) publishedCentre_ = centre;
  state_.phaseErrorPower = tuning_.phaseErrorPower();
  state_.chosenFrequency = acquisition_.chosen();
  state_.signalToNoise = receiver_ == &enhanced_ ? enhanced_.squelch().snrDb() : heardSnrDb(tuning_.phaseErrorPower());
  state_.carrierPhaseErrors.publish(tuning_.carrierPhaseErrors().data());
}

void ProcessingEngine::publishSymbol() {
  const int selected = state_.selectedCarrier;
  if (selected >= 0 && selected < kCarrierCount) {
    const Complex& v = receiver_->symbolValues()[static_cast<std::size_t>(selected)];
    state_.constellationTraceRe.store(traceIndex_, 8 * v.re);
    state_.constellationTraceIm.store(traceIndex_, 8 * v.im);
    traceIndex_ = (traceIndex_ + 1) % static_cast<int>(kConstellationLength);
  }
  state_.timingMarker = receiver_->timingMarker();
}

// A null burst turns identification off: startIdBurst then prepares nothing and sendIdBurstBlock
// returns false.
void ProcessingEngine::setIdBurst(IdBurstPort* burst,
                                  std::function<void(const std::string&)> banner) {
  burst_ = burst;
  banner_ = std::move(banner);
}

void ProcessingEngine::receiveBlock(const int16_t* inputBlock, BlockWriter& output) {
  for (int k = 0; k < kModemBlockLength; ++k) {
    rxBlock12k_[k] = decimator_.decimate48to12(inputBlock + 4 * k);
  }
  feedAnalysisWindow();
  if (windowFill_ >= static_cast<int>(analysisWindow_.size())) analyseWindow();
  detectBurst();

  if (state_.analogMode) {
    output.writeOutputBlock(inputBlock);
    return;
  }
  if (requestedReceiver_.load(std::memory_order_acquire) == ReceiverKind::Enhanced) {
    remember();
    acquire();
    // Normally the newest block alone; after a rewind a few blocks at a
    // time until the receiver has caught up.
    for (int n = 0; n < kCatchUpBlocks && behind_ > 0; ++n) {
      const long block = remembered_ - behind_;
      --behind_;
      receiveHalfBlocks(heard_[static_cast<std::size_t>(block % kRewindBlocks)].data(), block);
    }
  } else {
    behind_ = 0;
    rememberedSince_ = remembered_ + 1;
    receiveHalfBlocks(rxBlock12k_.data(), remembered_++);
  }
  if (behind_ == 0) playout_.caughtUp();
  if (playout_.pop(outputBlock_.data())) output.writeOutputBlock(outputBlock_.data());
}

void ProcessingEngine::receiveHalfBlocks(const double* block, long index) {
  for (int h = 0; h < 2; ++h) {
    takeOutsideTuning();
    receiver_ = &receiverOf(requestedReceiver_.load(std::memory_order_acquire));
    for (int k = 0; k < kHalfBlockLength; ++k) {
      const SymbolEvent event = demodulator_.demodulateSample(block[kHalfBlockLength * h + k], *receiver_);
      if (event.symbol) publishSymbol();
      if (event.frame) ++frameReady_;
    }
    publishTuning();
    const bool enhanced = receiver_ == &enhanced_;
    const bool open = enhanced ? enhanced_.squelch().open(state_.squelchThreshold)
                               : squelchDecision(state_.squelchThreshold, state_.phaseErrorPower);
    state_.squelchOpen = open ? 1 : 0;
    // No character received with the squelch closed reaches a line.
    if (!open) callsign_.restartLine();
    // The enhanced receiver's voice rides through an over's fades on the
    // frames that still decode as signal; the standard receiver plays
    // exactly while its squelch is open.
    const bool held = squelchHang_.hold(open);
    const VoiceSquelch& judged = enhanced_.squelch();
    const bool voice = receiver_->voiceRidesFades()
                           ? held && (open ? judged.frameMayBeSignal() : judged.frameIsSignal())
                           : open;
    if (state_.retunePending) {
      tuneTo(state_.centreFrequency);
      state_.retunePending = 0;
    }
    if (frameReady_ == 0) continue;
    frameReady_ = 0;
    const long half = 2 * index + h;
    // Frames heard again that went out the first time do not go out twice.
    const uint8_t* bits = rxCodecBits().data();
    if (half > listenedThrough_ && !sameAsLast(bits, lastListened_, checkListened_)) {
      listenedThrough_ = half;
      if (frameListener_) frameListener_(bits);
      if (softFrameListener_) softFrameListener_(bits, rxCodecLlrs().data());
    }
    if (voice && codec_ != nullptr && half > voicedThrough_ && !sameAsLast(bits, lastVoiced_, checkVoiced_)) {
      voicedThrough_ = half;
      codec_->codecDecodeSoft(bits, rxCodecLlrs().data(), outputBlock_.data());
      playout_.push(outputBlock_.data());
    }
  }
}

bool ProcessingEngine::sameAsLast(const uint8_t* bits, std::array<uint8_t, kCodecBits>& last, bool& check) {
  // Frames differ in about half their bits; the same one heard twice, in
  // a few at most.
  constexpr int kSameBits = 10;
  int differ = 0;
  for (int i = 0; i < kCodecBits; ++i) differ += bits[i] != last[static_cast<std::size_t>(i)];
  const bool same = check && differ <= kSameBits;
  check = false;
  if (!same) std::copy(bits, bits + kCodecBits, last.begin());
  return same;
}

void ProcessingEngine::remember() {
  std::copy(rxBlock12k_.begin(), rxBlock12k_.end(), heard_[static_cast<std::size_t>(remembered_ % kRewindBlocks)].begin());
  ++remembered_;
  behind_ = std::min(behind_ + 1, kRewindBlocks);
}

void ProcessingEngine::rewind() {
  // The oldest block still kept, and not from before a transmission, nor
  // from before the last voice played: the receiver may now place its
  // frames a half-block otherwise, and none may play twice.
  long first = std::max(rememberedSince_, remembered_ - kRewindBlocks);
  first = std::min(std::max(first, voicedThrough_ / 2 + 1), remembered_ - 1);
  demodulator_.restart();
  enhanced_.transmitted();
  // Heard again, a frame may complete a half-block later than it did.
  checkListened_ = checkVoiced_ = true;
  squelchHang_ = SquelchHang{};
  playout_.catchUp();
  behind_ = static_cast<int>(remembered_ - first);
}

void ProcessingEngine::feedAnalysisWindow() {
  // Taking every second sample brings 12000/s down to 6000/s, so a block adds 240 values to the
  // window.
  for (int k = 0; k < kModemBlockLength; k += 2) {
    const double v = rxBlock12k_[k];
    analysisWindow_[windowFill_] = v;
    state_.analysisWindow.store(windowFill_, v);
    ++windowFill_;
    if (state_.peakLevel <= v) state_.peakLevel = truncateSaturate<int32_t>(v);
  }
}

void ProcessingEngine::analyseWindow() {
  spectrum_.analyseSpectrum(analysisWindow_.data(), spectrumBins_.data());
  // Bin 0 is not published. The count goes up after the bins are stored, marking a new spectrum.
  for (std::size_t j = 1; j < spectrumBins_.size(); ++j) state_.spectrumBins.store(j, spectrumBins_[j]);
  windowFill_ = 0;
  state_.spectrumCount = state_.spectrumCount + 1;

  // The window search is skipped when a stream detector is plugged in, so one burst is not
  // reported by both.
  if (state_.detectIdBurst && burstDetector_ == nullptr && burst_ != nullptr &&
      burst_->vornCheck(analysisWindow_.data()) != 0) {
    reportBurst(burst_->getrsfreq());
  }
}

void ProcessingEngine::detectBurst() {
  if (burstDetector_ == nullptr) return;
  if (!state_.detectIdBurst) {
    burstInputBroken_ = true;
    return;
  }
  if (burstInputBroken_) burstDetector_->restart();
  burstInputBroken_ = false;
  double f = 0.0;
  if (burstDetector_->detectBurst(rxBlock12k_.data(), f)) reportBurst(f);
}

void ProcessingEngine::acquire() {
  const FrequencyAcquisition::Step step =
      acquisition_.process(rxBlock12k_.data(), kModemBlockLength, tuning_.centreFrequency(), enhanced_.locked());
  if (!step.retune) return;
  tuneTo(step.frequencyHz);
  // A signal found afresh: its timing, frames and paths are its own, and
  // what was heard of it so far is heard again on its frequency.
  if (step.newSignal) rewind();
}

void ProcessingEngine::reportBurst(double frequencyHz) {
  tuneTo(frequencyHz);
  acquisition_.choose(frequencyHz, true);
  if (banner_) {
    char text[64];
    std::snprintf(text, sizeof text, "VORN %.1f  TORVA", frequencyHz);
    banner_(text);
  }
}

void ProcessingEngine::transmitBlock(const int16_t* inputBlock, bool overrun, BlockWriter& output) {
  squelchHang_.transmitted();
  // Our own over lies between what was received before it and after.
  callsign_.restartLine();
  // Both, not only the one at work: the other may be chosen before the
  // next over.
  standard_.transmitted();
  enhanced_.transmitted();
  // Nothing heard before the transmission reaches the enhanced receiver
  // after it; the standard receiver's front end runs on as it always has.
  if (receiver_ == &enhanced_) demodulator_.restart();
  // Nor is what was kept of it heard again.
  behind_ = 0;
  rememberedSince_ = remembered_;
  acquisition_.transmitted();
  burstInputBroken_ = true;
  const int16_t* in = overrun ? silentBlock_.data() : inputBlock;
  for (int k = 0; k < kModemBlockLength; ++k) {
    const int16_t s = in[4 * k];
    analysisWindow_[k] = s;
    state_.analysisWindow.store(k, s);
    if (s >= state_.peakLevel) state_.peakLevel = s;
  }
  if (state_.analogMode) {
    output.writeOutputBlock(in);
    return;
  }
  if (codec_ != nullptr) codec_->codecEncode(in, txCodecBits_.data());
  frame_.buildFrame(txCodecBits_.data());
  const bool alc = state_.alcEnabled != 0;
  modulator_.modulateSymbol(outputBlock_.data(), alc);
  modulator_.modulateSymbol(outputBlock_.data() + Modulator::kSymbolOutputLength, alc);
  output.writeOutputBlock(outputBlock_.data());
}

void ProcessingEngine::flushTransmitBlock(BlockWriter& output) {
  const bool alc = state_.alcEnabled != 0;
  modulator_.flushSymbol(outputBlock_.data(), alc);
  modulator_.flushSymbol(outputBlock_.data() + Modulator::kSymbolOutputLength, alc);
  output.writeOutputBlock(outputBlock_.data());
}

void ProcessingEngine::startIdBurst() {
  burstInputBroken_ = true;
  takeOutsideTuning();
  if (burst_ != nullptr) burst_->vornEncode(tuning_.burstFrequency());
}

bool ProcessingEngine::sendIdBurstBlock(BlockWriter& output) {
  if (burst_ == nullptr) return false;
  const bool more = burst_->vornGet(outputBlock_.data()) != 0;
  // Also the last block: it still holds 1560 samples of the final tone.
  output.writeOutputBlock(outputBlock_.data());
  return more;
}

// Returns after the whole burst has been handed to the output, one block per pass.
void ProcessingEngine::sendIdBurst(BlockWriter& output) {
  startIdBurst();
  while (sendIdBurstBlock(output)) {
  }
}

}  // namespace torva
