// Cost of the per-block DSP kernels against real time. Each benchmark
// processes the work of one 40 ms block per iteration (the spectrum: one
// 160 ms window, four blocks' worth, so its share per block is the same);
// the report gives CPU time per iteration divided by the audio time it
// covers: 0.01 means 1 % of one core.

#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <random>

#include "display/SpectrumAnalyser.h"
#include "bench/RealTimeReporter.h"
#include "dsp/Resamplers.h"

namespace torva {
namespace {

constexpr double kBlockSeconds = 0.040;

std::array<int16_t, 1920> noiseBlock() {
  std::array<int16_t, 1920> block{};
  std::mt19937 rng(3);
  std::uniform_int_distribution<int> d(-20000, 20000);
  for (auto& s : block) s = static_cast<int16_t>(d(rng));
  return block;
}

void BM_decimate48to12(benchmark::State& state) {
  Decimator48to12 decimator;
  const auto block = noiseBlock();
  std::array<double, 480> out{};
  for (auto _ : state) {
    for (int m = 0; m < 480; ++m) out[m] = decimator.decimate48to12(block.data() + 4 * m);
    benchmark::DoNotOptimize(out.data());
  }
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

void BM_decimate48to8(benchmark::State& state) {
  Decimator48to8 decimator;
  const auto block = noiseBlock();
  std::array<int16_t, 320> out{};
  for (auto _ : state) {
    for (int m = 0; m < 320; ++m) out[m] = decimator.decimate48to8(block.data() + 6 * m);
    benchmark::DoNotOptimize(out.data());
  }
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

void BM_interpolate8to48(benchmark::State& state) {
  Interpolator8to48 interpolator;
  const auto block = noiseBlock();
  std::array<int16_t, 1920> out{};
  for (auto _ : state) {
    for (int m = 0; m < 320; ++m) interpolator.interpolate8to48(out.data() + 6 * m, block[m]);
    benchmark::DoNotOptimize(out.data());
  }
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

void BM_interpolate12to48(benchmark::State& state) {
  Interpolator12to48 interpolator;
  std::array<double, 480> in{};
  for (int m = 0; m < 480; ++m) in[m] = 0.9 * std::sin(m * 0.3);
  std::array<int16_t, 1920> out{};
  for (auto _ : state) {
    for (int m = 0; m < 480; ++m) interpolator.interpolate12to48(out.data() + 4 * m, in[m]);
    benchmark::DoNotOptimize(out.data());
  }
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

void BM_analyseSpectrum(benchmark::State& state) {
  SpectrumAnalyser analyser;
  analyser.initSpectrumTables();
  std::array<double, 960> window{};
  std::mt19937 rng(5);
  std::normal_distribution<double> noise(0.0, 3000.0);
  for (auto& v : window) v = noise(rng);
  std::array<double, 400> bins{};
  for (auto _ : state) {
    analyser.analyseSpectrum(window.data(), bins.data());
    benchmark::DoNotOptimize(bins.data());
  }
  // One analysis per 160 ms window: per 40 ms block this is the same share.
  bench::setAudioSecondsPerIteration(state, 4 * kBlockSeconds);
}

BENCHMARK(BM_decimate48to12);
BENCHMARK(BM_decimate48to8);
BENCHMARK(BM_interpolate8to48);
BENCHMARK(BM_interpolate12to48);
BENCHMARK(BM_analyseSpectrum);

}  // namespace
}  // namespace torva

int main(int argc, char** argv) { return torva::bench::runWithRealTimeReport(argc, argv); }
