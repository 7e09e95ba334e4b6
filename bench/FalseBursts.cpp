// False identification-burst reports over long stretches of audio that
// hold no burst: white noise, the voice modem's own signal (random frames,
// looped) and speech (a recording given on the command line, looped). Runs
// the terminal's receive path with burst detection on, in parallel chunks
// (each with its own noise seed or starting point), and counts reports.
// With the enhanced detector it also prints how often the largest score of
// a block reaches each level: the tail from which its threshold is set.
//
// Usage: bench_false_bursts [--minutes M] [--chunks N] [--jobs N]
//          [--detector enhanced|standard] [--speech FILE.wav]

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/EnhancedBurstPort.h"
#include "engine/ProcessingEngine.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "tools/AudioFile.h"
#include "tools/ModemSession.h"

namespace {

using namespace torva;
constexpr int kBlock = kBlockLength;
constexpr int kScoreLevels = 200;  // histogram of block scores in steps of 1

struct Tally {
  long blocks = 0;
  int reports = 0;
  std::vector<long> atLeast = std::vector<long>(kScoreLevels, 0);  // blocks with score >= level
  std::vector<long> evenAtLeast = std::vector<long>(kScoreLevels, 0);  // and with even tones
  double maxScore = 0.0;
  double maxEvenScore = 0.0;
};

// Feeds `blocks` blocks from next() through a fresh receive path.
Tally run(long blocks, bool enhanced, const std::function<void(int16_t*)>& next) {
  Tally t;
  ChainOptions options;
  options.burstLibrary = true;
  options.enhancedDetector = enhanced;
  options.banner = [&](const std::string&) { ++t.reports; };
  auto chain = std::make_unique<SignalChain>(std::move(options));
  ProcessingEngine& engine = chain->engine;
  chain->state.detectIdBurst = 1;
  struct Discard : BlockWriter {
    bool writeOutputBlock(const int16_t*) override { return false; }
  } discard;
  std::array<int16_t, kBlock> block{};
  for (long b = 0; b < blocks; ++b) {
    next(block.data());
    engine.receiveBlock(block.data(), discard);
    if (enhanced) {
      const auto& detector = chain->burstDetector().detector();
      const double s = detector.lastBlockScore();
      const double even = detector.lastBlockEvenScore();
      t.maxScore = std::max(t.maxScore, s);
      t.maxEvenScore = std::max(t.maxEvenScore, even);
      for (int level = 0; level < kScoreLevels && level <= s; ++level) ++t.atLeast[level];
      for (int level = 0; level < kScoreLevels && level <= even; ++level) ++t.evenAtLeast[level];
    }
  }
  t.blocks = blocks;
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 180;
  int chunks = 12;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  bool enhanced = true;
  std::string speechFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (opt == "--chunks") chunks = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--jobs") jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (opt == "--detector") enhanced = std::string(argv[i + 1]) != "standard";
    else if (opt == "--speech") speechFile = argv[i + 1];
    else {
      std::fprintf(stderr, "bench_false_bursts: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  const long blocksPerChunk = static_cast<long>(minutes * 60 * 25 / chunks);

  std::vector<int16_t> modem;
  {
    std::mt19937 rng(8);
    std::vector<CodecFrame> frames(25 * 120);  // two minutes, looped
    for (auto& f : frames) {
      for (auto& b : f) b = rng() & 1;
    }
    modem = transmitFrames(frames, TransmitSettings{});
  }
  std::vector<int16_t> speech;
  if (!speechFile.empty()) {
    std::vector<double> s;
    std::string error;
    if (!readAudio48k(speechFile, s, error)) {
      std::fprintf(stderr, "bench_false_bursts: %s\n", error.c_str());
      return 2;
    }
    for (double v : s) speech.push_back(static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0)));
  }

  const char* names[] = {"white noise", "modem signal", "speech"};
  const int sources = speech.empty() ? 2 : 3;
  std::vector<Tally> totals(3);
  std::mutex totalsMutex;
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < jobs; ++j) {
    pool.emplace_back([&] {
      for (int task; (task = next++) < sources * chunks;) {
        const int source = task / chunks;
        const int chunk = task % chunks;
        Tally t;
        if (source == 0) {
          std::mt19937_64 rng(1 + chunk);
          std::normal_distribution<double> n(0.0, 4000.0);
          t = run(blocksPerChunk, enhanced, [&](int16_t* b) {
            for (int i = 0; i < kBlock; ++i) b[i] = static_cast<int16_t>(std::clamp(n(rng), -32768.0, 32767.0));
          });
        } else {
          const std::vector<int16_t>& loop = source == 1 ? modem : speech;
          // Chunks start at different points of the loop (and off the block grid).
          std::size_t pos = (static_cast<std::size_t>(chunk) * 7919 * 97) % loop.size();
          t = run(blocksPerChunk, enhanced, [&](int16_t* b) {
            for (int i = 0; i < kBlock; ++i, pos = (pos + 1) % loop.size()) b[i] = loop[pos];
          });
        }
        std::lock_guard<std::mutex> lock(totalsMutex);
        Tally& total = totals[source];
        total.blocks += t.blocks;
        total.reports += t.reports;
        total.maxScore = std::max(total.maxScore, t.maxScore);
        total.maxEvenScore = std::max(total.maxEvenScore, t.maxEvenScore);
        for (int level = 0; level < kScoreLevels; ++level) {
          total.atLeast[level] += t.atLeast[level];
          total.evenAtLeast[level] += t.evenAtLeast[level];
        }
      }
    });
  }
  for (auto& t : pool) t.join();

  std::printf("%s detector, %d chunks per source\n", enhanced ? "enhanced" : "standard", chunks);
  for (int s = 0; s < sources; ++s) {
    const double hours = totals[s].blocks / 25.0 / 3600.0;
    std::printf("%-12s %.2f h: %d reports\n", names[s], hours, totals[s].reports);
  }
  if (speech.empty()) std::printf("speech       not run (no --speech file)\n");
  if (enhanced) {
    std::printf(
        "blocks whose largest score reaches a level, all / with even tones (threshold %.1f, evenness %.1f):\n%6s",
        EnhancedBurstDetector::kThreshold, EnhancedBurstDetector::kEvenThreshold, "score");
    for (int s = 0; s < sources; ++s) std::printf(" %22s", names[s]);
    std::printf("\n");
    for (int level = 20; level < kScoreLevels; level += 5) {
      bool any = false;
      for (int s = 0; s < sources; ++s) any = any || totals[s].atLeast[level] > 0;
      if (!any) break;
      std::printf("%6d", level);
      for (int s = 0; s < sources; ++s) std::printf(" %12ld / %7ld", totals[s].atLeast[level], totals[s].evenAtLeast[level]);
      std::printf("\n");
    }
    for (int s = 0; s < sources; ++s) {
      std::printf("%-12s largest score %.2f, largest with even tones %.2f\n", names[s], totals[s].maxScore,
                  totals[s].maxEvenScore);
    }
  }
  return 0;
}
