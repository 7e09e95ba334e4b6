// The engine's receive block (with the spectrum every fourth block) and
// transmit block on a real modem signal, as shares of real time: one
// iteration is one 40 ms block.

#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "bench/RealTimeReporter.h"
#include "engine/SignalChain.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "station/Recorder.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

constexpr double kBlockSeconds = 0.040;

struct NullWriter : BlockWriter {
  bool writeOutputBlock(const int16_t* block) override {
    benchmark::DoNotOptimize(block[0]);
    return false;
  }
};

std::vector<CodecFrame> randomFrames(int n) {
  std::mt19937 rng(9);
  std::vector<CodecFrame> frames(n);
  for (auto& f : frames) {
    for (auto& b : f) b = rng() & 1;
  }
  return frames;
}

void BM_receiveBlock(benchmark::State& state) {
  const std::vector<int16_t> signal = transmitFrames(randomFrames(100), TransmitSettings{});
  auto chain = std::make_unique<SignalChain>();
  ProcessingEngine& engine = chain->engine;
  NullWriter out;
  const std::size_t blocks = signal.size() / kBlockLength;
  std::size_t b = 0;
  for (auto _ : state) {
    engine.receiveBlock(signal.data() + b * kBlockLength, out);
    b = (b + 1) % blocks;
  }
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

struct ZeroBitsCodec : VoiceCodecPort {
  void codecEncode(const int16_t* in, uint8_t* bits) override {
    for (int i = 0; i < 54; ++i) bits[i] = static_cast<uint8_t>(in[i] & 1);
  }
  void codecDecode(const uint8_t*, int16_t*) override {}
};

void BM_transmitBlock(benchmark::State& state) {
  auto chain = std::make_unique<SignalChain>();
  ProcessingEngine& engine = chain->engine;
  ZeroBitsCodec codec;  // frame bits from the microphone's low bits: no codec cost
  engine.setVoiceCodec(&codec);
  std::array<int16_t, kBlockLength> mic{};
  std::mt19937 rng(4);
  for (auto& s : mic) s = static_cast<int16_t>(rng() % 2000);
  NullWriter out;
  for (auto _ : state) engine.transmitBlock(mic.data(), false, out);
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

// The recorder's part on the processing thread: handing each received
// block to the writer thread (copy, timestamp, ring index), beside the
// receive block it goes with. The writer drains into a sink that keeps
// nothing; at the bench's pace (some 200 times real time) its 10 ms polls
// can still let the ring fill now and then, and "dropped" says how often
// (a dropped block costs less than a copied one).
struct DiscardingSink : RecordingSink {
  bool begin(RadioDirection, std::chrono::system_clock::time_point, std::string&) override { return true; }
  bool write(const int16_t* block, std::string&) override {
    benchmark::DoNotOptimize(block[0]);
    return true;
  }
  bool refresh(std::string&) override { return true; }
  bool end(std::string&) override { return true; }
};

void BM_receiveBlockRecorded(benchmark::State& state) {
  const std::vector<int16_t> signal = transmitFrames(randomFrames(100), TransmitSettings{});
  auto chain = std::make_unique<SignalChain>();
  ProcessingEngine& engine = chain->engine;
  NullWriter out;
  Recorder recorder([](const char*) {});
  recorder.start(std::make_unique<DiscardingSink>());
  const std::size_t blocks = signal.size() / kBlockLength;
  std::size_t b = 0;
  for (auto _ : state) {
    recorder.record(RadioDirection::Receive, signal.data() + b * kBlockLength);
    engine.receiveBlock(signal.data() + b * kBlockLength, out);
    b = (b + 1) % blocks;
  }
  recorder.stop();
  state.counters["dropped"] = static_cast<double>(recorder.droppedBlocks());
  bench::setAudioSecondsPerIteration(state, kBlockSeconds);
}

BENCHMARK(BM_receiveBlock);
BENCHMARK(BM_receiveBlockRecorded);
BENCHMARK(BM_transmitBlock);

}  // namespace
}  // namespace torva

int main(int argc, char** argv) { return torva::bench::runWithRealTimeReport(argc, argv); }
