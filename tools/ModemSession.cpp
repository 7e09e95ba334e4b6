#include "tools/ModemSession.h"

#include <algorithm>
#include <cmath>

#include "dsp/CodecAdapter.h"
#include "dsp/Saturate.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/VornPort.h"
#include "vorn/vorn.h"

namespace torva {

namespace {

constexpr int kBlock = ProcessingEngine::kBlockLength;
// The modulator's tails and the receiver's filters: enough silence after
// the last frame for the receiver to decide its second symbol.
constexpr int kFlushBlocks = 3;

class VectorWriter : public BlockWriter {
 public:
  explicit VectorWriter(std::vector<int16_t>& samples) : samples_(samples) {}
  bool writeOutputBlock(const int16_t* block) override {
    samples_.insert(samples_.end(), block, block + kBlock);
    return false;
  }

 private:
  std::vector<int16_t>& samples_;
};

// Keeps only the last block written since the previous take.
class LastBlockWriter : public BlockWriter {
 public:
  bool writeOutputBlock(const int16_t* block) override {
    std::copy(block, block + kBlock, last_.begin());
    written_ = true;
    return false;
  }
  bool take(std::array<int16_t, kBlock>& out) {
    if (!written_) return false;
    out = last_;
    written_ = false;
    return true;
  }

 private:
  std::array<int16_t, kBlock> last_{};
  bool written_ = false;
};

// Hands the transmit block step prepared frames in place of the encoder.
class FrameSource : public VoiceCodecPort {
 public:
  explicit FrameSource(const std::vector<CodecFrame>& frames) : frames_(frames) {}
  void codecEncode(const int16_t*, uint8_t* bits) override {
    const CodecFrame& f = frames_[next_++];
    std::copy(f.begin(), f.end(), bits);
  }
  void codecDecode(const uint8_t*, int16_t* out) override { std::fill(out, out + kBlock, 0); }

 private:
  const std::vector<CodecFrame>& frames_;
  std::size_t next_ = 0;
};

int16_t toSample(double v) { return toSample16(std::nearbyint(v)); }

int frameDistance(const CodecFrame& a, const CodecFrame& b) {
  int d = 0;
  for (int i = 0; i < kCodecBitCount; ++i) d += a[i] != b[i];
  return d;
}

}  // namespace

namespace {

// The transmit set-up of the terminal from its zero state, then one transmit
// block per input block and the flushing tail.
template <typename NextBlock>
std::vector<int16_t> transmit(std::size_t blocks, const TransmitSettings& settings,
                              VoiceCodecPort& codec, NextBlock nextBlock) {
  TerminalState state;
  state.splitMode = settings.split ? 1 : 0;
  state.alcEnabled = settings.alc ? 1 : 0;
  state.rxActive = 0;
  state.txActive = 1;
  ProcessingEngine engine(state);
  std::string callsign = settings.callsign;
  engine.setCallsign(callsign);
  engine.initSpectrumTables();
  engine.modemInit();
  state.centreFrequency = settings.frequencyHz;
  engine.retune(settings.frequencyHz);
  engine.setVoiceCodec(&codec);

  std::vector<int16_t> out;
  out.reserve((blocks + kFlushBlocks) * kBlock);
  VectorWriter writer(out);
  VornPort vorn;
  if (settings.idBurst) {
    engine.setIdBurst(&vorn, {});
    engine.sendIdBurst(writer);
  }
  std::array<int16_t, kBlock> microphone{};
  for (std::size_t b = 0; b < blocks; ++b) {
    nextBlock(b, microphone);
    engine.transmitBlock(microphone.data(), false, writer);
  }
  for (int i = 0; i < kFlushBlocks; ++i) engine.flushTransmitBlock(writer);
  return out;
}

}  // namespace

std::vector<int16_t> transmitFrames(const std::vector<CodecFrame>& frames,
                                    const TransmitSettings& settings) {
  FrameSource source(frames);
  return transmit(frames.size(), settings, source, [](std::size_t, auto&) {});
}

std::vector<int16_t> transmitSpeech(const std::vector<double>& speech,
                                    const TransmitSettings& settings) {
  CodecAdapter codec;
  codec.codecInit();
  const std::size_t blocks = (speech.size() + kBlock - 1) / kBlock;
  return transmit(blocks, settings, codec, [&](std::size_t b, std::array<int16_t, kBlock>& block) {
    for (int i = 0; i < kBlock; ++i) {
      const std::size_t n = b * kBlock + i;
      block[i] = n < speech.size() ? toSample(speech[n]) : 0;
    }
  });
}

struct ReceiveSession::Chain {
  TerminalState state;
  ProcessingEngine engine{state};
  CodecAdapter codec;
  VornPort vorn;
  LastBlockWriter writer;
  std::array<int16_t, kBlock> played{};
  int linesSeen = 0;
};

ReceiveSession::ReceiveSession(const ReceiveSettings& settings, std::vector<int16_t>* voice,
                               std::function<void(const std::string&)> onCallsign,
                               std::function<void(double)> onBurst)
    : chain_(std::make_unique<Chain>()), voice_(voice), onCallsign_(std::move(onCallsign)),
      onBurst_(std::move(onBurst)) {
  TerminalState& state = chain_->state;
  ProcessingEngine& engine = chain_->engine;
  state.squelchThreshold = settings.squelchThreshold;
  state.analogMode = settings.analog ? 1 : 0;
  engine.initSpectrumTables();
  engine.modemInit();
  state.centreFrequency = settings.frequencyHz;
  engine.retune(settings.frequencyHz);
  if (voice_ != nullptr && !settings.analog) {
    chain_->codec.codecInit();
    engine.setVoiceCodec(&chain_->codec);
  }
  if (settings.detectId) {
    init_vorn();
    state.detectIdBurst = 1;
    engine.setIdBurst(&chain_->vorn, [this](const std::string&) {
      const double f = chain_->vorn.getrsfreq();
      result_.bursts.push_back(f);
      if (onBurst_) onBurst_(f);
    });
  }
  engine.setFrameListener([this](const uint8_t* bits) {
    CodecFrame f;
    std::copy(bits, bits + kCodecBitCount, f.begin());
    result_.frames.push_back(f);
    if (chain_->state.squelchOpen) ++result_.squelchOpenFrames;
  });
}

ReceiveSession::~ReceiveSession() = default;

void ReceiveSession::receiveBlock(const int16_t* block) {
  Chain& c = *chain_;
  c.engine.receiveBlock(block, c.writer);
  if (voice_ != nullptr) {
    if (!c.writer.take(c.played)) c.played.fill(0);
    voice_->insert(voice_->end(), c.played.begin(), c.played.end());
  }
  result_.centrePerBlock.push_back(c.state.centreFrequency);
  result_.squelchPerBlock.push_back(static_cast<uint8_t>(c.state.squelchOpen.load()));
  const int lines = c.engine.callsign().completedLines();
  if (lines != c.linesSeen) {
    c.linesSeen = lines;
    char text[CallsignChannel::kLineCapacity];
    // The terminal shows callsign text only while the squelch is open.
    if (c.state.squelchOpen && c.engine.callsign().takeCallsignLine(text) > 0) {
      result_.callsigns.emplace_back(text);
      if (onCallsign_) onCallsign_(text);
    }
  }
  result_.centreFrequencyHz = c.state.centreFrequency;
  result_.phaseErrorPower = c.state.phaseErrorPower;
}

ReceiveResult receiveSamples(const std::vector<double>& samples, const ReceiveSettings& settings,
                             std::vector<int16_t>* voice,
                             const std::function<void(const std::string&)>& onCallsign,
                             const std::function<void(double)>& onBurst) {
  ReceiveSession session(settings, voice, onCallsign, onBurst);
  std::array<int16_t, kBlock> block{};
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    for (int i = 0; i < kBlock; ++i) {
      const std::size_t n = start + i;
      block[i] = n < samples.size() ? toSample(samples[n]) : 0;
    }
    session.receiveBlock(block.data());
  }
  return session.result();
}

