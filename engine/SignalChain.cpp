/*
 * Owns the optional codec and burst objects and gives the engine plain pointers to them, so the
 * engine works without any option set.
 */
#include "engine/SignalChain.h"

#include "dsp/CodecAdapter.h"
#include "dsp/InstanceCodec.h"
#include "engine/EnhancedBurstPort.h"
#include "engine/VornInstancePort.h"
#include "vorn/VornLibrary.h"

namespace torva {

SignalChain::SignalChain(ChainOptions options) {
  state.splitMode = options.split ? 1 : 0;
  engine.initSpectrumTables();
  engine.modemInit();
  if (options.voiceCodec) {
    codec_ = std::make_unique<InstanceCodec>();
    adapter_ = std::make_unique<CodecAdapter>(*codec_);
    adapter_->codecInit();
    engine.setVoiceCodec(adapter_.get());
  }
  if (options.burstLibrary) {
    vorn_ = std::make_unique<VornLibrary>();
    vorn_->initVorn();
    vornPort_ = std::make_unique<VornInstancePort>(*vorn_);
    engine.setIdBurst(vornPort_.get(), std::move(options.banner));
    if (options.enhancedDetector) {
      detector_ = std::make_unique<EnhancedBurstPort>();
      engine.setBurstDetector(detector_.get());
    }
  }
  // modemInit has tuned to 1500 Hz, so the wanted frequency must follow it.
  state.centreFrequency = options.frequencyHz;
  engine.retune(options.frequencyHz);
}

// Defined here because deleting the unique_ptr members needs the complete types included above.
SignalChain::~SignalChain() = default;

}  // namespace torva
