// False identification-burst reports over long stretches of audio that
// hold no burst. Steady sources: white noise, the voice modem's own signal
// (random frames, looped) and speech (a recording given on the command
// line, looped). "Between overs" sources, made of random segments:
// band-limited noise broken by digital silence of 0.1..10 s; noise whose
// level steps by up to +-30 dB, and from silence; static crashes (impulses
// up to near full scale) over noise; synthetic voiced speech; keyed CW and
// FSK; our own modem signal starting and stopping over noise. Runs the
// terminal's receive path with burst detection on, in parallel chunks (each
// with its own seed or starting point), for each detector asked for, and
// prints reports per hour. With the enhanced detector it also prints how
// often the largest score of a block reaches each level on the steady
// sources: the tail from which its threshold is set.
//
// Usage: bench_false_bursts [--minutes M] [--chunks N] [--jobs N]
//          [--detector enhanced|standard|both] [--speech FILE.wav]
//          [--sources steady|overs|all]
//        bench_false_bursts --wav FILE [--minutes M]
// --minutes is the audio per source and detector. With --wav nothing is
// detected: M minutes of the between-overs sources, 20 s of each in turn,
// go into FILE (48000/s mono), for feeding the desktop (bench/desktop_bursts).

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
#include <numbers>
#include <thread>
#include <vector>

#include "engine/EnhancedBurstPort.h"
#include "engine/ProcessingEngine.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "tools/AudioFile.h"
#include "tools/ModemSession.h"
#include "tools/SsbBandFilter.h"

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

// Segments of random length, one source's audio generated on the fly at 48 kHz.
class Segments {
 public:
  explicit Segments(uint64_t seed) : rng_(seed) {}
  double uniform(double a, double b) { return std::uniform_real_distribution<double>(a, b)(rng_); }
  // Log-uniform in a..b.
  double logUniform(double a, double b) { return std::exp(uniform(std::log(a), std::log(b))); }
  double gauss() { return normal_(rng_); }
  // Band-limited (about 300..3000 Hz, as after an SSB filter) unit-power noise.
  double bandNoise() { return band_.step(gauss()); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  SsbBandFilter band_;
};

int16_t toSample(double v) { return static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0)); }

using Source = std::function<void(int16_t*)>;

// Runs of `sample(t)` each `seconds()` long; t counts samples within the run.
template <typename NewRun>
Source runs(NewRun newRun) {
  auto left = std::make_shared<long>(0);
  auto t = std::make_shared<long>(0);
  auto sample = std::make_shared<std::function<double(long)>>();
  return [=](int16_t* b) mutable {
    for (int i = 0; i < kBlock; ++i) {
      if (*left <= 0) {
        double seconds = 0.0;
        *sample = newRun(seconds);
        *left = std::max(1L, static_cast<long>(seconds * kDeviceRate));
        *t = 0;
      }
      b[i] = toSample((*sample)((*t)++));
      --*left;
    }
  };
}

// Noise 1..20 s, then digital silence 0.1..10 s.
Source gapSource(uint64_t seed) {
  auto g = std::make_shared<Segments>(seed);
  auto noise = std::make_shared<bool>(false);
  return runs([=](double& seconds) -> std::function<double(long)> {
    *noise = !*noise;
    if (!*noise) {
      seconds = g->logUniform(0.1, 10.0);
      return [](long) { return 0.0; };
    }
    seconds = g->uniform(1.0, 20.0);
    const double sigma = g->logUniform(300.0, 6000.0);
    return [=](long) { return sigma * g->bandNoise(); };
  });
}

// Noise whose level steps by 10..30 dB up or down every 1..15 s; now and then
// digital silence (a step from nothing).
Source stepSource(uint64_t seed) {
  auto g = std::make_shared<Segments>(seed);
  auto db = std::make_shared<double>(60.0);  // [dB over one sample unit]
  return runs([=](double& seconds) -> std::function<double(long)> {
    seconds = g->uniform(1.0, 15.0);
    if (g->uniform(0, 1) < 0.15) return [](long) { return 0.0; };
    double step = g->uniform(10.0, 30.0) * (g->uniform(0, 1) < 0.5 ? -1 : 1);
    if (*db + step > 78.0 || *db + step < 30.0) step = -step;
    *db += step;
    const double sigma = std::pow(10.0, *db / 20.0);
    return [=](long) { return sigma * g->bandNoise(); };
  });
}

