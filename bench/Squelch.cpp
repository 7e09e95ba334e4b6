// The enhanced receiver's squelch and SNR figure through the terminal's
// receive path (default squelch setting), measured from outside:
// - open fraction: frames taken with the squelch open, on signals of random
//   frames without noise, on AWGN and on the poor channel, after the first
//   second of each over;
// - band-limited noise alone (300..3000 Hz): frames opened per hour;
// - the hang: frames played after an over ends into noise;
// - a false lock: the signal 12.5 Hz off the receiver's tuning, which the
//   frequency tracker holds there (every step a quarter turn more);
// - the SNR figure: how long after an over starts it stays within 1 dB of
//   where it ends up, its bias against the true SNR, and what the heard log
//   records for the over.
//
// Usage: bench_squelch [--noise-minutes M] [--jobs N] [--seeds N]

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/ProcessingEngine.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "station/HeardLog.h"
#include "station/OverTracker.h"
#include "tools/ChannelSimulator.h"
#include "tools/ModemSession.h"
#include "tools/SsbBandFilter.h"

namespace {

using namespace torva;
constexpr int kBlock = kBlockLength;
constexpr double kBlockSeconds = 0.04;
constexpr double kNoiseRms = 2000.0;  // [sample units] of the band noise alone

// Band-limited (about 300..3000 Hz, as after an SSB filter) noise of unit power.
class BandNoise {
 public:
  explicit BandNoise(uint64_t seed) : rng_(seed) {}
  double next() { return band_.step(normal_(rng_)); }

