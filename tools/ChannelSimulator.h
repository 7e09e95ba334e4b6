#pragma once
// A simulated HF radio channel for 48000/s real audio: additive white
// Gaussian noise at a given SNR in 3000 Hz, a frequency offset (static, or
// drifting linearly as an unsettled transmitter's does), and
// the two-path Watterson channels of ITU-R F.1487 with Gaussian Doppler
// spectra. Seeded and reproducible.

#include <array>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <string_view>
#include <vector>

namespace torva {

enum class ChannelModel { Awgn, Good, Moderate, Poor, Flutter };

// "awgn", "good", "moderate", "poor", "flutter"; nullopt otherwise.
std::optional<ChannelModel> parseChannelModel(std::string_view name);

struct ChannelSettings {
  ChannelModel model = ChannelModel::Awgn;
  std::optional<double> snrDb;  // signal to noise in 3000 Hz; none: no noise
  double offsetHz = 0.0;        // static frequency shift of the whole signal
  uint64_t seed = 1;
  // The offset moves by this much per second from offsetHz at the first
  // sample on; 0 keeps it static.
  double driftHzPerSecond = 0.0;
};

// Signal chain per sample: analytic signal (Hilbert FIR) -> two fading paths
// (Watterson models only) -> frequency offset (and drift) -> real part -> noise.
// Noise and fading draw from separate generators, so changing the SNR of a
// run leaves its fading as it was.
class ChannelSimulator {
 public:
  // signalPower: mean square of the clean input signal in the units of the samples
  // (the caller measures it, e.g. with meanPower below, before streaming).
  // Throws std::invalid_argument (one-line message) for a negative or
  // non-finite signalPower, SNR or drift, a sample rate below 2000/s, or an
  // offset whose size is not below sampleRate / 2. A drift is not bounded:
  // the caller keeps the offset it reaches in range.
  ChannelSimulator(const ChannelSettings& settings, double signalPower, double sampleRate = 48000.0);
  // Streams: may be called repeatedly on consecutive blocks of any length; in and out may alias.
  void process(const double* in, double* out, std::size_t n);
  // Delay [samples] the simulator adds (Hilbert filter etc.), so callers can align.
  std::size_t delay() const { return hilbertHalf_; }

 private:
  // Standard normal deviates from a 64-bit Mersenne Twister through our own
  // Box-Muller, so a seed gives the same sequence with every standard library.
  class GaussianSource {
   public:
    explicit GaussianSource(uint64_t seed);
    double next();

   private:
    std::mt19937_64 engine_;
    double spare_ = 0.0;
    bool hasSpare_ = false;
  };

  // One path's complex tap gain: complex white noise through a Gaussian FIR
  // at a low rate, cubic (Catmull-Rom) interpolation up to the audio rate.
  struct FadingTap {
    std::vector<std::complex<double>> history;  // white noise, stored twice for a contiguous window
    std::size_t pos = 0;
    std::array<std::complex<double>, 4> points{};  // low-rate taps around the current interval
    std::array<std::complex<double>, 4> cubic{};   // its polynomial coefficients, highest power first
  };

  std::complex<double> complexWhite();  // unit mean power, from fadingSource_
  std::complex<double> nextLowRateTap(FadingTap& tap);
  void advanceTap(FadingTap& tap);

  bool fading_;
  bool analytic_;       // imaginary part needed (fading or offset)
  std::size_t hilbertHalf_;
  std::vector<double> hilbertOdd_;  // taps at odd offsets 1, 3, 5, ...: antisymmetric
  std::vector<double> input_;       // last 2*hilbertHalf_+1 inputs, stored twice
  std::size_t inputPos_ = 0;

  std::size_t pathDelay_ = 0;                     // second path [samples]
  std::vector<std::complex<double>> pathLine_;    // analytic signal, pathDelay_+1 long
  std::size_t pathPos_ = 0;
  std::vector<double> dopplerFilter_;             // Gaussian, sum of squares 0.5
  std::size_t interpolation_ = 1;                 // audio samples per low-rate tap
  std::size_t phaseStep_ = 0;                     // 0..interpolation_-1
  std::array<FadingTap, 2> taps_;
  GaussianSource fadingSource_;

  bool shifting_;              // an offset or a drift
  double cyclesPerSample_;     // offset, at the current sample
  double driftPerSample_;      // [cycles per sample] added to cyclesPerSample_ each sample
  double phase_ = 0.0;         // [cycles], 0..1

  double noiseSigma_;
  GaussianSource noiseSource_;
};

// Mean square of x[0..n); 0 for n = 0.
double meanPower(const double* x, std::size_t n);
// sum plus the squares of x[0..n), added in order: over consecutive blocks
// of a signal, divided by its length, this is meanPower of the whole.
double addSquares(double sum, const double* x, std::size_t n);

}  // namespace torva
