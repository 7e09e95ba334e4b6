#include "bench/SpeechThroughModem.h"

#include <algorithm>

#include "tools/ModemSession.h"

namespace torva {

void SpeechFrames::add(const std::vector<double>& speech48k) {
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t at = 0; at + kBlockLength <= speech48k.size(); at += kBlockLength) {
    for (int k = 0; k < kBlockLength; ++k) block[std::size_t(k)] = toBlockSample(speech48k[at + std::size_t(k)]);
    std::array<uint8_t, 64> bits{};
    adapter_.codecEncode(block.data(), bits.data());
    CodecFrame frame{};
    std::copy(bits.begin(), bits.begin() + kCodecBits, frame.begin());
    frames_.push_back(frame);
  }
}

std::vector<double> sendThrough(const std::vector<CodecFrame>& frames, ChannelModel model, double snrDb,
                                uint64_t seed) {
  const std::vector<int16_t> tx = transmitFrames(frames, TransmitSettings{});
  std::vector<double> signal(tx.begin(), tx.end());
  ChannelSettings cs;
  cs.model = model;
  cs.snrDb = snrDb;
  cs.seed = seed;
  ChannelSimulator simulator(cs, meanPower(signal.data(), signal.size()));
  simulator.process(signal.data(), signal.data(), signal.size());
  return signal;
}

ReceivedFrames receiveFrames(ReceiverKind kind, const std::vector<double>& signal) {
  ReceiveSettings settings;
  settings.receiver = kind;
  settings.squelchThreshold = 15;
  ReceivedFrames r;
  ReceiveEvents events;
  events.softFrame = [&](const CodecFrame& f, const float* l) {
    r.bits.push_back(f);
    r.llrs.emplace_back();
    std::copy(l, l + kCodecBits, r.llrs.back().begin());
  };
  ReceiveSession session(settings, nullptr, events);
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t at = 0; at < signal.size(); at += kBlockLength) {
    toBlock(signal.data() + at, std::min<std::size_t>(kBlockLength, signal.size() - at), block.data());
    session.receiveBlock(block.data());
  }
  session.finish();
  return r;
}

int bitDistance(const CodecFrame& a, const CodecFrame& b) {
  int d = 0;
  for (int i = 0; i < kCodecBits; ++i) d += a[std::size_t(i)] != b[std::size_t(i)];
  return d;
}

}  // namespace torva
