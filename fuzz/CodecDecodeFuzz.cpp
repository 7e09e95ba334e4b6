// The codec's decode through its C interface on any 54 bytes per frame, as
// a receiver decodes frame after frame of noise after syn_init. Only bit 0
// of each byte counts: decoding the same frames again with the upper bits
// cleared must give the very same samples.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "codec/codec.h"
#include "fuzz/FuzzChecks.h"

namespace {

constexpr std::size_t kBits = 54;
constexpr std::size_t kSpeech = 320;

std::vector<short> decodeAll(const uint8_t* data, std::size_t size, bool lowBitOnly) {
  std::vector<short> out;
  std::array<unsigned char, kBits> bits{};
  std::array<short, kSpeech> speech{};
  syn_init();
  for (std::size_t at = 0; at < size; at += kBits) {
    bits.fill(0);
    std::memcpy(bits.data(), data + at, size - at < kBits ? size - at : kBits);
    if (lowBitOnly) {
      for (auto& b : bits) b &= 1;
    }
    decode(bits.data(), speech.data());
    out.insert(out.end(), speech.begin(), speech.end());
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const auto asGiven = decodeAll(data, size, false);
  const auto lowBits = decodeAll(data, size, true);
  for (std::size_t i = 0; i < asGiven.size(); ++i) {
    if (asGiven[i] != lowBits[i]) torva::fuzz::fail("decode depends on bits above bit 0", asGiven[i], i);
  }
  return 0;
}
