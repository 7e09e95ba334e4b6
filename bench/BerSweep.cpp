// BER harness: drives `torva-modem ber` for the standard and the enhanced
// receiver on the same signals (same seeds: the same noise and fades for
// both) and prints, per channel and SNR, each one's bit error rate, frame
// slips per minute and frame error rate beside the theory, and the ratio of
// the two receivers' figures measured in this run; on AWGN also the SNR at
// which each receiver's curve falls through 1e-2 and 1e-3, against the
// theory's.
//
// Theory. The modem sends dibit d as a step of d quarter turns: natural
// binary, not Gray. Of the two neighbours of a step, one differs in one
// bit, the other in two (0-1, 2-3 one bit; 1-2, 3-0 two), and the opposite
// step in one. With P1 the probability that the detected step lands on a
// given neighbour and P2 that it lands opposite,
//   BER = (2 P1 x 1.5 + P2 x 1) / 2 = 1.5 P1 + 0.5 P2
// against P1 + P2 for Gray (printed for reference, and checked against the
// closed form of Gray-coded DQPSK, a Marcum Q expression).
// - AWGN: differential detection; the detected step's error is the
//   difference of two independent noisy phases, each with the phase
//   density of a tone in Gaussian noise at Es/N0 = 2 Eb/N0; P1 and P2 are
//   integrals of their circular convolution.
// - Watterson channels: each carrier sees flat Rayleigh fading (two
//   Rayleigh paths of equal power sum to one), with a Gaussian Doppler
//   spectrum of spread B (two standard deviations): correlation over one
//   symbol T = 20 ms rho = exp(-2 pi^2 (B/2)^2 T^2). The phase of the
//   product of two correlated complex Gaussians has a closed-form density,
//   integrated for P1 and P2. It leaves out what the second path adds
//   besides fading (inter-symbol interference, timing) and frame slips: the
//   gap to it is the receiver's to close.
//
// Eb/N0 of this signal: 1400 bit/s (14 data carriers x 2 bits x 50
// symbols/s, the side-channel dibit included), and the pilot's share of the
// power (21^2 of 14 x 15^2 + 21^2) is overhead:
//   Eb/N0 = SNR(3 kHz) x 3000/1400 x 3150/3591, i.e. SNR + 2.741 dB.
//
// Trials: every point runs --runs independent seeds of --seconds each per
// receiver (by default 6 x 200 s: 30 000 frames, 1.6 million bits), longer
// where the theory expects fewer than some 60 errors in that. Fading
// errors come in bursts of a fade, so the spread of the ratio over the
// seeds (min..max) is printed: a difference smaller than that spread is
// noise. Frame slips are counted by the slip-tolerant frame matching of
// `ber` (each time the receiver's frame lead changes).
//
// --points picks a few of the points, e.g. awgn:3,poor:20,flutter:none, for a
// quicker comparison of two builds.
//
// Usage: bench_ber_sweep [--modem PATH] [--seconds S] [--runs N] [--jobs N] [--points LIST]

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <numbers>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const double kEbN0OverSnrDb = 10 * std::log10(3000.0 / 1400.0 * 3150.0 / 3591.0);
constexpr double kSymbolSeconds = 0.02;
constexpr double kPi = std::numbers::pi;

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

// Gray-coded DQPSK with differential detection on AWGN, closed form.
double grayClosedForm(double ebN0Db) {
  const double g = std::pow(10.0, ebN0Db / 10);
  const double a = std::sqrt(2 * g * (1 - std::sqrt(0.5)));
  const double b = std::sqrt(2 * g * (1 + std::sqrt(0.5)));
  return marcumQ1(a, b) - 0.5 * std::cyl_bessel_i(0.0, a * b) * std::exp(-(a * a + b * b) / 2);
}

// Where a detected step lands: on one given neighbour (p1), opposite (p2).
struct StepErrors {
  double p1 = 0;
  double p2 = 0;
  double natural() const { return 1.5 * p1 + 0.5 * p2; }
  double gray() const { return p1 + p2; }
};

// Phase density of a unit tone in complex Gaussian noise at SNR g.
double tonePhaseDensity(double theta, double g) {
  const double c = std::cos(theta);
  const double s = std::sin(theta);
  return std::exp(-g) / (2 * kPi) +
         0.5 * std::sqrt(g / kPi) * c * std::exp(-g * s * s) * (1 + std::erf(std::sqrt(g) * c));
}

