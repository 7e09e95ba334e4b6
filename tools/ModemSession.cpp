/*
 * Runs whole recordings through the streaming transmit and receive sessions by cutting them into
 * blocks and collecting in vectors what the sessions hand out. Blocks go in order, then finish()
 * drains what the session still holds, so results are complete only after it. The writers and
 * callbacks hold references to local results, which are therefore declared before the session that
 * uses them.
 */
#include "tools/ModemSession.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "base/Saturate.h"
#include "engine/ProcessingEngine.h"

namespace torva {

namespace {


class VectorWriter : public BlockWriter {
 public:
  explicit VectorWriter(std::vector<int16_t>& samples) : samples_(samples) {}
  bool writeOutputBlock(const int16_t* block) override {
    samples_.insert(samples_.end(), block, block + kBlockLength);
    return false;
  }

 private:
  std::vector<int16_t>& samples_;
};

}  // namespace

int16_t toBlockSample(double v) { return toSample16(std::nearbyint(v)); }

void toBlock(const double* samples, std::size_t valid, int16_t* block) {
  for (std::size_t i = 0; i < kBlockLength; ++i) block[i] = i < valid ? toBlockSample(samples[i]) : 0;
}

std::vector<int16_t> transmitFrames(const std::vector<CodecFrame>& frames,
                                    const TransmitSettings& settings) {
  std::vector<int16_t> out;
  VectorWriter writer(out);
  TransmitSession session(settings, TransmitSession::Source::Frames, writer);
  for (const CodecFrame& f : frames) session.transmitFrame(f);
  session.finish();
  return out;
}

std::vector<int16_t> transmitSpeech(const std::vector<double>& speech,
                                    const TransmitSettings& settings) {
  std::vector<int16_t> out;
  VectorWriter writer(out);
  TransmitSession session(settings, TransmitSession::Source::Speech, writer);
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t start = 0; start < speech.size(); start += kBlockLength) {
    // 5000 samples make three blocks: 1920, 1920, and 1160 followed by 760 zeros. Empty speech
    // makes none, and finish() still runs.
    toBlock(speech.data() + start, std::min<std::size_t>(kBlockLength, speech.size() - start), block.data());
    session.transmitSpeech(block.data());
  }
  session.finish();
  return out;
}

ReceiveResult receiveSamples(const std::vector<double>& samples, const ReceiveSettings& settings,
                             std::vector<int16_t>* voice,
                             const std::function<void(const std::string&)>& onCallsign,
                             const std::function<void(double)>& onBurst) {
  ReceiveResult r;
  std::vector<int16_t> discard;
  // The writer needs some vector to refer to; without voice the session gets no writer, so discard
  // stays empty. Blocks are appended to what *voice already holds.
  VectorWriter voiceWriter(voice ? *voice : discard);
  ReceiveEvents events;
  events.softFrame = [&r](const CodecFrame& f, const float* llrs) {
    r.frames.push_back(f);
    // Kept in step with frames: llrs[i] belongs to frames[i].
    r.llrs.emplace_back();
    std::copy(llrs, llrs + kCodecBits, r.llrs.back().begin());
  };
  events.callsign = [&](const std::string& line) {
    r.callsigns.push_back(line);
    if (onCallsign) onCallsign(line);
  };
  events.burst = [&](double f) {
    r.bursts.push_back(f);
    if (onBurst) onBurst(f);
  };
  ReceiveSession session(settings, voice ? &voiceWriter : nullptr, events);
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t start = 0; start < samples.size(); start += kBlockLength) {
    toBlock(samples.data() + start, std::min<std::size_t>(kBlockLength, samples.size() - start), block.data());
    session.receiveBlock(block.data());
    // Taken for input blocks only: the silence finish() feeds can still add frames and callsigns,
    // but no entries here.
    r.centrePerBlock.push_back(session.centreFrequencyHz());
    r.squelchPerBlock.push_back(static_cast<uint8_t>(session.squelchOpen()));
    r.centreFrequencyHz = session.centreFrequencyHz();
    r.phaseErrorPower = session.phaseErrorPower();
  }
  session.finish();
  r.squelchOpenFrames = static_cast<int>(session.squelchOpenFrames());
  return r;
}

// With 100 sent and 103 received the window is 104, and with both lists empty it is 1.
ErrorCount countFrameErrors(const std::vector<CodecFrame>& sent,
                            const std::vector<CodecFrame>& received, int skip) {
  // Everything is in memory already: a window as long as the longer list.
  FrameErrorCounter counter(skip, std::max(sent.size(), received.size()) + 1);
  for (const CodecFrame& f : received) counter.addReceived(f);
  for (const CodecFrame& f : sent) counter.addSent(f);
  return counter.finish();
}

}  // namespace torva
