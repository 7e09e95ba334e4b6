/*
 * Connects the signal chain to the caller's events: frames and bursts arrive through callbacks set
 * in the constructor, callsign lines by polling after each block. A block goes through the engine,
 * then one voice block is passed on, then the line shown is brought up to date. finish() takes the
 * same path with silence, so what comes out late is reported like the rest.
 */
#include "tools/ReceiveSession.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <optional>

#include "dsp/EnhancedReceiver.h"
#include "engine/SignalChain.h"
#include "engine/SquelchHang.h"
#include "station/CallsignLine.h"
#include "vorn/VornLibrary.h"

namespace torva {

namespace {


// Keeps only the last block written since the previous take.
class LastBlockWriter : public BlockWriter {
 public:
  bool writeOutputBlock(const int16_t* block) override {
    std::copy(block, block + kBlockLength, last_.begin());
    written_ = true;
    return false;
  }
  bool take(std::array<int16_t, kBlockLength>& out) {
    if (!written_) return false;
    out = last_;
    written_ = false;
    return true;
  }

 private:
  std::array<int16_t, kBlockLength> last_{};
  bool written_ = false;
};

}  // namespace

struct ReceiveSession::Chain {
  explicit Chain(ChainOptions options) : signal(std::move(options)), state(signal.state), engine(signal.engine) {}
  // state and engine refer into signal, which must stay declared before them.
  SignalChain signal;
  TerminalState& state;
  ProcessingEngine& engine;
  LastBlockWriter writer;
  std::array<int16_t, kBlockLength> played{};
  int linesSeen = 0;
  long blocks = 0;
  CallsignLine shown{SquelchHang::kHold};
};

ReceiveSession::ReceiveSession(const ReceiveSettings& settings, BlockWriter* voice, ReceiveEvents events)
    : voice_(voice), events_(std::move(events)), receiver_(settings.receiver) {
  ChainOptions options;
  options.frequencyHz = settings.frequencyHz;
  options.voiceCodec = voice_ != nullptr && !settings.analog;
  options.burstLibrary = settings.detectId;
  options.enhancedDetector = settings.enhancedDetector;
  // A detection has just retuned the record to the burst's frequency.
  options.banner = [this](const std::string&) {
    // chain_ is still null while the options are filled; it is looked up only when a detection
    // calls this.
    if (events_.burst) events_.burst(chain_->state.centreFrequency);
  };
  chain_ = std::make_unique<Chain>(std::move(options));
  TerminalState& state = chain_->state;
  ProcessingEngine& engine = chain_->engine;
  state.squelchThreshold = settings.squelchThreshold;
  state.analogMode = settings.analog ? 1 : 0;
  state.detectIdBurst = settings.detectId ? 1 : 0;
  engine.setReceiver(settings.receiver);
  engine.setSoftFrameListener([this](const uint8_t* bits, const float* llrs) {
    CodecFrame f;
    std::copy(bits, bits + kCodecBits, f.begin());
    // Counted before the callbacks, so one that reads frames() finds its own frame included.
    ++frames_;
    if (chain_->state.squelchOpen) ++squelchOpenFrames_;
    if (events_.frame) events_.frame(f);
    if (events_.softFrame) events_.softFrame(f, llrs);
  });
}

// Defined here, where Chain is complete, as unique_ptr needs to delete it.
ReceiveSession::~ReceiveSession() = default;

void ReceiveSession::receiveBlock(const int16_t* block) {
  Chain& c = *chain_;
  c.engine.receiveBlock(block, c.writer);
  if (voice_ != nullptr) {
    if (!c.writer.take(c.played)) c.played.fill(0);
    voice_->writeOutputBlock(c.played.data());
  }
  std::optional<std::string> line;
  const int lines = c.engine.completedCallsignLines();
  if (lines != c.linesSeen) {
    // Noted even when the squelch is closed, so a line completed then is not reported by a later
    // block once it opens.
    c.linesSeen = lines;
    char text[CallsignChannel::kLineCapacity];
    // The terminal shows callsign text only while the squelch is open.
    if (c.state.squelchOpen && c.engine.takeCallsignLine(text) > 0) line = std::string(text);
  }
  if (line && events_.callsign) events_.callsign(*line);
  // Each block is a look, 40 ms of signal after the last.
  const CallsignLine::Clock::time_point at{std::chrono::milliseconds(40 * c.blocks++)};
  // The time is counted in blocks, not read from a clock, so a file read faster than real time is
  // timed like a live input: the 26th block is at 25 x 40 = 1000 ms. Called on blocks without a
  // line too, so that time passes for the line shown.
  const bool changed = c.shown.observe(at, c.state.squelchOpen != 0, line, c.engine.lastCallsignLineWhole());
  if (changed && c.shown.confirmed() && events_.confirmedCallsign) events_.confirmedCallsign(c.shown.text());
}

void ReceiveSession::finish() {
  if (receiver_ != ReceiverKind::Enhanced) return;
  // Its look-ahead in blocks (a block is a frame of two symbols), and one
  // for the voice queued behind it.
  constexpr int kSymbolsPerBlock = kModemFrameBits / kSymbolBits;
  // Rounded up to whole blocks: at two symbols per block, a look-ahead of 5 would give (5 + 1) / 2
  // = 3, and one more makes 4.
  constexpr int kBlocks = (EnhancedReceiver::kLookahead + kSymbolsPerBlock - 1) / kSymbolsPerBlock + 1;
  const std::array<int16_t, kBlockLength> silence{};
  for (int b = 0; b < kBlocks; ++b) receiveBlock(silence.data());
  // And the start of an over that was heard again and plays late.
  for (int b = 0; b < 2 * VoicePlayout::kCatchUpCapacity && chain_->engine.pendingBlocks() > 0; ++b) {
    // Stops as soon as nothing is pending; the count bounds the loop should blocks stay pending.
    receiveBlock(silence.data());
  }
}

double ReceiveSession::centreFrequencyHz() const { return chain_->state.centreFrequency; }
double ReceiveSession::phaseErrorPower() const { return chain_->state.phaseErrorPower; }
double ReceiveSession::snrDb() const { return chain_->state.signalToNoise; }
bool ReceiveSession::squelchOpen() const { return chain_->state.squelchOpen != 0; }
bool ReceiveSession::lastLineWhole() const { return chain_->engine.lastCallsignLineWhole(); }

}  // namespace torva
