// vorn_check per 160 ms window of noise, as a share of real time.

#include <benchmark/benchmark.h>

#include <array>
#include <memory>
#include <random>

#include "bench/RealTimeReporter.h"
#include "vorn/VornLibrary.h"

namespace {

// Sets up the library and eight noise windows before the timed loop, so the figure covers only the
// check itself, then hands over the audio length for the real-time report.
void BM_vornCheck(benchmark::State& state) {
  auto library = std::make_unique<torva::VornLibrary>();
  library->initVorn();
  // The fixed seed gives every run of the same build identical windows.
  std::mt19937 rng(2);
  std::normal_distribution<double> noise(0.0, 2000.0);
  std::array<std::array<double, 960>, 8> windows{};
  for (auto& w : windows) {
    for (auto& v : w) v = noise(rng);
  }
  std::size_t i = 0;
  for (auto _ : state) {
    // The ninth iteration returns to window 0; DoNotOptimize keeps the otherwise unused result
    // from being optimised away.
    benchmark::DoNotOptimize(library->vornCheck(windows[i++ % windows.size()]));
  }
  // One iteration checks one window: 960 samples in 0.160 s means 6 kHz, so change both together.
  torva::bench::setAudioSecondsPerIteration(state, 0.160);
}

BENCHMARK(BM_vornCheck);

}  // namespace

int main(int argc, char** argv) { return torva::bench::runWithRealTimeReport(argc, argv); }
