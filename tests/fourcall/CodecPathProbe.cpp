// The terminal's codec path (the codec library behind LibraryCodec and the
// adapter) in a program of its own, so a test can start it on another
// codec library. Reads frames of 54 bit bytes and 54 float reliabilities
// from IN, decodes each as the receiver does (soft), writes the 1920
// samples at 48000/s of each to OUT, and prints "soft" or "hard": whether
// the library it got has the soft decoder.

#include <array>
#include <cstdint>
#include <cstdio>

#include "dsp/CodecAdapter.h"
#include "dsp/LibraryCodec.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s IN OUT\n", argv[0]);
    return 2;
  }
  std::FILE* in = std::fopen(argv[1], "rb");
  std::FILE* out = std::fopen(argv[2], "wb");
  if (in == nullptr || out == nullptr) {
    std::fprintf(stderr, "cannot open %s or %s\n", argv[1], argv[2]);
    return 2;
  }
  torva::LibraryCodec library;
  torva::CodecAdapter adapter(library);
  adapter.codecInit();
  std::array<uint8_t, 54> bits{};
  std::array<float, 54> llr{};
  std::array<int16_t, 1920> speech{};
  while (std::fread(bits.data(), 1, bits.size(), in) == bits.size() &&
         std::fread(llr.data(), sizeof(float), llr.size(), in) == llr.size()) {
    adapter.codecDecodeSoft(bits.data(), llr.data(), speech.data());
    if (std::fwrite(speech.data(), sizeof(int16_t), speech.size(), out) != speech.size()) return 1;
  }
  std::fclose(in);
  if (std::fclose(out) != 0) return 1;
  std::printf("%s\n", library.hasSoftDecoder() ? "soft" : "hard");
  return 0;
}