// Band noise with static crashes: decaying bursts of noise, a few per
// second, peaks up to near full scale.
Source crashSource(uint64_t seed) {
  auto g = std::make_shared<Segments>(seed);
  return runs([=](double& seconds) -> std::function<double(long)> {
    seconds = g->logUniform(0.05, 2.0);
    const double sigma = g->logUniform(100.0, 2000.0);
    const double peak = g->logUniform(3000.0, 30000.0);
    const double decay = 1.0 / (g->logUniform(0.0002, 0.02) * kDeviceRate);  // [1/sample]
    return [=](long t) {
      const double crash = peak * std::exp(-decay * static_cast<double>(t)) * (g->gauss() > 0 ? 1 : -1);
      return sigma * g->bandNoise() + crash * std::min(1.0, std::abs(g->gauss()));
    };
  });
}

// Voiced syllables (harmonics of a gliding pitch under two formants) and
// pauses, over quiet band noise.
Source voiceSource(uint64_t seed) {
  auto g = std::make_shared<Segments>(seed);
  auto phase = std::make_shared<double>(0.0);
  return runs([=](double& seconds) -> std::function<double(long)> {
    const double floorSigma = 30.0;
    if (g->uniform(0, 1) < 0.3) {
      seconds = g->logUniform(0.05, 1.5);
      return [=](long) { return floorSigma * g->bandNoise(); };
    }
    seconds = g->uniform(0.08, 0.4);
    const double f0 = g->uniform(90.0, 250.0), glide = g->uniform(-150.0, 150.0);  // [Hz], [Hz/s]
    const double formant1 = g->uniform(300.0, 900.0), formant2 = g->uniform(900.0, 2500.0);
    const double level = g->logUniform(2000.0, 12000.0);
    const long length = static_cast<long>(seconds * kDeviceRate);
    return [=](long t) {
      const double s = static_cast<double>(t) / kDeviceRate;
      const double f = f0 + glide * s;
      *phase += 2 * std::numbers::pi * f / kDeviceRate;
      double v = 0.0;
      for (int h = 1; h * f < 3400.0; ++h) {
        const double hf = h * f;
        const double gain = 1.0 / (1.0 + std::pow((hf - formant1) / 150.0, 2)) +
                            0.5 / (1.0 + std::pow((hf - formant2) / 250.0, 2));
        v += gain * std::sin(h * *phase);
      }
      const double envelope = std::sin(std::numbers::pi * static_cast<double>(t) / static_cast<double>(length));
      return level * envelope * v / 3.0 + floorSigma * g->bandNoise();
    };
  });
}

// Keyed tones: CW (dots, dashes and gaps at 12..30 wpm) or FSK (two tones
// 170 or 850 Hz apart at 45..300 baud), each transmission 2..20 s, over band
// noise.
Source keyedSource(uint64_t seed) {
  auto g = std::make_shared<Segments>(seed);
  auto phase = std::make_shared<double>(0.0);
  return runs([=](double& seconds) -> std::function<double(long)> {
    seconds = g->uniform(2.0, 20.0);
    const double sigma = g->logUniform(50.0, 1000.0);
    const double amplitude = g->logUniform(1000.0, 15000.0);
    const double f = g->uniform(500.0, 2300.0);
    auto mark = std::make_shared<bool>(true);
    auto left = std::make_shared<long>(0);
    if (g->uniform(0, 1) < 0.5) {
      const long dot = static_cast<long>(1.2 / g->uniform(12.0, 30.0) * kDeviceRate);
      return [=](long) {
        if (--*left <= 0) {
          *mark = !*mark && g->uniform(0, 1) < 0.8;
          *left = dot * (*mark ? (g->uniform(0, 1) < 0.5 ? 1 : 3) : (g->uniform(0, 1) < 0.7 ? 1 : 3));
        }
        *phase += 2 * std::numbers::pi * f / kDeviceRate;
        return (*mark ? amplitude * std::sin(*phase) : 0.0) + sigma * g->bandNoise();
      };
    }
    const double shift = g->uniform(0, 1) < 0.7 ? 170.0 : 850.0;
    const long symbol = static_cast<long>(kDeviceRate / std::array{45.45, 50.0, 100.0, 300.0}[g->rng()() % 4]);
    return [=](long) {
      if (--*left <= 0) {
        *mark = g->rng()() & 1;
        *left = symbol;
      }
      *phase += 2 * std::numbers::pi * (f + (*mark ? shift : 0.0)) / kDeviceRate;
      return amplitude * std::sin(*phase) + sigma * g->bandNoise();
    };
  });
}

