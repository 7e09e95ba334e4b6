// Encode plus decode of the voice codec, as a share of real time.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "bench/RealTimeReporter.h"
#include "codec/Codec.h"

namespace {

using torva::codec::kFrameBits;
using torva::codec::kFrameSamples;

// Two seconds of a voiced, gliding vowel-like signal with pauses of noise:
// every path of the analysis (voiced, unvoiced, pitch tracking) runs.
std::vector<int16_t> testSignal() {
  constexpr int kSamples = 2 * 8000;
  std::vector<int16_t> x(kSamples);
  uint32_t seed = 7;
  double phase = 0.0;
  for (int n = 0; n < kSamples; ++n) {
    const double t = n / 8000.0;
    // The pitch swings between 80 and 140 Hz, 0.7 times a second.
    const double f0 = 110.0 + 30.0 * std::sin(2 * std::numbers::pi * 0.7 * t);
    // The phase is summed sample by sample instead of computed as f0 * t, so a change of f0 bends
    // the sine smoothly and never makes its phase jump.
    phase += 2 * std::numbers::pi * f0 / 8000.0;
    double v = 0;
    for (int h = 1; h <= 20; ++h) {
      const double f = h * f0;
      if (f > 3800) break;
      const double formant = 1.0 / (1.0 + std::pow((f - 700.0) / 150.0, 2)) + 0.5 / (1.0 + std::pow((f - 1200.0) / 200.0, 2));
      v += formant * std::sin(h * phase);
    }
    // Unsigned arithmetic wraps modulo 2^32, and the fixed seed gives the same samples on every
    // run. The upper 24 bits divided by 2^24, less a half, make noise in [-0.5, 0.5).
    seed = seed * 1664525u + 1013904223u;
    const double noise = (static_cast<double>(seed >> 8) / 16777216.0 - 0.5);
    const bool voiced = std::fmod(t, 0.5) < 0.35;
    x[n] = static_cast<int16_t>(voiced ? 6000.0 * v : 3000.0 * noise);
  }
  return x;
}

void BM_CodecEncodeDecode(benchmark::State& state) {
  const std::vector<int16_t> x = testSignal();
  // Both objects are built outside the timed loop and carry on from one iteration to the next, so
  // their construction is not measured.
  torva::codec::Encoder enc;
  torva::codec::Decoder dec;
  uint8_t bits[kFrameBits];
  int16_t y[kFrameSamples];
  for (auto _ : state) {
    for (size_t at = 0; at + kFrameSamples <= x.size(); at += kFrameSamples) {
      enc.encode(x.data() + at, bits);
      dec.decode(bits, y);
      benchmark::DoNotOptimize(y);
    }
  }
  // One iteration stands for the signal of 16000 samples, 16000 / 8000 = 2.0 s of audio.
  torva::bench::setAudioSecondsPerIteration(state, static_cast<double>(x.size()) / 8000.0);
}
BENCHMARK(BM_CodecEncodeDecode)->Unit(benchmark::kMillisecond);

void BM_CodecEncode(benchmark::State& state) {
  const std::vector<int16_t> x = testSignal();
  torva::codec::Encoder enc;
  uint8_t bits[kFrameBits];
  for (auto _ : state) {
    for (size_t at = 0; at + kFrameSamples <= x.size(); at += kFrameSamples) {
      enc.encode(x.data() + at, bits);
      benchmark::DoNotOptimize(bits);
    }
  }
  torva::bench::setAudioSecondsPerIteration(state, static_cast<double>(x.size()) / 8000.0);
}
BENCHMARK(BM_CodecEncode)->Unit(benchmark::kMillisecond);

void BM_CodecDecode(benchmark::State& state) {
  const std::vector<int16_t> x = testSignal();
  torva::codec::Encoder enc;
  std::vector<uint8_t> stream;
  uint8_t bits[kFrameBits];
  // The bits are made before timing starts, so the loop further down measures decoding alone.
  for (size_t at = 0; at + kFrameSamples <= x.size(); at += kFrameSamples) {
    enc.encode(x.data() + at, bits);
    // Each append adds exactly kFrameBits bytes, one per bit, so the stream length is a multiple
    // of kFrameBits and the decode loop needs no check for a partial frame.
    stream.insert(stream.end(), bits, bits + kFrameBits);
  }
  torva::codec::Decoder dec;
  int16_t y[kFrameSamples];
  for (auto _ : state) {
    for (size_t at = 0; at < stream.size(); at += kFrameBits) {
      dec.decode(stream.data() + at, y);
      benchmark::DoNotOptimize(y);
    }
  }
  torva::bench::setAudioSecondsPerIteration(state, static_cast<double>(x.size()) / 8000.0);
}
BENCHMARK(BM_CodecDecode)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) { return torva::bench::runWithRealTimeReport(argc, argv); }
