// Detection probability of the identification burst against SNR (3000 Hz
// bandwidth, the burst's own power as the signal) from -20 to 0 dB, on AWGN
// and the moderate and poor HF channels, with a random frequency offset of
// +-50 Hz, through the terminal's real receive path (48 kHz blocks ->
// decimate48to12 -> analysis window -> vorn_check). Each point is run twice:
// with the final burst block on air (as the terminal sends it) and without
// it (34 blocks only). Prints the SNR at which detection reaches 50 % and
// 90 %.
//
// Usage: bench_burst_detection [--bursts N] [--jobs N]

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/SignalChain.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "tools/ChannelSimulator.h"
#include "vorn/VornLibrary.h"

namespace torva {
namespace {

constexpr int kBlock = kBlockLength;
constexpr double kBurstPower = 20000.0 * 20000.0 / 2;  // mean square of the tones

struct Trial {
  bool detected = false;
  bool wrongFrequency = false;
};

Trial runTrial(ChannelModel model, double snrDb, bool finalBlock, uint64_t seed) {
  std::mt19937_64 rng(seed);
  const double offset = std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
  const double base = 1500.0;

  auto sender = std::make_unique<VornLibrary>();
  sender->vornEncode(base);
  // Random lead-in, so the burst falls anywhere on the receiver's analysis grid.
  const std::size_t lead = 24000 + rng() % 48000;
  std::vector<double> signal(lead, 0.0);
  std::array<int16_t, kBlock> block{};
  for (int more = 1; more;) {
    more = sender->vornGet(block);
    if (!more && !finalBlock) break;
    signal.insert(signal.end(), block.begin(), block.end());
  }
  signal.resize(signal.size() + 48000, 0.0);

  ChannelSettings settings;
  settings.model = model;
  settings.snrDb = snrDb;
  settings.offsetHz = offset;
  settings.seed = seed ^ 0x9e3779b97f4a7c15ULL;
  ChannelSimulator channel(settings, kBurstPower);
  channel.process(signal.data(), signal.data(), signal.size());

  int reports = 0;
  double reported = 0.0;
  ChainOptions options;
  options.burstLibrary = true;
  std::unique_ptr<SignalChain> chain;
  options.banner = [&](const std::string&) {
    ++reports;
    reported = chain->burstLibrary().getrsfreq();
  };
  chain = std::make_unique<SignalChain>(std::move(options));
  TerminalState& state = chain->state;
  ProcessingEngine& engine = chain->engine;
  state.detectIdBurst = 1;
  struct Discard : BlockWriter {
    bool writeOutputBlock(const int16_t*) override { return false; }
  } discard;
  for (std::size_t start = 0; start + kBlock <= signal.size(); start += kBlock) {
    for (int i = 0; i < kBlock; ++i) {
      block[i] = static_cast<int16_t>(std::clamp(std::nearbyint(signal[start + i]), -32768.0, 32767.0));
    }
    engine.receiveBlock(block.data(), discard);
  }
  Trial t;
  // A report counts when it names the sender's frequency within one tone spacing.
  t.detected = reports >= 1 && std::abs(reported - (base + offset)) <= VornLibrary::kToneSpacingHz;
  t.wrongFrequency = reports >= 1 && !t.detected;
  return t;
}

std::optional<double> crossing(const std::vector<int>& snrs, const std::vector<double>& p, double level) {
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i - 1] < level && p[i] >= level) {
      return snrs[i - 1] + (level - p[i - 1]) / (p[i] - p[i - 1]) * (snrs[i] - snrs[i - 1]);
    }
  }
  if (!p.empty() && p.front() >= level) return snrs.front();
  return std::nullopt;
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  using namespace torva;
  int bursts = 200;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--bursts") bursts = std::atoi(argv[i + 1]);
    if (opt == "--jobs") jobs = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  std::vector<int> snrs;
  for (int s = -20; s <= 0; ++s) snrs.push_back(s);
  const std::vector<std::pair<const char*, ChannelModel>> channels = {
      {"awgn", ChannelModel::Awgn}, {"moderate", ChannelModel::Moderate}, {"poor", ChannelModel::Poor}};

  struct Job {
    int channel, snr, variant, trial;
  };
  std::vector<Job> work;
  for (int c = 0; c < 3; ++c) {
    for (std::size_t s = 0; s < snrs.size(); ++s) {
      for (int v = 0; v < 2; ++v) {
        for (int t = 0; t < bursts; ++t) work.push_back({c, static_cast<int>(s), v, t});
      }
    }
  }
  std::vector<std::atomic<int>> detected(3 * snrs.size() * 2);
  std::vector<std::atomic<int>> wrong(3 * snrs.size() * 2);
  std::atomic<std::size_t> next{0};
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < jobs; ++j) {
    pool.emplace_back([&] {
      for (std::size_t i; (i = next++) < work.size();) {
        const Job& job = work[i];
        // The same seeds for both variants: the same noise, fading and offset.
        const uint64_t seed = 1000003ULL * (job.channel * 100 + job.snr) + job.trial;
        const Trial r = runTrial(channels[job.channel].second, snrs[job.snr], job.variant == 0, seed);
        const std::size_t k = (job.channel * snrs.size() + job.snr) * 2 + job.variant;
        detected[k] += r.detected;
        wrong[k] += r.wrongFrequency;
      }
    });
  }
  for (auto& t : pool) t.join();

  std::printf("detection probability, %d bursts per point, offset uniform in +-50 Hz\n", bursts);
  std::printf("%5s", "SNR");
  for (const auto& c : channels) std::printf(" %10s %10s", (std::string(c.first) + "/35").c_str(), (std::string(c.first) + "/34").c_str());
  std::printf("\n");
  std::vector<std::vector<double>> curves(6);
  for (std::size_t s = 0; s < snrs.size(); ++s) {
    std::printf("%5d", snrs[s]);
    for (int c = 0; c < 3; ++c) {
      for (int v = 0; v < 2; ++v) {
        const std::size_t k = (c * snrs.size() + s) * 2 + v;
        const double p = static_cast<double>(detected[k]) / bursts;
        curves[c * 2 + v].push_back(p);
        std::printf(" %10.3f", p);
      }
    }
    std::printf("\n");
  }
  int wrongTotal = 0;
  for (auto& w : wrong) wrongTotal += w;
  std::printf("reports at a wrong frequency: %d of %zu bursts\n", wrongTotal, work.size());
  for (int c = 0; c < 3; ++c) {
    for (int v = 0; v < 2; ++v) {
      const auto p50 = crossing(snrs, curves[c * 2 + v], 0.5);
      const auto p90 = crossing(snrs, curves[c * 2 + v], 0.9);
      std::printf("%-9s %s: 50 %% at %s dB, 90 %% at %s dB\n", channels[c].first,
                  v == 0 ? "with final block   " : "without final block",
                  p50 ? std::to_string(*p50).substr(0, 6).c_str() : "n/a",
                  p90 ? std::to_string(*p90).substr(0, 6).c_str() : "n/a");
    }
  }
  return 0;
}