// Our own modem signal (no burst), 1..15 s at a time, then 0.5..8 s of
// noise or digital silence: overs that start and stop.
Source oversSource(uint64_t seed, const std::vector<int16_t>& modem) {
  auto g = std::make_shared<Segments>(seed);
  auto on = std::make_shared<bool>(false);
  auto pos = std::make_shared<std::size_t>((seed * 7919 * 97) % modem.size());
  return runs([=, &modem](double& seconds) -> std::function<double(long)> {
    *on = !*on;
    if (*on) {
      seconds = g->uniform(1.0, 15.0);
      const double gain = g->logUniform(0.03, 1.0);
      const double sigma = g->logUniform(30.0, 1000.0);
      return [=, &modem](long) {
        *pos = (*pos + 1) % modem.size();
        return gain * modem[*pos] + sigma * g->bandNoise();
      };
    }
    seconds = g->uniform(0.5, 8.0);
    if (g->uniform(0, 1) < 0.4) return [](long) { return 0.0; };
    const double sigma = g->logUniform(30.0, 3000.0);
    return [=](long) { return sigma * g->bandNoise(); };
  });
}

Source loopSource(const std::vector<int16_t>& loop, int chunk) {
  // Chunks start at different points of the loop (and off the block grid).
  auto pos = std::make_shared<std::size_t>((static_cast<std::size_t>(chunk) * 7919 * 97) % loop.size());
  return [=, &loop](int16_t* b) {
    for (int i = 0; i < kBlock; ++i, *pos = (*pos + 1) % loop.size()) b[i] = loop[*pos];
  };
}

Source whiteSource(uint64_t seed) {
  auto rng = std::make_shared<std::mt19937_64>(seed);
  auto n = std::make_shared<std::normal_distribution<double>>(0.0, 4000.0);
  return [=](int16_t* b) {
    for (int i = 0; i < kBlock; ++i) b[i] = toSample((*n)(*rng));
  };
}

struct Kind {
  const char* name;
  bool steady;  // its score tail is printed
  std::function<Source(int)> make;  // for a chunk
};

