/*
 * Turns speech into codec frames, passes them through a simulated channel and a receiver, and
 * aligns the result with what was sent. Frames collected by SpeechFrames suit sendThrough, whose
 * samples suit receiveFrames. bestLead then finds the shift between sent and received frames,
 * scoring with bitDistance.
 */
#include "bench/SpeechThroughModem.h"

#include <algorithm>

#include "tools/ModemSession.h"

namespace torva {

void SpeechFrames::add(const std::vector<double>& speech48k) {
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t at = 0; at + kBlockLength <= speech48k.size(); at += kBlockLength) {
    for (int k = 0; k < kBlockLength; ++k) block[std::size_t(k)] = toBlockSample(speech48k[at + std::size_t(k)]);
    // Scratch for the encoder; only the first kCodecBits entries go into the frame.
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
  // Filtered in place: input and output are the same buffer.
  simulator.process(signal.data(), signal.data(), signal.size());
  return signal;
}

ReceiveResult receiveFrames(ReceiverKind kind, const std::vector<double>& signal) {
  ReceiveSettings settings;
  settings.receiver = kind;
  settings.squelchThreshold = 15;
  return receiveSamples(signal, settings);
}

int bitDistance(const CodecFrame& a, const CodecFrame& b) {
  int d = 0;
  for (int i = 0; i < kCodecBits; ++i) d += a[std::size_t(i)] != b[std::size_t(i)];
  return d;
}

int bestLead(const std::vector<CodecFrame>& sent, const std::vector<CodecFrame>& got, std::size_t from,
             std::size_t count, int widest) {
  int best = 0;
  // Below any real score, so the first lead tried is taken even at 0: with nothing to compare, the
  // result is -widest. Ties keep the smaller lead.
  long bestScore = -1;
  for (int lead = -widest; lead <= widest; ++lead) {
    long score = 0;
    for (std::size_t i = from; i < std::min(got.size(), from + count); ++i) {
      // Signed, so that i = 1 with lead -3 gives -2 and is skipped instead of wrapping.
      const long j = static_cast<long>(i) + lead;
      if (j >= 0 && j < static_cast<long>(sent.size())) score += kCodecBits - bitDistance(sent[std::size_t(j)], got[i]);
    }
    if (score > bestScore) {
      bestScore = score;
      best = lead;
    }
  }
  return best;
}

}  // namespace torva
