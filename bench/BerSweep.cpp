// BER harness: drives `torva-modem ber` over SNR 0..12 dB (3000 Hz) on
// AWGN and the four Watterson HF channels and prints the measured bit
// error rate beside the theoretical BER of differentially detected,
// Gray-coded QPSK at the same Eb/N0, and the implementation loss at BER
// 1e-2 and 1e-3.
//
// Eb/N0 of this signal: 1400 bit/s (14 data carriers x 2 bits x 50
// symbols/s, the side-channel dibit included), and the pilot's share of the
// power (21^2 of 14 x 15^2 + 21^2) is overhead:
//   Eb/N0 = SNR(3 kHz) x 3000/1400 x 3150/3591, i.e. SNR + 2.741 dB.
//
// Usage: bench_ber_sweep [--modem PATH] [--seconds S] [--jobs N]

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kEbN0OverSnrDb = 10 * std::log10(3000.0 / 1400.0 * 3150.0 / 3591.0);

// Marcum Q1(a, b) by integrating x exp(-(x^2 + a^2)/2) I0(a x) from b, with
// the exponentially scaled Bessel function to stay in range.
double marcumQ1(double a, double b) {
  const double h = 1e-3;
  const double upper = b + 40.0;
  auto f = [a](double x) {
    const double ax = a * x;
    return x * std::exp(-(x - a) * (x - a) / 2) * std::cyl_bessel_i(0.0, ax) * std::exp(-ax);
  };
  double sum = f(b) + f(upper);
  const int n = static_cast<int>((upper - b) / h) & ~1;
  for (int i = 1; i < n; ++i) sum += f(b + i * h) * (i % 2 ? 4 : 2);
  return sum * h / 3;
}

// Gray-coded DQPSK with differential detection on AWGN.
double theoreticalBer(double ebN0Db) {
  const double g = std::pow(10.0, ebN0Db / 10);
  const double a = std::sqrt(2 * g * (1 - std::sqrt(0.5)));
  const double b = std::sqrt(2 * g * (1 + std::sqrt(0.5)));
  return marcumQ1(a, b) - 0.5 * std::cyl_bessel_i(0.0, a * b) * std::exp(-(a * a + b * b) / 2);
}

// Eb/N0 [dB] at which the theory reaches ber (bisection; the curve falls).
double theoreticalEbN0For(double ber) {
  double lo = -5, hi = 20;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (theoreticalBer(mid) > ber ? lo : hi) = mid;
  }
  return (lo + hi) / 2;
}

std::optional<double> jsonNumber(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(json.c_str() + at + key.size() + 4);
}

struct Point {
  double ber = -1;
  long bits = 0;
};

// SNR at which measured BER falls through target, interpolating log BER.
std::optional<double> snrAt(const std::vector<int>& snrs, const std::vector<Point>& points, double target) {
  for (std::size_t i = 1; i < points.size(); ++i) {
    const double b0 = points[i - 1].ber, b1 = points[i].ber;
    if (b0 >= target && b1 < target && b0 > 0) {
      const double l1 = b1 > 0 ? std::log10(b1) : std::log10(target) - 1;
      const double t = (std::log10(b0) - std::log10(target)) / (std::log10(b0) - l1);
      return snrs[i - 1] + t * (snrs[i] - snrs[i - 1]);
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  std::string modem = "torva-modem";
  double seconds = 75;  // 1875 frames: over 100 000 bits after settling
  unsigned jobs = std::thread::hardware_concurrency();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--modem") modem = argv[i + 1];
    if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
    if (opt == "--jobs") jobs = static_cast<unsigned>(std::atoi(argv[i + 1]));
  }
  const std::vector<std::string> channels = {"awgn", "good", "moderate", "poor", "flutter"};
  std::vector<int> snrs;
  for (int s = 0; s <= 12; ++s) snrs.push_back(s);

  // One seed per channel for all its SNRs: the same fades at every level,
  // so a curve's shape is not the luck of its points' fading.
  auto seedOf = [&channels](const std::string& c) {
    return 1000 + (std::find(channels.begin(), channels.end(), c) - channels.begin());
  };
  std::map<std::string, std::vector<Point>> results;
  for (const auto& c : channels) results[c].resize(snrs.size());
  std::vector<std::pair<std::string, std::size_t>> work;
  for (const auto& c : channels) {
    for (std::size_t i = 0; i < snrs.size(); ++i) work.emplace_back(c, i);
  }
  std::mutex lock;
  std::size_t next = 0;
  bool failed = false;
  auto worker = [&] {
    for (;;) {
      std::pair<std::string, std::size_t> item;
      {
        std::lock_guard<std::mutex> g(lock);
        if (next == work.size()) return;
        item = work[next++];
      }
      const std::string cmd = modem + " ber --json --channel " + item.first + " --snr " +
                              std::to_string(snrs[item.second]) + " --seconds " + std::to_string(seconds) +
                              " --seed " + std::to_string(seedOf(item.first));
      std::string out;
      if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        if (pclose(p) != 0) out.clear();
      }
      std::lock_guard<std::mutex> g(lock);
      const auto ber = jsonNumber(out, "ber");
      const auto bits = jsonNumber(out, "bits");
      if (!ber || !bits) {
        std::fprintf(stderr, "bench_ber_sweep: '%s' failed\n", cmd.c_str());
        failed = true;
        continue;
      }
      results[item.first][item.second] = {*ber, static_cast<long>(*bits)};
    }
  };
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < std::max(1u, jobs); ++j) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (failed) return 1;

  std::printf("Eb/N0 = SNR(3 kHz) + %.3f dB\n\n", kEbN0OverSnrDb);
  std::printf("%6s %7s %11s", "SNR", "Eb/N0", "theory");
  for (const auto& c : channels) std::printf(" %11s", c.c_str());
  std::printf("\n");
  for (std::size_t i = 0; i < snrs.size(); ++i) {
    const double ebn0 = snrs[i] + kEbN0OverSnrDb;
    std::printf("%6d %7.2f %11.3e", snrs[i], ebn0, theoreticalBer(ebn0));
    for (const auto& c : channels) std::printf(" %11.3e", results[c][i].ber);
    std::printf("\n");
  }
  std::printf("\nbits per point: at least %ld\n", results["awgn"][0].bits);
  for (double target : {1e-2, 1e-3}) {
    const double theorySnr = theoreticalEbN0For(target) - kEbN0OverSnrDb;
    std::printf("BER %.0e: theory at SNR %.2f dB;", target, theorySnr);
    for (const auto& c : channels) {
      const auto s = snrAt(snrs, results[c], target);
      if (s) {
        std::printf(" %s %.2f dB (loss %.2f dB);", c.c_str(), *s, *s - theorySnr);
      } else {
        std::printf(" %s not reached;", c.c_str());
      }
    }
    std::printf("\n");
  }
  return 0;
}
