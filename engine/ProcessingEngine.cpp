#include "engine/ProcessingEngine.h"

#include <cmath>
#include <cstdio>

#include "dsp/Saturate.h"
#include "engine/TerminalState.h"

namespace torva {

ProcessingEngine::ProcessingEngine(TerminalState& state)
    : state_(state),
      tuning_(state),
      frame_(bits_, callsign_),
      modulator_(tables_, frame_, tuning_, state),
      timing_(state, tuning_, bits_, callsign_, rxCodecBits_),
      demodulator_(tables_, tuning_, timing_) {}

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

  if (state_.analogMode) {
    output.writeOutputBlock(inputBlock);
    return;
  }

  for (int h = 0; h < 2; ++h) {
    for (int k = 0; k < kHalfBlockLength; ++k) {
      demodulator_.demodulateSample(rxBlock12k_[kHalfBlockLength * h + k]);
    }
    const bool open = squelchDecision(state_.squelchThreshold, state_.phaseErrorPower);
    state_.squelchOpen = open ? 1 : 0;
    if (state_.retunePending) {
      tuning_.retune(state_.centreFrequency);
      state_.retunePending = 0;
    }
    if (state_.frameReady != 0) {
      state_.frameReady = 0;
      if (frameListener_) frameListener_(rxCodecBits_.data());
      if (open && codec_ != nullptr) {
        codec_->codecDecode(rxCodecBits_.data(), outputBlock_.data());
        output.writeOutputBlock(outputBlock_.data());
      }
    }
  }
}

void ProcessingEngine::feedAnalysisWindow() {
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
  for (std::size_t j = 1; j < spectrumBins_.size(); ++j) state_.spectrumBins.store(j, spectrumBins_[j]);
  windowFill_ = 0;
  state_.spectrumCount = state_.spectrumCount + 1;

  if (state_.detectIdBurst && burst_ != nullptr && burst_->vornCheck(analysisWindow_.data()) != 0) {
    const double f = burst_->getrsfreq();
    state_.centreFrequency = f;
    tuning_.retune(f);
    if (banner_) {
      char text[64];
      std::snprintf(text, sizeof text, "VORN %.1f  TORVA", f);
      banner_(text);
    }
  }
}

void ProcessingEngine::transmitBlock(const int16_t* inputBlock, bool overrun, BlockWriter& output) {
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
  modulator_.modulateSymbol(outputBlock_.data());
  modulator_.modulateSymbol(outputBlock_.data() + Modulator::kSymbolOutputLength);
  output.writeOutputBlock(outputBlock_.data());
}

void ProcessingEngine::flushTransmitBlock(BlockWriter& output) {
  modulator_.flushSymbol(outputBlock_.data());
  modulator_.flushSymbol(outputBlock_.data() + Modulator::kSymbolOutputLength);
  output.writeOutputBlock(outputBlock_.data());
}

void ProcessingEngine::startIdBurst() {
  if (burst_ != nullptr) burst_->vornEncode(tuning_.burstFrequency());
}

bool ProcessingEngine::sendIdBurstBlock(BlockWriter& output) {
  if (burst_ == nullptr) return false;
  const bool more = burst_->vornGet(outputBlock_.data()) != 0;
  // Also the last block: it still holds 1560 samples of the final tone.
  output.writeOutputBlock(outputBlock_.data());
  return more;
}

void ProcessingEngine::sendIdBurst(BlockWriter& output) {
  startIdBurst();
  while (sendIdBurstBlock(output)) {
  }
}

}  // namespace torva