 private:
  std::mt19937_64 rng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  SsbBandFilter band_;
};

std::vector<CodecFrame> randomFrames(int count, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<CodecFrame> frames(static_cast<std::size_t>(count));
  for (auto& f : frames)
    for (auto& b : f) b = static_cast<uint8_t>(rng() & 1);
  return frames;
}

struct ChannelCase {
  const char* name;
  ChannelModel model;
  std::optional<double> snrDb;
  double offsetHz = 0.0;
};

// An over of random frames through the channel, sample units at 48000/s.
std::vector<double> over(const ChannelCase& c, int frames, uint64_t seed) {
  const std::vector<int16_t> tx = transmitFrames(randomFrames(frames, seed), TransmitSettings{});
  std::vector<double> signal(tx.begin(), tx.end());
  ChannelSettings cs;
  cs.model = c.model;
  cs.snrDb = c.snrDb;
  cs.offsetHz = c.offsetHz;
  cs.seed = seed;
  ChannelSimulator simulator(cs, meanPower(signal.data(), signal.size()));
  simulator.process(signal.data(), signal.data(), signal.size());
  return signal;
}

// The SNR figure the terminal shows and the one its heard log takes [dB].
double shownSnr(const SignalChain& chain) { return chain.state.signalToNoise; }

struct Observation {
  long frames = 0;
  long open = 0;     // frames taken with the squelch open
  long played = 0;   // voice blocks written
  long blocksOpen = 0;  // input blocks after which the squelch was open
  std::vector<uint8_t> openPerFrame;
  std::vector<long> playedBeforeBlock;  // voice blocks written before each input block
  std::vector<double> snrPerBlock;
  std::optional<double> loggedSnr;  // the heard log's figure for the first call logged
};

// The terminal's receive path over `blocks` blocks that fill(b, block) makes.
Observation receive(std::size_t blocks, const std::function<void(std::size_t, int16_t*)>& fill,
                    bool perBlock = true) {
  Observation o;
  ChainOptions options;
  options.voiceCodec = true;
  SignalChain chain(std::move(options));
  struct Count : BlockWriter {
    long* n;
    explicit Count(long* c) : n(c) {}
    bool writeOutputBlock(const int16_t*) override {
      ++*n;
      return false;
    }
  } voice(&o.played);
  chain.engine.setFrameListener([&](const uint8_t*) {
    ++o.frames;
    const bool open = chain.state.squelchOpen == 1;
    o.open += open;
    if (perBlock) o.openPerFrame.push_back(open);
  });
  OverTracker overs;
  int lines = 0;
  std::array<int16_t, kBlock> block{};
  for (std::size_t b = 0; b < blocks; ++b) {
    fill(b, block.data());
    if (perBlock) o.playedBeforeBlock.push_back(o.played);
    chain.engine.receiveBlock(block.data(), voice);
    if (perBlock) o.snrPerBlock.push_back(shownSnr(chain));
    std::optional<std::string> line;
    if (chain.engine.completedCallsignLines() != lines) {
      lines = chain.engine.completedCallsignLines();
      char text[CallsignChannel::kLineCapacity];
      if (chain.engine.takeCallsignLine(text) > 0) line = std::string(text);
    }
    const bool open = chain.state.squelchOpen == 1;
    o.blocksOpen += open;
    const OverTracker::Clock::time_point now{std::chrono::milliseconds(40 * static_cast<long>(b))};
    if (overs.observe(now, open, open ? line : std::nullopt, shownSnr(chain)) && !o.loggedSnr) {
      o.loggedSnr = overs.overSnrDb();
    }
  }
  return o;
}

// A recording, then a few blocks of silence for what the receiver still holds.
Observation receive(const std::vector<double>& samples) {
  const std::size_t blocks = (samples.size() + kBlock - 1) / kBlock + 8;
  return receive(blocks, [&](std::size_t b, int16_t* block) {
    const std::size_t at = std::min(b * kBlock, samples.size());
    toBlock(samples.data() + at, std::min<std::size_t>(kBlock, samples.size() - at), block);
  });
}

// Runs jobs tasks on up to `threads` threads.
void parallel(int tasks, int threads, const std::function<void(int)>& task) {
  std::atomic<int> next{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < std::min(tasks, threads); ++t) {
    pool.emplace_back([&] {
      for (int i; (i = next++) < tasks;) task(i);
    });
  }
  for (auto& t : pool) t.join();
}

struct Options {
  double noiseMinutes = 60.0;
  int jobs = 4;
  int seeds = 4;
};

constexpr int kOverFrames = 500;  // 20 s
constexpr int kSkipFrames = 25;   // the over's first second: acquisition, not the squelch

void openFractions(const Options& opt) {
  const std::vector<ChannelCase> cases = {
      {"noise-free", ChannelModel::Awgn, std::nullopt}, {"awgn 60 dB", ChannelModel::Awgn, 60.0},
      {"awgn 30 dB", ChannelModel::Awgn, 30.0},         {"awgn 20 dB", ChannelModel::Awgn, 20.0},
      {"awgn 10 dB", ChannelModel::Awgn, 10.0},         {"awgn 6 dB", ChannelModel::Awgn, 6.0},
      {"awgn 3 dB", ChannelModel::Awgn, 3.0},           {"poor 15 dB", ChannelModel::Poor, 15.0},
  };
  std::vector<long> open(cases.size() * opt.seeds), counted(cases.size() * opt.seeds);
  parallel(static_cast<int>(open.size()), opt.jobs, [&](int i) {
    const ChannelCase& c = cases[static_cast<std::size_t>(i / opt.seeds)];
    const Observation o = receive(over(c, kOverFrames, 100 + static_cast<uint64_t>(i % opt.seeds)));
    for (std::size_t f = kSkipFrames; f < o.openPerFrame.size() && f < kOverFrames; ++f) {
      open[static_cast<std::size_t>(i)] += o.openPerFrame[f];
      ++counted[static_cast<std::size_t>(i)];
    }
  });
  std::printf("open fraction (frames after the over's first second, %d seeds x %d s)\n", opt.seeds,
              kOverFrames / 25);
  for (std::size_t c = 0; c < cases.size(); ++c) {
    long o = 0, n = 0;
    for (int s = 0; s < opt.seeds; ++s) {
      o += open[c * opt.seeds + s];
      n += counted[c * opt.seeds + s];
    }
    std::printf("  %-12s %7.2f %%  (%ld of %ld)\n", cases[c].name, n ? 100.0 * o / n : 0.0, o, n);
  }
}

void noiseAlone(const Options& opt) {
  const int chunks = std::max(1, opt.jobs * 2);
  const long blocks = static_cast<long>(opt.noiseMinutes * 60 / kBlockSeconds / chunks);
  std::vector<long> opened(chunks), played(chunks), blocksOpen(chunks);
  parallel(chunks, opt.jobs, [&](int i) {
    BandNoise noise(7000 + static_cast<uint64_t>(i));
    const Observation o = receive(
        static_cast<std::size_t>(blocks),
        [&](std::size_t, int16_t* block) {
          for (int k = 0; k < kBlock; ++k) block[k] = toBlockSample(kNoiseRms * noise.next());
        },
        false);
    opened[static_cast<std::size_t>(i)] = o.open;
    played[static_cast<std::size_t>(i)] = o.played;
    blocksOpen[static_cast<std::size_t>(i)] = o.blocksOpen;
  });
  long o = 0, p = 0, bo = 0;
  for (int i = 0; i < chunks; ++i) {
    o += opened[static_cast<std::size_t>(i)];
    p += played[static_cast<std::size_t>(i)];
    bo += blocksOpen[static_cast<std::size_t>(i)];
  }
  const double hours = static_cast<double>(blocks) * chunks * kBlockSeconds / 3600;
  std::printf("band noise alone (%.2f h): %.1f frames taken open, %.1f blocks open, %.1f voice blocks played per hour\n",
              hours, o / hours, bo / hours, p / hours);
}

// An over at 20 dB, then the channel's noise alone: voice blocks played
// from half a second after the over's last frame.
void hangAfterOver(const Options& opt) {
  const int seeds = opt.seeds * 4;
  std::vector<long> played(static_cast<std::size_t>(seeds));
  const ChannelCase c{"awgn 20 dB", ChannelModel::Awgn, 20.0};
  parallel(seeds, opt.jobs, [&](int i) {
    const uint64_t seed = 300 + static_cast<uint64_t>(i);
    std::vector<double> samples = over(c, 250, seed);
    const std::size_t end = samples.size();
    // The channel's white noise goes on: its power in 3000 Hz is the
    // signal's less the SNR.
    const std::vector<int16_t> tx = transmitFrames(randomFrames(250, seed), TransmitSettings{});
    std::vector<double> clean(tx.begin(), tx.end());
    const double sigma = std::sqrt(meanPower(clean.data(), clean.size()) / std::pow(10.0, *c.snrDb / 10) * 8.0);
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g(0.0, sigma);
    samples.resize(end + 5 * 48000);
    for (std::size_t k = end; k < samples.size(); ++k) samples[k] = g(rng);
    const Observation o = receive(samples);
    const std::size_t from = end / kBlock + 12;  // the receiver's lag and the playout's, with room
    played[static_cast<std::size_t>(i)] = o.played - o.playedBeforeBlock[from];
  });
  long total = 0, worst = 0, any = 0;
  for (long p : played) {
    total += p;
    worst = std::max(worst, p);
    any += p > 0;
  }
  std::printf("hang after an over (awgn 20 dB, then its noise, %d overs): %.2f blocks played per over, at most %ld, "
              "%ld overs with any\n",
              seeds, double(total) / seeds, worst, any);
}

void falseLock(const Options& opt) {
  const std::vector<ChannelCase> cases = {{"noise-free", ChannelModel::Awgn, std::nullopt, 12.5},
                                          {"awgn 20 dB", ChannelModel::Awgn, 20.0, 12.5}};
  std::vector<Observation> got(cases.size());
  parallel(static_cast<int>(cases.size()), opt.jobs, [&](int i) {
    got[static_cast<std::size_t>(i)] = receive(over(cases[static_cast<std::size_t>(i)], 700, 500));
  });
  for (std::size_t c = 0; c < cases.size(); ++c) {
    std::printf("false lock 12.5 Hz off, %s (700 frames sent): %ld of %ld frames taken open, %ld of %zu blocks open, "
                "%ld voice blocks played\n",
                cases[c].name, got[c].open, got[c].frames, got[c].blocksOpen, got[c].playedBeforeBlock.size(),
                got[c].played);
  }
}

void snrFigure(const Options& opt) {
  const std::vector<double> snrs = {3, 6, 10, 12, 15, 20, 30};
  const int seeds = opt.seeds;
  struct Result {
    double settle = 0.0, final = 0.0, logged = NAN;
  };
  std::vector<Result> results(snrs.size() * seeds);
  parallel(static_cast<int>(results.size()), opt.jobs, [&](int i) {
    const ChannelCase c{"awgn", ChannelModel::Awgn, snrs[static_cast<std::size_t>(i / seeds)]};
    const int frames = 500;
    const std::vector<double> signal = over(c, frames, 700 + static_cast<uint64_t>(i % seeds));
    const Observation o = receive(signal);
    const std::size_t blocks = signal.size() / kBlock;
    std::vector<double> tail(o.snrPerBlock.begin() + static_cast<long>(blocks / 2),
                             o.snrPerBlock.begin() + static_cast<long>(blocks));
    std::nth_element(tail.begin(), tail.begin() + static_cast<long>(tail.size() / 2), tail.end());
    Result r;
    r.final = tail[tail.size() / 2];
    std::size_t settled = blocks;
    while (settled > 0 && std::abs(o.snrPerBlock[settled - 1] - r.final) <= 1.0) --settled;
    r.settle = static_cast<double>(settled) * kBlockSeconds;
    if (o.loggedSnr) r.logged = *o.loggedSnr;
    results[static_cast<std::size_t>(i)] = r;
  });
  std::printf("SNR figure on AWGN (%d seeds x %d s): settle = last time it is more than 1 dB off its median of the "
              "over's second half\n",
              seeds, 20);
  std::printf("  %8s %10s %10s %10s %12s\n", "true dB", "settle s", "worst s", "bias dB", "log bias dB");
  for (std::size_t s = 0; s < snrs.size(); ++s) {
    double settle = 0, worst = 0, bias = 0, logged = 0;
    int loggedCount = 0;
    for (int k = 0; k < seeds; ++k) {
      const Result& r = results[s * seeds + k];
      settle += r.settle / seeds;
      worst = std::max(worst, r.settle);
      bias += (r.final - snrs[s]) / seeds;
      if (!std::isnan(r.logged)) {
        logged += r.logged - snrs[s];
        ++loggedCount;
      }
    }
    std::printf("  %8.0f %10.2f %10.2f %+10.2f %+12.2f%s\n", snrs[s], settle, worst, bias,
                loggedCount ? logged / loggedCount : NAN, loggedCount < seeds ? " (not every over logged)" : "");
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> double {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "bench_squelch: %s needs a value\n", a.c_str());
        std::exit(2);
      }
      return std::atof(argv[++i]);
    };
    if (a == "--noise-minutes") {
      opt.noiseMinutes = value();
    } else if (a == "--jobs") {
      opt.jobs = std::max(1, static_cast<int>(value()));
    } else if (a == "--seeds") {
      opt.seeds = std::max(1, static_cast<int>(value()));
    } else {
      std::fprintf(stderr, "usage: bench_squelch [--noise-minutes M] [--jobs N] [--seeds N]\n");
      return 2;
    }
  }
  openFractions(opt);
  falseLock(opt);
  hangAfterOver(opt);
  snrFigure(opt);
  noiseAlone(opt);
  return 0;
}
