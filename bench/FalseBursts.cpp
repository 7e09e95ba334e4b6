// False identification-burst reports over long stretches of audio that
// hold no burst: white noise, the voice modem's own signal (random frames),
// and speech (a recording given on the command line, looped). Runs the
// terminal's receive path with burst detection on and counts reports.
//
// Usage: bench_false_bursts [--minutes M] [--speech FILE.wav]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/SignalChain.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "tools/AudioFile.h"
#include "tools/ModemSession.h"

namespace {

using namespace torva;
constexpr int kBlock = kBlockLength;

// Feeds `blocks` blocks from next() through a fresh receive path; returns
// the number of burst reports.
int countReports(long blocks, const std::function<void(int16_t*)>& next) {
  int reports = 0;
  ChainOptions options;
  options.burstLibrary = true;
  options.banner = [&](const std::string&) { ++reports; };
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
  }
  return reports;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 60;
  std::string speechFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--minutes") minutes = std::atof(argv[i + 1]);
    if (opt == "--speech") speechFile = argv[i + 1];
  }
  const long blocks = static_cast<long>(minutes * 60 * 25);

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

  int noiseReports = 0, modemReports = 0, speechReports = -1;
  std::thread noiseRun([&] {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> n(0.0, 4000.0);
    noiseReports = countReports(blocks, [&](int16_t* b) {
      for (int i = 0; i < kBlock; ++i) b[i] = static_cast<int16_t>(std::clamp(n(rng), -32768.0, 32767.0));
    });
  });
  std::thread modemRun([&] {
    std::size_t pos = 0;
    modemReports = countReports(blocks, [&](int16_t* b) {
      for (int i = 0; i < kBlock; ++i, pos = (pos + 1) % modem.size()) b[i] = modem[pos];
    });
  });
  std::thread speechRun([&] {
    if (speech.empty()) return;
    std::size_t pos = 0;
    speechReports = countReports(blocks, [&](int16_t* b) {
      for (int i = 0; i < kBlock; ++i, pos = (pos + 1) % speech.size()) b[i] = speech[pos];
    });
  });
  noiseRun.join();
  modemRun.join();
  speechRun.join();
  std::printf("%.0f minutes each: white noise %d reports, modem signal %d reports, speech %s\n",
              minutes, noiseReports, modemReports,
              speechReports < 0 ? "not run (no --speech file)" : (std::to_string(speechReports) + " reports").c_str());
  return 0;
}
