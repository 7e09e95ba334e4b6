// Detection probability of the identification burst against SNR (signal
// power: the burst's own mean square; noise power: in 3000 Hz) with a random
// frequency offset of +-50 Hz, in two kinds of noise: white over the whole
// 0..24 kHz band, and noise limited to 300..3000 Hz as after a receiver's SSB
// filter (same density in the passband, so the same SNR). Each trial is one
// burst, as the terminal sends it (all 35 blocks), with a random lead-in.
// The stream is scaled as a whole so that nothing clips: clipping would cost
// the detector, not the channel; the clip count is printed and must be 0.
//
// Trials run through `torva-modem rx --detect-id` when --modem names the
// program (one WAV file per trial, each detector given with --id-detector),
// else through the same receive session in this process. The first
// detector named is the reference the others are compared with.
// A detection is a report within one tone spacing (10.7666 Hz) of the
// sender's frequency; its error is kept for the frequency statistics.
// Prints Pd against SNR per detector and noise, the 50 % and 90 % points
// (linear interpolation between SNR points) and the frequency errors.
//
// With --before, the noise changes shortly before each burst (--change S
// seconds ahead of it) after four seconds of digital silence (gap) or of
// noise 30 dB weaker (up) or stronger (down): a burst right after the
// receiver's audio comes back or its level steps.
//
// Usage: bench_burst_detection [--bursts N] [--jobs N] [--modem PATH]
//          [--detectors standard,enhanced] [--channel awgn|moderate|poor]
//          [--from DB] [--to DB] [--step DB] [--tmp DIR]
//          [--before gap|up|down] [--change S]

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <sndfile.h>

#include "base/SignalPlan.h"
#include "tools/ChannelSimulator.h"
#include "tools/ReceiveSession.h"
#include "vorn/VornLibrary.h"

extern char** environ;

namespace torva {
namespace {

constexpr int kBlock = kBlockLength;
constexpr double kBurstPower = 20000.0 * 20000.0 / 2;  // mean square of the tones
constexpr double kFullScale = 32767.0;
constexpr double kHeadroom = 32000.0;  // [sample units] the loudest sample after scaling

enum class Noise { White, Band };

// The noise before a change of level shortly ahead of the burst.
struct Before {
  double gain = 1.0;           // of the noise before the change: 1 is no change
  double changeSeconds = 0.2;  // from the change to the burst
};

// Windowed-sinc bandpass 300..3000 Hz at 48 kHz, unity gain in the passband:
// the receiver's SSB filter as far as the noise is concerned.
std::vector<double> ssbFilterTaps() {
  constexpr int kTaps = 511;
  constexpr double kLow = 300.0 / 48000.0;
  constexpr double kHigh = 3000.0 / 48000.0;
  std::vector<double> taps(kTaps);
  const int mid = kTaps / 2;
  for (int i = 0; i < kTaps; ++i) {
    const int n = i - mid;
    const double ideal = n == 0 ? 2 * (kHigh - kLow)
                                : (std::sin(2 * M_PI * kHigh * n) - std::sin(2 * M_PI * kLow * n)) / (M_PI * n);
    const double blackman =
        0.42 - 0.5 * std::cos(2 * M_PI * i / (kTaps - 1)) + 0.08 * std::cos(4 * M_PI * i / (kTaps - 1));
    taps[i] = ideal * blackman;
  }
  return taps;
}

struct Trial {
  std::vector<int16_t> samples;
  double frequencyHz = 0.0;  // the sender's base frequency
  long clipped = 0;          // samples beyond full scale after scaling (must stay 0)
};

Trial makeTrial(ChannelModel model, Noise noise, double snrDb, uint64_t seed, const std::vector<double>& ssb,
                const Before& before) {
  std::mt19937_64 rng(seed);
  Trial t;
  const double offset = std::uniform_real_distribution<double>(-50.0, 50.0)(rng);
  t.frequencyHz = 1500.0 + offset;

  auto sender = std::make_unique<VornLibrary>();
  sender->vornEncode(t.frequencyHz);
  // Random lead-in, so the burst falls anywhere on the receiver's analysis grid.
  const bool changes = before.gain != 1.0;
  const std::size_t lead = 24000 + rng() % 48000 + (changes ? 4 * 48000 : 0);
  const std::size_t change =
      changes ? lead - std::min(lead, static_cast<std::size_t>(before.changeSeconds * 48000)) : 0;
  std::vector<double> signal(lead, 0.0);
  std::array<int16_t, kBlock> block{};
  for (int more = 1; more;) {
    more = sender->vornGet(block);
    signal.insert(signal.end(), block.begin(), block.end());
  }
  signal.resize(signal.size() + 48000, 0.0);
  if (model != ChannelModel::Awgn) {
    ChannelSettings fading;
    fading.model = model;
    fading.seed = seed ^ 0x9e3779b97f4a7c15ULL;
    ChannelSimulator channel(fading, kBurstPower);
    channel.process(signal.data(), signal.data(), signal.size());
  }

  // White noise of density N0 over 0..24 kHz: power in 3000 Hz = sigma^2 / 8.
  const double sigma = std::sqrt(8.0 * kBurstPower * std::pow(10.0, -snrDb / 10.0));
  std::normal_distribution<double> gauss(0.0, sigma);
  std::vector<double> white(signal.size() + (noise == Noise::Band ? ssb.size() : 0));
  for (double& v : white) v = gauss(rng);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    double n = white[i];
    if (noise == Noise::Band) {
      n = 0.0;
      for (std::size_t k = 0; k < ssb.size(); ++k) n += ssb[k] * white[i + k];
    }
    signal[i] += i < change ? before.gain * n : n;
  }

