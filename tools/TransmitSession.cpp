#include "tools/TransmitSession.h"

#include <algorithm>
#include <array>

#include "dsp/CodecAdapter.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/VornPort.h"

namespace torva {

namespace {

constexpr int kBlock = ProcessingEngine::kBlockLength;
// The modulator's tails and the receiver's filters: enough silence after
// the last frame for the receiver to decide its second symbol.
constexpr int kFlushBlocks = 3;

// Hands the transmit block step a prepared frame in place of the encoder.
class FrameSource : public VoiceCodecPort {
 public:
  void set(const CodecFrame& frame) { frame_ = frame; }
  void codecEncode(const int16_t*, uint8_t* bits) override { std::copy(frame_.begin(), frame_.end(), bits); }
  void codecDecode(const uint8_t*, int16_t* out) override { std::fill(out, out + kBlock, 0); }

 private:
  CodecFrame frame_{};
};

}  // namespace

struct TransmitSession::Chain {
  TerminalState state;
  ProcessingEngine engine{state};
  CodecAdapter codec;
  FrameSource frames;
  VornPort vorn;
  bool idBurst = false;
  std::array<int16_t, kBlock> silence{};
};

TransmitSession::TransmitSession(const TransmitSettings& settings, Source source, BlockWriter& output)
    : chain_(std::make_unique<Chain>()), output_(output) {
  TerminalState& state = chain_->state;
  ProcessingEngine& engine = chain_->engine;
  state.splitMode = settings.split ? 1 : 0;
  state.alcEnabled = settings.alc ? 1 : 0;
  state.rxActive = 0;
  state.txActive = 1;
  std::string callsign = settings.callsign;
  engine.setCallsign(callsign);
  engine.initSpectrumTables();
  engine.modemInit();
  state.centreFrequency = settings.frequencyHz;
  engine.retune(settings.frequencyHz);
  if (source == Source::Speech) {
    chain_->codec.codecInit();
    engine.setVoiceCodec(&chain_->codec);
  } else {
    engine.setVoiceCodec(&chain_->frames);
  }
  chain_->idBurst = settings.idBurst;
}

TransmitSession::~TransmitSession() = default;

void TransmitSession::begin() {
  if (begun_) return;
  begun_ = true;
  if (chain_->idBurst) {
    chain_->engine.setIdBurst(&chain_->vorn, {});
    chain_->engine.sendIdBurst(output_);
  }
}

void TransmitSession::transmitSpeech(const int16_t* block) {
  begin();
  chain_->engine.transmitBlock(block, false, output_);
}

void TransmitSession::transmitFrame(const CodecFrame& frame) {
  begin();
  chain_->frames.set(frame);
  chain_->engine.transmitBlock(chain_->silence.data(), false, output_);
}

void TransmitSession::finish() {
  begin();
  for (int i = 0; i < kFlushBlocks; ++i) chain_->engine.flushTransmitBlock(output_);
}

}  // namespace torva
