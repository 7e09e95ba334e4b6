#pragma once
// Codec frames for tests that send frames and look for them again:
// pseudo-random frames from a seed, and a codec whose every frame is a
// numbered pattern, so a received frame tells which one was sent.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <vector>

#include "dsp/VoiceCodecPort.h"
#include "tools/CodecFrame.h"

namespace torva::test {

inline std::vector<CodecFrame> randomFrames(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<CodecFrame> frames(static_cast<std::size_t>(n));
  for (auto& f : frames) {
    for (auto& b : f) b = static_cast<uint8_t>(rng() & 1);
  }
  return frames;
}

inline std::vector<double> toDouble(const std::vector<int16_t>& s) { return {s.begin(), s.end()}; }

// Frame n's bits: a fixed pseudo-random pattern of n, never all zeros.
inline CodecFrame numberedFrame(uint32_t n) {
  CodecFrame bits{};
  uint64_t x = 0x9e3779b97f4a7c15ull * (n + 1);
  for (auto& b : bits) {
    x ^= x >> 29;
    x *= 0xbf58476d1ce4e5b9ull;
    x ^= x >> 32;
    b = static_cast<uint8_t>(x & 1);
  }
  return bits;
}

// Encodes numbered frames 0, 1, 2, ...; decodes to silence.
class NumberingCodec : public VoiceCodecPort {
 public:
  void codecEncode(const int16_t*, uint8_t* bits) override {
    const CodecFrame f = numberedFrame(sent_++);
    std::copy(f.begin(), f.end(), bits);
  }
  void codecDecode(const uint8_t*, int16_t* out) override { std::fill(out, out + kBlockLength, int16_t{0}); }
  uint32_t sent() const { return sent_.load(); }

 private:
  std::atomic<uint32_t> sent_{0};
};

// The number of each received frame that is one of the first `sent`
// numbered frames, in the order received; others are left out.
template <typename Frames>
std::vector<int> frameNumbers(const Frames& received, uint32_t sent) {
  std::vector<int> numbers;
  for (const auto& frame : received) {
    for (uint32_t n = 0; n < sent; ++n) {
      if (std::equal(frame.begin(), frame.end(), numberedFrame(n).begin())) {
        numbers.push_back(static_cast<int>(n));
        break;
      }
    }
  }
  return numbers;
}

}  // namespace torva::test
