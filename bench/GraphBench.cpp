// One graph paint per display mode, and one timer tick's averaging, as
// shares of the 150 ms timer tick that each must fit in many times over.
// The inputs are what a real received signal leaves behind: the state after
// a few seconds of a modem signal through the receive block step.

#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "bench/RealTimeReporter.h"
#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"
#include "engine/SignalChain.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

constexpr double kTickSeconds = 0.150;

struct NullWriter : BlockWriter {
  bool writeOutputBlock(const int16_t*) override { return false; }
};

// A terminal that has received 4 s of a 1500 Hz modem signal, with its
// display arrays averaged in every mode.
struct ReceivedTerminal {
  ReceivedTerminal() : state(chain.state), engine(chain.engine), displays(state) {
    std::mt19937 rng(3);
    std::vector<CodecFrame> frames(100);
    for (auto& f : frames) {
      for (auto& b : f) b = static_cast<uint8_t>(rng() & 1);
    }
    const std::vector<int16_t> signal = transmitFrames(frames, TransmitSettings{});
    NullWriter out;
    for (std::size_t b = 0; b + kBlockLength <= signal.size(); b += kBlockLength) {
      engine.receiveBlock(signal.data() + b, out);
      for (int32_t mode : {2, 3, 5, 9}) {
        state.displayMode = mode;
        displays.updateDisplays();
      }
    }
  }
  SignalChain chain;
  TerminalState& state;
  ProcessingEngine& engine;
  DisplayAveraging displays;
};

void BM_paintGraph(benchmark::State& bench) {
  auto terminal = std::make_unique<ReceivedTerminal>();
  ReceivedTerminal& t = *terminal;
  t.state.displayMode = static_cast<int32_t>(bench.range(0));
  auto graph = std::make_unique<GraphRenderer>();
  for (auto _ : bench) {
    graph->paintGraph(t.state, t.displays);
    benchmark::DoNotOptimize(graph->frame().data());
    benchmark::ClobberMemory();
  }
  bench::setAudioSecondsPerIteration(bench, kTickSeconds);
}
BENCHMARK(BM_paintGraph)->ArgName("mode")->Arg(1)->Arg(2)->Arg(3)->Arg(4)->Arg(5)->Arg(9)->Arg(10);

void BM_updateDisplays(benchmark::State& bench) {
  auto terminal = std::make_unique<ReceivedTerminal>();
  ReceivedTerminal& t = *terminal;
  t.state.displayMode = static_cast<int32_t>(bench.range(0));
  for (auto _ : bench) {
    // Every tick with a new spectrum: the score is updated too.
    t.state.spectrumCount = 1;
    t.displays.updateDisplays();
    benchmark::DoNotOptimize(t.displays.displaySpectrum().data());
  }
  bench::setAudioSecondsPerIteration(bench, kTickSeconds);
}
BENCHMARK(BM_updateDisplays)->ArgName("mode")->Arg(2)->Arg(5)->Arg(10);

}  // namespace
}  // namespace torva

int main(int argc, char** argv) { return torva::bench::runWithRealTimeReport(argc, argv); }