// The between-overs kinds in turn, 20 s each, into one file.
int writeBetweenOvers(const std::string& path, double minutes, const std::vector<Kind>& kinds) {
  constexpr long kBlocksEach = 20 * 25;
  std::vector<Source> sources;
  for (const Kind& k : kinds) {
    if (!k.steady) sources.push_back(k.make(0));
  }
  if (sources.empty()) return 2;
  const long blocks = static_cast<long>(minutes * 60 * 25);
  std::vector<int16_t> audio(static_cast<std::size_t>(blocks) * kBlock);
  for (long b = 0; b < blocks; ++b) {
    Source& source = sources[static_cast<std::size_t>(b / kBlocksEach) % sources.size()];
    source(&audio[static_cast<std::size_t>(b) * kBlock]);
  }
  std::string error;
  if (!writeWav48k(path, audio, error)) {
    std::fprintf(stderr, "bench_false_bursts: %s\n", error.c_str());
    return 2;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  double minutes = 0.0;  // 0: the default of the sources asked for
  int chunks = 12;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string detectorName = "both";
  std::string sourceSet = "all";
  std::string speechFile;
  std::string wavFile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--minutes") minutes = std::atof(argv[i + 1]);
    else if (opt == "--chunks") chunks = std::max(1, std::atoi(argv[i + 1]));
    else if (opt == "--jobs") jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    else if (opt == "--detector") detectorName = argv[i + 1];
    else if (opt == "--sources") sourceSet = argv[i + 1];
    else if (opt == "--speech") speechFile = argv[i + 1];
    else if (opt == "--wav") wavFile = argv[i + 1];
    else {
      std::fprintf(stderr, "bench_false_bursts: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (minutes <= 0.0) minutes = sourceSet == "steady" ? 180.0 : 30.0;
  const long blocksPerChunk = std::max(1L, static_cast<long>(minutes * 60 * 25 / chunks));
  std::vector<bool> detectors;  // enhanced?
  if (detectorName != "standard") detectors.push_back(true);
  if (detectorName != "enhanced") detectors.push_back(false);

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
    for (double v : s) speech.push_back(toSample(v));
  }

  std::vector<Kind> kinds;
  if (sourceSet != "overs") {
    kinds.push_back({"white noise", true, [](int c) { return whiteSource(1 + c); }});
    kinds.push_back({"modem signal", true, [&](int c) { return loopSource(modem, c); }});
    if (!speech.empty()) kinds.push_back({"speech", true, [&](int c) { return loopSource(speech, c); }});
  }
  if (sourceSet != "steady") {
    kinds.push_back({"silence gaps", false, [](int c) { return gapSource(100 + c); }});
    kinds.push_back({"level steps", false, [](int c) { return stepSource(200 + c); }});
    kinds.push_back({"static crashes", false, [](int c) { return crashSource(300 + c); }});
    kinds.push_back({"voice", false, [](int c) { return voiceSource(400 + c); }});
    kinds.push_back({"cw and fsk", false, [](int c) { return keyedSource(500 + c); }});
    kinds.push_back({"overs", false, [&](int c) { return oversSource(600 + c, modem); }});
  }

  if (!wavFile.empty()) return writeBetweenOvers(wavFile, minutes, kinds);

  const int cells = static_cast<int>(kinds.size() * detectors.size());
  std::vector<Tally> totals(static_cast<std::size_t>(cells));
  std::mutex totalsMutex;
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < jobs; ++j) {
    pool.emplace_back([&] {
      for (int task; (task = next++) < cells * chunks;) {
        const int cell = task / chunks;
        const int chunk = task % chunks;
        const std::size_t kind = static_cast<std::size_t>(cell) / detectors.size();
        const bool enhanced = detectors[static_cast<std::size_t>(cell) % detectors.size()];
        const Tally t = run(blocksPerChunk, enhanced, kinds[kind].make(chunk));
        std::lock_guard<std::mutex> lock(totalsMutex);
        Tally& total = totals[static_cast<std::size_t>(cell)];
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

  std::printf("false burst reports, %d chunks per source, %.1f min of audio per source and detector\n", chunks,
              blocksPerChunk * chunks / 25.0 / 60.0);
  std::printf("%-16s", "source");
  for (bool e : detectors) std::printf(" %24s", e ? "enhanced: reports, /h" : "standard: reports, /h");
  std::printf("\n");
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    std::printf("%-16s", kinds[k].name);
    for (std::size_t d = 0; d < detectors.size(); ++d) {
      const Tally& t = totals[k * detectors.size() + d];
      std::printf(" %14d %9.1f", t.reports, t.reports / (t.blocks / 25.0 / 3600.0));
    }
    std::printf("\n");
  }
  if (speechFile.empty() && sourceSet != "overs") std::printf("speech           not run (no --speech file)\n");
  if (!detectors.empty() && detectors.front()) {
    std::printf(
        "enhanced: blocks whose largest score reaches a level, all / with even tones (threshold %.1f, evenness "
        "%.1f):\n%6s",
        EnhancedBurstDetector::kThreshold, EnhancedBurstDetector::kEvenThreshold, "score");
    for (const auto& k : kinds) std::printf(" %22s", k.name);
    std::printf("\n");
    auto tally = [&](std::size_t k) -> const Tally& { return totals[k * detectors.size()]; };
    for (int level = 20; level < kScoreLevels; level += 5) {
      bool any = false;
      for (std::size_t k = 0; k < kinds.size(); ++k) any = any || tally(k).atLeast[level] > 0;
      if (!any) break;
      std::printf("%6d", level);
      for (std::size_t k = 0; k < kinds.size(); ++k) {
        std::printf(" %12ld / %7ld", tally(k).atLeast[level], tally(k).evenAtLeast[level]);
      }
      std::printf("\n");
    }
    for (std::size_t k = 0; k < kinds.size(); ++k) {
      std::printf("%-16s largest score %.2f, largest with even tones %.2f\n", kinds[k].name, tally(k).maxScore,
                  tally(k).maxEvenScore);
    }
  }
  return 0;
}