// Differential detection on AWGN at Es/N0 = esN0 (ratio): the density of
// the difference of two independent phases, by circular convolution.
StepErrors awgnStepErrors(double esN0) {
  constexpr int n = 4096;
  const double h = 2 * kPi / n;
  std::vector<double> p(n);
  for (int i = 0; i < n; ++i) p[i] = tonePhaseDensity(-kPi + i * h, esN0) * h;
  // Index i stands for -pi + i h; the difference of indices i - j + n/2.
  std::vector<double> diff(n, 0.0);
  for (int i = 0; i < n; ++i) {
    for (int j = 0; j < n; ++j) diff[(i - j + n + n / 2) % n] += p[i] * p[j];
  }
  // n is a multiple of 8, so the sector edges fall on grid points, whose
  // mass is shared half and half by the two sides.
  StepErrors e;
  for (int i = 0; i < n; ++i) {
    const int a = std::abs(i - n / 2);  // |angle| in grid steps
    const double w = a == n / 8 || a == 3 * n / 8 ? 0.5 : 1.0;
    if (a >= n / 8 && a <= 3 * n / 8) e.p1 += w * diff[i] / 2;  // either side: half each
    if (a >= 3 * n / 8) e.p2 += w * diff[i];
  }
  return e;
}

// Differential detection of flat Rayleigh fading at mean Es/N0 = esN0
// (ratio; infinite: no noise), fading correlation rho over one symbol: the
// probability that the step's error lies in a..b (0 <= a < b <= pi).
double rayleighStepProbability(double esN0, double rho, double a, double b) {
  const double mu = std::isinf(esN0) ? rho : rho * esN0 / (esN0 + 1);
  auto density = [mu](double psi) {
    const double beta = mu * std::cos(psi);
    const double r = 1 - beta * beta;
    return (1 - mu * mu) / (2 * kPi * r) * (1 + beta / std::sqrt(r) * std::acos(-beta));
  };
  constexpr int n = 20000;  // Simpson
  const double h = (b - a) / n;
  double sum = density(a) + density(b);
  for (int i = 1; i < n; ++i) sum += density(a + i * h) * (i % 2 ? 4 : 2);
  return sum * h / 3;
}

StepErrors rayleighStepErrors(double esN0, double rho) {
  return {rayleighStepProbability(esN0, rho, kPi / 4, 3 * kPi / 4),
          2 * rayleighStepProbability(esN0, rho, 3 * kPi / 4, kPi)};
}

double esN0FromSnr(double snrDb) { return 2 * std::pow(10.0, (snrDb + kEbN0OverSnrDb) / 10); }

std::optional<double> jsonNumber(const std::string& json, const std::string& key) {
  const auto at = json.find("\"" + key + "\": ");
  if (at == std::string::npos) return std::nullopt;
  return std::atof(json.c_str() + at + key.size() + 4);
}

struct Channel {
  std::string name;
  double spreadHz;  // 0: AWGN
};

struct Point {
  Channel channel;
  std::optional<double> snrDb;  // none: no noise
};

struct Result {
  long bits = 0, bitErrors = 0, frames = 0, frameErrors = 0, slips = 0;
  std::vector<double> runBer;  // per seed
};

const char* kReceivers[] = {"standard", "enhanced"};

}  // namespace

