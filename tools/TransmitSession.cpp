/*
 * Turns speech blocks or prepared codec frames into modulated blocks for a BlockWriter. Both
 * inputs take the same engine step: speech goes in as samples, while a frame is stored in a codec
 * object that the engine calls instead of its own encoder. Whichever public call comes first
 * triggers the optional identification burst. Call finish() after the last block, and keep the
 * output alive as long as the session, which holds only a reference to it.
 */
#include "tools/TransmitSession.h"

#include <algorithm>
#include <array>

#include "engine/SignalChain.h"

namespace torva {

namespace {

// The modulator's tails and the receiver's filters: enough silence after
// the last frame for the receiver to decide its second symbol.
constexpr int kFlushBlocks = 3;

// Hands the transmit block step a prepared frame in place of the encoder.
class FrameSource : public VoiceCodecPort {
 public:
  void set(const CodecFrame& frame) { frame_ = frame; }
  // Ignores the samples and copies the whole stored frame, so bits must have room for a full
  // CodecFrame.
  void codecEncode(const int16_t*, uint8_t* bits) override { std::copy(frame_.begin(), frame_.end(), bits); }
  void codecDecode(const uint8_t*, int16_t* out) override { std::fill(out, out + kBlockLength, 0); }

 private:
  CodecFrame frame_{};
};

ChainOptions chainOptions(const TransmitSettings& settings, TransmitSession::Source source) {
  ChainOptions o;
  o.frequencyHz = settings.frequencyHz;
  o.split = settings.split;
  o.voiceCodec = source == TransmitSession::Source::Speech;
  o.burstLibrary = settings.idBurst;
  return o;
}

}  // namespace

struct TransmitSession::Chain {
  Chain(const TransmitSettings& settings, Source source) : signal(chainOptions(settings, source)) {}
  SignalChain signal;
  FrameSource frames;
  bool idBurst = false;
  std::array<int16_t, kBlockLength> silence{};
};

TransmitSession::TransmitSession(const TransmitSettings& settings, Source source, BlockWriter& output)
    : chain_(std::make_unique<Chain>(settings, source)), output_(output) {
  TerminalState& state = chain_->signal.state;
  ProcessingEngine& engine = chain_->signal.engine;
  state.alcEnabled = settings.alc ? 1 : 0;
  state.rxActive = 0;
  state.txActive = 1;
  engine.setCallsign(settings.callsign);
  // The frame source sits in the heap-allocated Chain, so its address stays the same for the
  // session's life.
  if (source == Source::Frames) engine.setVoiceCodec(&chain_->frames);
  chain_->idBurst = settings.idBurst;
}

TransmitSession::~TransmitSession() = default;

void TransmitSession::begin() {
  if (begun_) return;
  // Set even when no burst is wanted, so later calls return at once.
  begun_ = true;
  if (chain_->idBurst) chain_->signal.engine.sendIdBurst(output_);
}

void TransmitSession::transmitSpeech(const int16_t* block) {
  begin();
  chain_->signal.engine.transmitBlock(block, false, output_);
}

void TransmitSession::transmitFrame(const CodecFrame& frame) {
  begin();
  // Stored before the block step, which fetches the frame through codecEncode().
  chain_->frames.set(frame);
  chain_->signal.engine.transmitBlock(chain_->silence.data(), false, output_);
}

void TransmitSession::finish() {
  // With no input at all, the burst still goes out ahead of the flush.
  begin();
  for (int i = 0; i < kFlushBlocks; ++i) chain_->signal.engine.flushTransmitBlock(output_);
}

}  // namespace torva