ErrorCount countFrameErrors(const std::vector<CodecFrame>& sent,
                            const std::vector<CodecFrame>& received, int skip) {
  constexpr long kMaxSlip = 8;
  ErrorCount c;
  const long rxCount = static_cast<long>(received.size());
  const auto distanceAt = [&](int sentIndex, long rxIndex) {
    if (rxIndex < 0 || rxIndex >= rxCount) return kCodecBitCount;
    return frameDistance(sent[sentIndex], received[rxIndex]);
  };
  const int sentCount = static_cast<int>(sent.size());
  long lead = 0;
  long best = -1;
  for (long candidate = -2; candidate <= 12; ++candidate) {
    long total = 0;
    for (int j = skip; j < std::min(skip + 40, sentCount); ++j) total += distanceAt(j, j + candidate);
    if (best < 0 || total < best) {
      best = total;
      lead = candidate;
    }
  }
  c.leadFrames = lead;
  for (int j = skip; j < sentCount; ++j) {
    int d = distanceAt(j, j + lead);
    if (d > kCodecBitCount / 4) {
      // After a fade the receiver may have skipped or repeated a few frames.
      // A random frame lies within 6 bits of a sent one with a probability
      // near 1e-9, so a match that close is the sent frame.
      for (long slip = 1; slip <= kMaxSlip; ++slip) {
        bool found = false;
        for (long sign : {-1L, 1L}) {
          const int alt = distanceAt(j, j + lead + sign * slip);
          if (alt <= kCodecBitCount / 9 && alt < d) {
            d = alt;
            lead += sign * slip;
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
    const bool missing = j + lead < 0 || j + lead >= rxCount;
    c.bits += kCodecBitCount;
    // A frame never received is a lost frame; its bits count as guessed.
    c.bitErrors += missing ? kCodecBitCount / 2 : d;
    c.frames += 1;
    c.frameErrors += (missing || d > 0) ? 1 : 0;
  }
  return c;
}

}  // namespace torva