  double peak = 0.0;
  for (double v : signal) peak = std::max(peak, std::abs(v));
  const double scale = peak > kHeadroom ? kHeadroom / peak : 1.0;
  t.samples.resize(signal.size());
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const double v = std::nearbyint(signal[i] * scale);
    if (std::abs(v) > kFullScale) ++t.clipped;
    t.samples[i] = static_cast<int16_t>(std::clamp(v, -32768.0, kFullScale));
  }
  return t;
}

// Reports of one trial: frequencies [Hz] in order.
std::vector<double> receiveInProcess(const std::vector<int16_t>& samples, const std::string& detector) {
  std::vector<double> reports;
  ReceiveSettings settings;
  settings.detectId = true;
  settings.enhancedDetector = detector != "standard";
  ReceiveEvents events;
  events.burst = [&](double f) { reports.push_back(f); };
  ReceiveSession session(settings, nullptr, events);
  for (std::size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
    session.receiveBlock(samples.data() + start);
  }
  return reports;
}

bool writeWav(const std::string& path, const std::vector<int16_t>& samples) {
  SF_INFO info{};
  info.samplerate = 48000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  const sf_count_t n = static_cast<sf_count_t>(samples.size());
  const bool ok = sf_write_short(f, samples.data(), n) == n;
  return sf_close(f) == 0 && ok;
}

// Runs `modem rx --detect-id [--id-detector D] FILE` and reads its
// "burst FREQ" lines. The child is waited for by its own PID.
std::vector<double> receiveThroughModem(const std::string& modem, const std::string& detector,
                                        const std::vector<int16_t>& samples, const std::string& path) {
  std::vector<double> reports;
  if (!writeWav(path, samples)) {
    std::fprintf(stderr, "bench_burst_detection: cannot write %s\n", path.c_str());
    std::exit(2);
  }
  int pipeFds[2];
  if (pipe(pipeFds) != 0) std::exit(2);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  std::vector<std::string> args = {modem, "rx", "--detect-id"};
  args.push_back("--id-detector");
  args.push_back(detector);
  args.push_back(path);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, modem.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(pipeFds[1]);
  if (spawned != 0) {
    std::fprintf(stderr, "bench_burst_detection: cannot run %s\n", modem.c_str());
    std::exit(2);
  }
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  unlink(path.c_str());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "bench_burst_detection: %s rx failed on %s\n", modem.c_str(), path.c_str());
    std::exit(2);
  }
  std::istringstream lines(out);
  std::string word;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    double f = 0.0;
    if (fields >> word && word == "burst" && fields >> f) reports.push_back(f);
  }
  return reports;
}

std::optional<double> crossing(const std::vector<double>& snrs, const std::vector<double>& p, double level) {
  for (std::size_t i = 1; i < p.size(); ++i) {
    if (p[i - 1] < level && p[i] >= level) {
      return snrs[i - 1] + (level - p[i - 1]) / (p[i] - p[i - 1]) * (snrs[i] - snrs[i - 1]);
    }
  }
  if (!p.empty() && p.front() >= level) return snrs.front();
  return std::nullopt;
}

