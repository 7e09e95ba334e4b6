// Writes the seed corpora of the fuzz targets that need real signals to
// get anywhere: a modem transmission (receive chain, loop ReadRX), an
// identification burst at 6000/s (vorn_check) and valid codec frames.
// Run once by hand (scripts/fuzz --make-seeds); the files are committed.
// Usage: fuzz_make_seeds CORPUS_DIR

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "tools/ModemSession.h"
#include "vorn/vorn.h"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const void* data, std::size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(size));
}

std::vector<torva::CodecFrame> randomFrames(int n, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<torva::CodecFrame> frames(n);
  for (auto& f : frames) {
    for (auto& b : f) b = rng() & 1;
  }
  return frames;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_make_seeds CORPUS_DIR\n");
    return 2;
  }
  const fs::path dir = argv[1];
  constexpr std::size_t kBlock = 1920;

  // Receive chain: option byte, retune word, then 12 blocks of a
  // transmission with a callsign (so sync, frames and the side channel are
  // reached), once plain and once with burst detection and a retune.
  torva::TransmitSettings tx;
  tx.callsign = "DL1ABC";
  const auto signal = torva::transmitFrames(randomFrames(10, 1), tx);
  for (const uint8_t options : {uint8_t(7 << 2), uint8_t(0x40 | 2 | (12 << 2))}) {
    std::vector<uint8_t> bytes = {options, 0x34, 0x12};
    const std::size_t n = std::min(signal.size(), 12 * kBlock);
    const auto* raw = reinterpret_cast<const uint8_t*>(signal.data());
    bytes.insert(bytes.end(), raw, raw + 2 * n);
    write(dir / "fuzz_receive_chain" / ("signal-" + std::to_string(options)), bytes.data(), bytes.size());
  }

  // Loop ReadRX: four blocks of the same signal as doubles, one refused.
  {
    std::vector<uint8_t> bytes;
    for (std::size_t b = 0; b < 4; ++b) {
      bytes.push_back(b == 2 ? 0xff : 0);
      for (std::size_t i = 0; i < kBlock; ++i) {
        const double v = signal[b * kBlock + i] + 0.75;
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof v);
      }
    }
    write(dir / "fuzz_loop_readrx" / "signal", bytes.data(), bytes.size());
  }

  // vorn_check: a whole burst, taken down to 6000/s by keeping every
  // eighth sample (its tones lie far below 3000 Hz), with silence around.
  {
    std::vector<double> at6k(960, 0.0);
    std::vector<short> block(kBlock);
    vorn_encode(1500.0);
    bool more = true;
    while (more) {
      more = vorn_get(block.data()) != 0;
      for (std::size_t i = 0; i < kBlock; i += 8) at6k.push_back(block[i]);
    }
    at6k.resize(at6k.size() + 1920, 0.0);
    at6k.resize((at6k.size() + 959) / 960 * 960, 0.0);
    write(dir / "fuzz_vorn_check" / "burst", at6k.data(), at6k.size() * sizeof(double));
  }

  // Codec: frames the encoder made from a tone, then random bits.
  {
    ana_init();
    std::vector<uint8_t> bytes;
    std::vector<short> speech(320);
    unsigned char bits[54];
    for (int f = 0; f < 4; ++f) {
      for (int i = 0; i < 320; ++i) speech[i] = short(8000.0 * __builtin_sin(0.3 * (f * 320 + i)));
      encode(speech.data(), bits);
      bytes.insert(bytes.end(), bits, bits + 54);
    }
    write(dir / "fuzz_codec_decode" / "tone", bytes.data(), bytes.size());
    const auto frames = randomFrames(4, 2);
    bytes.clear();
    for (const auto& f : frames) bytes.insert(bytes.end(), f.begin(), f.end());
    write(dir / "fuzz_codec_decode" / "random", bytes.data(), bytes.size());
  }
  return 0;
}