int main(int argc, char** argv) {
  std::string modem = "torva-modem";
  double seconds = 200;
  int runs = 6;
  unsigned jobs = std::min(6u, std::max(1u, std::thread::hardware_concurrency()));
  std::string only;  // channel:SNR items, comma-separated; empty: all points
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string opt = argv[i];
    if (opt == "--modem") modem = argv[i + 1];
    if (opt == "--seconds") seconds = std::atof(argv[i + 1]);
    if (opt == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (opt == "--jobs") jobs = static_cast<unsigned>(std::max(1, std::atoi(argv[i + 1])));
    if (opt == "--points") only = argv[i + 1];
  }

  // The theory first, checked against what is known in closed form.
  {
    const double ebn0 = 6.0;
    const StepErrors e = awgnStepErrors(2 * std::pow(10.0, ebn0 / 10));
    const double closed = grayClosedForm(ebn0);
    std::printf("theory check at Eb/N0 %.0f dB: Gray from the phase densities %.4e, closed form %.4e (ratio %.4f);"
                " natural/Gray %.3f\n",
                ebn0, e.gray(), closed, e.gray() / closed, e.natural() / e.gray());
    // Flat fading without Doppler, high SNR: the classic 1/(2 (1 + g)) of
    // DBPSK appears as P(|step error| > 90 deg).
    const double g = 100;
    std::printf("theory check, Rayleigh DBPSK at Es/N0 20 dB: %.4e, closed form %.4e\n\n",
                2 * rayleighStepProbability(g, 1.0, kPi / 2, kPi), 1 / (2 * (1 + g)));
  }

  const Channel awgn{"awgn", 0}, good{"good", 0.1}, moderate{"moderate", 0.5}, poor{"poor", 1.0},
      flutter{"flutter", 10.0};
  std::vector<Point> points;
  for (int s = 0; s <= 10; ++s) points.push_back({awgn, double(s)});
  for (const Channel& c : {good, moderate, poor}) {
    points.push_back({c, 10.0});
    points.push_back({c, 20.0});
    points.push_back({c, std::nullopt});
  }
  points.push_back({flutter, 20.0});
  points.push_back({flutter, std::nullopt});
  if (!only.empty()) {
    auto named = [&only](const Point& pt) {
      const std::string snr = pt.snrDb ? std::to_string(static_cast<int>(*pt.snrDb)) : "none";
      return ("," + only + ",").find("," + pt.channel.name + ":" + snr + ",") != std::string::npos;
    };
    std::erase_if(points, [&named](const Point& pt) { return !named(pt); });
    if (points.empty()) {
      std::fprintf(stderr, "bench_ber_sweep: no point in --points %s\n", only.c_str());
      return 2;
    }
  }

  // The theory of each point, and how long its runs must be: at least
  // --seconds, and long enough for some 60 errors at the theory's rate
  // (the high-SNR AWGN points), up to an hour per run.
  std::vector<StepErrors> theories;
  std::vector<double> runSeconds;
  for (const Point& pt : points) {
    const double esN0 = pt.snrDb ? esN0FromSnr(*pt.snrDb) : INFINITY;
    if (pt.channel.spreadHz == 0) {
      theories.push_back(awgnStepErrors(esN0));
    } else {
      const double sigma = pt.channel.spreadHz / 2;
      const double rho = std::exp(-2 * kPi * kPi * sigma * sigma * kSymbolSeconds * kSymbolSeconds);
      theories.push_back(rayleighStepErrors(esN0, rho));
    }
    constexpr double kBitsPerSecond = 1350;  // the 54 codec bits per 40 ms that are counted
    const double forErrors = 60 / (theories.back().natural() * kBitsPerSecond * runs);
    runSeconds.push_back(std::max(seconds, std::min(3600.0, forErrors)));
  }

  // One seed set per channel, the same at every SNR and for both receivers.
  auto seedOf = [](const Channel& c, int run) {
    long index = c.name == "awgn" ? 0 : c.name == "good" ? 1 : c.name == "moderate" ? 2 : c.name == "poor" ? 3 : 4;
    return 1000 + 10 * index + run;
  };
  std::vector<std::array<Result, 2>> results(points.size());
  for (auto& r : results) {
    for (auto& x : r) x.runBer.assign(std::size_t(runs), 0.0);
  }
  struct Work {
    std::size_t point;
    int receiver;
    int run;
  };
  std::vector<Work> work;
  for (std::size_t p = 0; p < points.size(); ++p) {
    for (int r = 0; r < 2; ++r) {
      for (int k = 0; k < runs; ++k) work.push_back({p, r, k});
    }
  }
  std::mutex lock;
  std::size_t next = 0;
  bool failed = false;
  auto worker = [&] {
    for (;;) {
      Work item;
      {
        std::lock_guard<std::mutex> g(lock);
        if (next == work.size()) return;
        item = work[next++];
      }
      const Point& pt = points[item.point];
      std::string cmd = modem + " ber --json --receiver " + kReceivers[item.receiver] + " --channel " +
                        pt.channel.name + " --seconds " + std::to_string(runSeconds[item.point]) + " --seed " +
                        std::to_string(seedOf(pt.channel, item.run));
      if (pt.snrDb) cmd += " --snr " + std::to_string(*pt.snrDb);
      std::string out;
      if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        if (pclose(p) != 0) out.clear();
      }
      std::lock_guard<std::mutex> g(lock);
      const auto bits = jsonNumber(out, "bits");
      const auto bitErrors = jsonNumber(out, "bit_errors");
      const auto frames = jsonNumber(out, "frames");
      const auto frameErrors = jsonNumber(out, "frame_errors");
      const auto slips = jsonNumber(out, "slips");
      if (!bits || !bitErrors || !frames || !frameErrors || !slips || *bits <= 0) {
        std::fprintf(stderr, "bench_ber_sweep: '%s' failed\n", cmd.c_str());
        failed = true;
        continue;
      }
      Result& r = results[item.point][std::size_t(item.receiver)];
      r.bits += long(*bits);
      r.bitErrors += long(*bitErrors);
      r.frames += long(*frames);
      r.frameErrors += long(*frameErrors);
      r.slips += long(*slips);
      r.runBer[std::size_t(item.run)] = *bitErrors / *bits;
    }
  };
  std::vector<std::thread> pool;
  for (unsigned j = 0; j < jobs; ++j) pool.emplace_back(worker);
  for (auto& t : pool) t.join();
  if (failed) return 1;

  std::printf("Eb/N0 = SNR(3 kHz) + %.3f dB; %d runs x %.0f s (longer where errors are rare) per point and receiver,"
              " the same seeds for both\n",
              kEbN0OverSnrDb, runs, seconds);
  std::printf("theory: natural-binary DQPSK, differential detection (AWGN; flat Rayleigh with the channel's "
              "Doppler spread for the HF channels); Gray beside it\n\n");
  std::printf("%-9s %6s %10s %10s | %10s %10s | %8s %8s | %7s %7s | %6s %6s | %16s\n", "channel", "SNR", "theory",
              "(Gray)", "standard", "enhanced", "std/th", "enh/th", "FER std", "FER enh", "slip/m", "slip/m",
              "enh/std (runs)");
  for (std::size_t p = 0; p < points.size(); ++p) {
    const Point& pt = points[p];
    const StepErrors& theory = theories[p];
    const Result& s = results[p][0];
    const Result& e = results[p][1];
    const double bs = double(s.bitErrors) / double(s.bits);
    const double be = double(e.bitErrors) / double(e.bits);
    const double minutes = [](const Result& r) { return double(r.frames) * 0.04 / 60; }(s);
    double lo = INFINITY, hi = 0;
    for (int k = 0; k < runs; ++k) {
      const double sb = s.runBer[std::size_t(k)];
      const double ratio = sb > 0 ? e.runBer[std::size_t(k)] / sb : (e.runBer[std::size_t(k)] > 0 ? INFINITY : 1.0);
      lo = std::min(lo, ratio);
      hi = std::max(hi, ratio);
    }
    char snr[16];
    if (pt.snrDb) {
      std::snprintf(snr, sizeof snr, "%.0f", *pt.snrDb);
    } else {
      std::snprintf(snr, sizeof snr, "none");
    }
    char ratio[48];
    std::snprintf(ratio, sizeof ratio, "%.2f (%.2f-%.2f)", bs > 0 ? be / bs : 1.0, lo, hi);
    std::printf("%-9s %6s %10.3e %10.3e | %10.3e %10.3e | %8.2f %8.2f | %7.4f %7.4f | %6.2f %6.2f | %16s\n",
                pt.channel.name.c_str(), snr, theory.natural(), theory.gray(), bs, be, bs / theory.natural(),
                be / theory.natural(), double(s.frameErrors) / double(s.frames),
                double(e.frameErrors) / double(e.frames), double(s.slips) / minutes,
                double(e.slips) / (double(e.frames) * 0.04 / 60), ratio);
  }
  // On AWGN: the SNR at which each curve falls through 1e-2 and 1e-3
  // (log BER interpolated between the 1 dB points), and the gain over the
  // theory of differential detection.
  std::printf("\n");
  for (const double target : {1e-2, 1e-3}) {
    auto crossing = [&](auto ber) -> std::optional<double> {
      for (std::size_t p = 1; p < points.size(); ++p) {
        if (points[p].channel.spreadHz != 0 || points[p - 1].channel.spreadHz != 0) continue;
        const double b0 = ber(p - 1), b1 = ber(p);
        if (b0 >= target && b1 < target && b0 > 0 && b1 > 0) {
          const double t = (std::log(b0) - std::log(target)) / (std::log(b0) - std::log(b1));
          return *points[p - 1].snrDb + t * (*points[p].snrDb - *points[p - 1].snrDb);
        }
      }
      return std::nullopt;
    };
    const auto theory = crossing([&](std::size_t p) { return theories[p].natural(); });
    const auto measured = [&](int r) {
      return crossing([&, r](std::size_t p) {
        const Result& x = results[p][std::size_t(r)];
        return double(x.bitErrors) / double(x.bits);
      });
    };
    auto describe = [&theory](const std::optional<double>& snr) {
      char text[64];
      if (!snr || !theory) return std::string("not crossed");
      std::snprintf(text, sizeof text, "%.2f dB (%+.2f dB against the theory)", *snr, *theory - *snr);
      return std::string(text);
    };
    std::printf("AWGN BER %.0e: theory at SNR %.2f dB; standard %s; enhanced %s\n", target, theory ? *theory : NAN,
                describe(measured(0)).c_str(), describe(measured(1)).c_str());
  }
  std::printf("\nbits per point and receiver: %ld at least, %ld at the most\n", results[0][0].bits,
              std::max_element(results.begin(), results.end(), [](const auto& a, const auto& b) {
                return a[0].bits < b[0].bits;
              })->at(0).bits);
  return 0;
}