std::string dB(std::optional<double> v) {
  if (!v) return "n/a";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", *v);
  return text;
}

std::vector<std::string> split(const std::string& list) {
  std::vector<std::string> out;
  std::istringstream in(list);
  for (std::string item; std::getline(in, item, ',');) out.push_back(item);
  return out;
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) {
  using namespace torva;
  int bursts = 400;
  unsigned jobs = std::max(1u, std::thread::hardware_concurrency());
  std::string modem;
  std::string detectorList = "standard,enhanced";
  std::string channelName = "awgn";
  std::string tmp = "/tmp";
  double from = -22.0, to = -8.0, step = 1.0;
  Before before;
  std::string beforeName = "none";
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    const char* v = argv[i + 1];
    if (opt == "--bursts") bursts = std::atoi(v);
    else if (opt == "--jobs") jobs = static_cast<unsigned>(std::atoi(v));
    else if (opt == "--modem") modem = v;
    else if (opt == "--detectors") detectorList = v;
    else if (opt == "--channel") channelName = v;
    else if (opt == "--from") from = std::atof(v);
    else if (opt == "--to") to = std::atof(v);
    else if (opt == "--step") step = std::atof(v);
    else if (opt == "--tmp") tmp = v;
    else if (opt == "--change") before.changeSeconds = std::atof(v);
    else if (opt == "--before") beforeName = v;
    else {
      std::fprintf(stderr, "bench_burst_detection: unknown option %s\n", opt.c_str());
      return 2;
    }
  }
  if (beforeName == "gap") before.gain = 0.0;
  else if (beforeName == "up") before.gain = std::pow(10.0, -30.0 / 20.0);
  else if (beforeName == "down") before.gain = std::pow(10.0, 30.0 / 20.0);
  else if (beforeName != "none") {
    std::fprintf(stderr, "bench_burst_detection: bad --before %s\n", beforeName.c_str());
    return 2;
  }
  const auto model = parseChannelModel(channelName);
  if (!model || step <= 0 || bursts <= 0) {
    std::fprintf(stderr, "bench_burst_detection: bad --channel, --step or --bursts\n");
    return 2;
  }
  const std::vector<std::string> detectors = split(detectorList);
  std::vector<double> snrs;
  for (double s = from; s <= to + 1e-9; s += step) snrs.push_back(s);
  const std::array<std::pair<const char*, Noise>, 2> noises = {{{"white", Noise::White}, {"band", Noise::Band}}};
  const auto ssb = ssbFilterTaps();

  const std::size_t points = snrs.size() * noises.size();
  const std::size_t cells = points * detectors.size();
  std::vector<std::atomic<int>> detected(cells);
  std::vector<std::atomic<int>> wrong(cells);
  std::atomic<long> clipped{0};
  std::mutex errorsMutex;
  std::vector<std::vector<double>> errors(cells);  // reported - true [Hz] of the detections
  std::atomic<std::size_t> next{0};
  const std::size_t work = points * static_cast<std::size_t>(bursts);
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < jobs; ++j) {
    pool.emplace_back([&, j] {
      const std::string path = tmp + "/burst-" + std::to_string(getpid()) + "-" + std::to_string(j) + ".wav";
      for (std::size_t i; (i = next++) < work;) {
        const std::size_t point = i / static_cast<std::size_t>(bursts);
        const int trial = static_cast<int>(i % static_cast<std::size_t>(bursts));
        const std::size_t s = point / noises.size();
        const std::size_t n = point % noises.size();
        // The same seed for both noises at one SNR and trial: the same offset
        // and lead-in, so the noises compare like for like.
        const uint64_t seed = 1000003ULL * (s + 1) + static_cast<uint64_t>(trial);
        const Trial t = makeTrial(*model, noises[n].second, snrs[s], seed, ssb, before);
        clipped += t.clipped;
        for (std::size_t d = 0; d < detectors.size(); ++d) {
          const auto reports = modem.empty() ? receiveInProcess(t.samples, detectors[d])
                                             : receiveThroughModem(modem, detectors[d], t.samples, path);
          const std::size_t cell = point * detectors.size() + d;
          bool hit = false;
          for (double f : reports) {
            if (!hit && std::abs(f - t.frequencyHz) <= VornLibrary::kToneSpacingHz) {
              hit = true;
              std::lock_guard<std::mutex> lock(errorsMutex);
              errors[cell].push_back(f - t.frequencyHz);
            } else {
              ++wrong[cell];
            }
          }
          detected[cell] += hit;
        }
      }
    });
  }
  for (auto& t : pool) t.join();

  std::printf("burst detection, %s channel, %d bursts per point, offset uniform in +-50 Hz, %s\n",
              channelName.c_str(), bursts, modem.empty() ? "in-process receive session" : ("through " + modem + " rx --detect-id").c_str());
  std::printf("samples clipped: %ld\n", clipped.load());
  if (before.gain != 1.0) {
    std::printf("noise before: %s, changing %.2f s ahead of each burst\n", beforeName.c_str(), before.changeSeconds);
  }
  auto name = [&](std::size_t d) { return detectors[d]; };
  std::printf("%7s", "SNR(3k)");
  for (const auto& noise : noises) {
    for (std::size_t d = 0; d < detectors.size(); ++d) {
      std::printf(" %16s", (name(d) + "/" + noise.first).c_str());
    }
  }
  std::printf("\n");
  std::vector<std::vector<double>> curves(noises.size() * detectors.size());
  for (std::size_t s = 0; s < snrs.size(); ++s) {
    std::printf("%7.2f", snrs[s]);
    for (std::size_t n = 0; n < noises.size(); ++n) {
      for (std::size_t d = 0; d < detectors.size(); ++d) {
        const double p = static_cast<double>(detected[(s * noises.size() + n) * detectors.size() + d]) / bursts;
        curves[n * detectors.size() + d].push_back(p);
        std::printf(" %16.4f", p);
      }
    }
    std::printf("\n");
  }
  for (std::size_t n = 0; n < noises.size(); ++n) {
    for (std::size_t d = 0; d < detectors.size(); ++d) {
      const auto& c = curves[n * detectors.size() + d];
      std::printf("%-9s %-6s noise: 50 %% at %s dB, 90 %% at %s dB\n", name(d).c_str(), noises[n].first,
                  dB(crossing(snrs, c, 0.5)).c_str(), dB(crossing(snrs, c, 0.9)).c_str());
    }
  }
  // The references measured in this run: the first detector named.
  if (detectors.size() > 1) {
    for (std::size_t n = 0; n < noises.size(); ++n) {
      const auto ref = crossing(snrs, curves[n * detectors.size()], 0.9);
      for (std::size_t d = 1; d < detectors.size(); ++d) {
        const auto got = crossing(snrs, curves[n * detectors.size() + d], 0.9);
        if (ref && got) {
          std::printf("%s against %s, %s noise: 90 %% point %+.2f dB\n", name(d).c_str(), name(0).c_str(),
                      noises[n].first, *got - *ref);
        }
      }
    }
  }
  for (std::size_t d = 0; d < detectors.size(); ++d) {
    std::vector<double> e;
    long wrongTotal = 0;
    for (std::size_t p = 0; p < points; ++p) {
      const auto& cell = errors[p * detectors.size() + d];
      e.insert(e.end(), cell.begin(), cell.end());
      wrongTotal += wrong[p * detectors.size() + d];
    }
    std::vector<double> magnitude;
    double sum = 0.0, sumSquares = 0.0;
    int within1 = 0, within15 = 0;
    for (double v : e) {
      magnitude.push_back(std::abs(v));
      sum += v;
      sumSquares += v * v;
      within1 += std::abs(v) <= 1.0;
      within15 += std::abs(v) <= 1.5;
    }
    std::sort(magnitude.begin(), magnitude.end());
    const double count = static_cast<double>(std::max<std::size_t>(1, e.size()));
    const double p95 = magnitude.empty() ? 0.0 : magnitude[static_cast<std::size_t>(0.95 * (magnitude.size() - 1))];
    std::printf(
        "%-9s frequency error of %zu detections: mean %+.2f Hz, rms %.2f Hz, 95 %% within %.2f Hz, "
        "%.1f %% within 1 Hz, %.1f %% within 1.5 Hz, min %+.2f, max %+.2f; other reports %ld\n",
        name(d).c_str(), e.size(), sum / count, std::sqrt(sumSquares / count), p95, 100.0 * within1 / count,
        100.0 * within15 / count, e.empty() ? 0.0 : *std::min_element(e.begin(), e.end()),
        e.empty() ? 0.0 : *std::max_element(e.begin(), e.end()), wrongTotal);
  }
  return clipped.load() == 0 ? 0 : 1;
}
