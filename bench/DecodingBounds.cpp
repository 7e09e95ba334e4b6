// How much of the voice a fading channel leaves is still to be won by
// decoding: the frames the enhanced receiver gives for one speech file are
// decoded once as the terminal decodes them, and once with help no real
// decoder has. bench/codec_quality --bounds runs it per file and scores the
// speech; where even the helped decoding misses a word error target, the
// target is out of reach of any decoder of these bits.
//
// Modes:
//   received    the hard bits and their LLRs, as the terminal decodes them
//   erasures    each wrong bit's LLR set to 0 and each right bit made sure:
//               a decoder told exactly which bits are wrong
//   correct:K   every frame with at most K bit errors corrected, the rest as
//               received: a free code over all 54 bits (correcting K errors
//               in 54 bits takes far more than the frame's 6 check bits:
//               at least 11 for K = 2)
//   error-free  the bits as sent: what the frames the receiver never gave
//               cost against the codec alone
//
// The speech is encoded as the terminal encodes it, sent as one over,
// passed through the channel (noise in 3 kHz) and received with the squelch
// open. Frames that lie outside the over (decoded from noise before it
// starts; the squelch would mute them) are left out. The receiver does not
// slip frames, so one lead over the whole over aligns the frames.
//
// Usage: bench_decoding_bounds MODE CHANNEL SNR SEED SPEECH.wav OUT.wav
// (OUT: 48000/s, through the terminal's decode path.)

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "bench/SpeechThroughModem.h"
#include "tools/AudioFile.h"

namespace {

using namespace torva;

constexpr float kSure = 16.0f;  // the receiver's clamp

enum class Help { None, Erasures, Correct, ErrorFree };

struct Mode {
  Help help = Help::None;
  int correctable = 0;
};

bool parseMode(const std::string& s, Mode& mode) {
  if (s == "received") {
    mode.help = Help::None;
  } else if (s == "erasures") {
    mode.help = Help::Erasures;
  } else if (s == "error-free") {
    mode.help = Help::ErrorFree;
  } else if (s.rfind("correct:", 0) == 0 && s.size() > 8) {
    char* end = nullptr;
    const long k = std::strtol(s.c_str() + 8, &end, 10);
    if (*end != '\0' || k < 1 || k > kCodecBits) return false;
    mode.help = Help::Correct;
    mode.correctable = static_cast<int>(k);
  } else {
    return false;
  }
  return true;
}

void makeSure(const CodecFrame& frame, uint8_t* bits, float* llrs) {
  for (int b = 0; b < kCodecBits; ++b) {
    bits[b] = frame[std::size_t(b)];
    llrs[b] = frame[std::size_t(b)] ? kSure : -kSure;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Mode mode;
  const auto model = argc == 7 ? parseChannelModel(argv[2]) : std::nullopt;
  char* snrEnd = nullptr;
  char* seedEnd = nullptr;
  const double snrDb = argc == 7 ? std::strtod(argv[3], &snrEnd) : 0.0;
  const unsigned long long seed = argc == 7 ? std::strtoull(argv[4], &seedEnd, 10) : 0;
  if (argc != 7 || !parseMode(argv[1], mode) || !model || *snrEnd != '\0' || *seedEnd != '\0') {
    std::fprintf(stderr,
                 "usage: bench_decoding_bounds received|erasures|correct:K|error-free CHANNEL SNR SEED SPEECH.wav "
                 "OUT.wav\n");
    return 2;
  }
  std::vector<double> speech;
  std::string error;
  if (!readAudio48k(argv[5], speech, error)) {
    std::fprintf(stderr, "bench_decoding_bounds: %s\n", error.c_str());
    return 1;
  }
  SpeechFrames frames;
  frames.add(speech);
  const std::vector<CodecFrame>& sent = frames.frames();
  const ReceiveResult got = receiveFrames(ReceiverKind::Enhanced, sendThrough(sent, *model, snrDb, seed));
  // No slips to follow (the receiver makes none), and at most a few frames
  // of noise before the over.
  const int lead = bestLead(sent, got.frames, 0, got.frames.size(), 10);

  InstanceCodec codec;
  CodecAdapter decoder(codec);
  decoder.codecInit();
  std::vector<int16_t> out;
  std::array<int16_t, kBlockLength> block{};
  long frameCount = 0, bitErrors = 0;
  for (std::size_t i = 0; i < got.frames.size(); ++i) {
    const long j = static_cast<long>(i) + lead;
    if (j < 0 || j >= static_cast<long>(sent.size())) continue;
    const CodecFrame& want = sent[std::size_t(j)];
    std::array<uint8_t, kCodecBits> bits{};
    std::array<float, kCodecBits> llrs = got.llrs[i];
    std::copy(got.frames[i].begin(), got.frames[i].end(), bits.begin());
    const int wrong = bitDistance(want, got.frames[i]);
    ++frameCount;
    bitErrors += wrong;
    switch (mode.help) {
      case Help::None: break;
      case Help::Erasures:
        for (int b = 0; b < kCodecBits; ++b) {
          const auto bs = std::size_t(b);
          llrs[bs] = bits[bs] != want[bs] ? 0.0f : (bits[bs] ? kSure : -kSure);
        }
        break;
      case Help::Correct:
        if (wrong <= mode.correctable) makeSure(want, bits.data(), llrs.data());
        break;
      case Help::ErrorFree: makeSure(want, bits.data(), llrs.data()); break;
    }
    decoder.codecDecodeSoft(bits.data(), llrs.data(), block.data());
    out.insert(out.end(), block.begin(), block.end());
  }
  std::fprintf(stderr, "bench_decoding_bounds: %ld of %zu frames, BER %.2e\n", frameCount, sent.size(),
               double(bitErrors) / std::max(1L, frameCount * kCodecBits));
  if (!writeWav48k(argv[6], out, error)) {
    std::fprintf(stderr, "bench_decoding_bounds: %s\n", error.c_str());
    return 1;
  }
  return 0;
}
