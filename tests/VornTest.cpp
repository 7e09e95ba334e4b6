#include "vorn/VornLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numbers>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "tools/AudioFile.h"

namespace torva {
namespace {

using Codeword = VornLibrary::Codeword;
using Magnitudes = std::array<int32_t, VornLibrary::kBinCount>;

constexpr double kTxRate = 48000.0;  // [samples/s] of vornGet
constexpr double kRxRate = 6000.0;   // [samples/s] of vornCheck
constexpr double kDftBinHz = kRxRate / VornLibrary::kAnalysisLength;
constexpr int kBurstBlocks = 35;
constexpr int kBlock = VornLibrary::kTxBlockLength;
constexpr int kCall = VornLibrary::kCheckBlockLength;
constexpr int kTone = VornLibrary::kToneLength;

// g(x) = (x + alpha)...(x + alpha^12), coefficients of x^0..x^12.
constexpr std::array<uint8_t, 13> kGenerator = {8, 10, 9, 10, 1, 8, 2, 11, 9, 2, 3, 11, 1};
// alpha^0..alpha^14 in GF(16) with x^4 + x^3 + 1.
constexpr std::array<uint8_t, 15> kAlphaPowers = {1,  2, 4,  8,  9, 11, 15, 7,
                                                  14, 5, 10, 13, 3, 6,  12};
const Codeword kMode131 = {0, 15, 7, 0, 4, 15, 12, 8, 8, 3, 11, 7, 11, 12, 3};

// Fresh instances live on the heap: the class holds about 60 kB of arrays.
std::unique_ptr<VornLibrary> initialisedLibrary() {
  auto library = std::make_unique<VornLibrary>();
  EXPECT_EQ(library->initVorn(), 1);
  return library;
}

Codeword codewordOf(int mode) {
  Codeword w{};
  VornLibrary::VornEncode(mode, w);
  return w;
}

// w(x) at x by Horner's rule in GF(16).
int evaluate(const Codeword& w, int x) {
  int value = 0;
  for (int n = VornLibrary::kCodewordLength - 1; n >= 0; --n) {
    value = VornLibrary::gfMultiply(value, x) ^ w[n];
  }
  return value;
}

// ---------------------------------------------------------------- GF(16)

TEST(VornField, PowersOfAlphaRunThroughEveryNonzeroElement) {
  int power = 1;
  std::set<int> seen;
  for (int i = 1; i <= 15; ++i) {
    power = VornLibrary::gfMultiply(power, 2);
    EXPECT_EQ(power, kAlphaPowers[i % 15]) << "alpha^" << i;
    seen.insert(power);
  }
  EXPECT_EQ(power, 1);          // alpha has order 15: it is primitive
  EXPECT_EQ(seen.size(), 15u);  // ...and its powers are all 15 nonzero elements
}

TEST(VornField, ProductsFollowTheLogarithms) {
  for (int i = 0; i < 15; ++i) {
    for (int j = 0; j < 15; ++j) {
      EXPECT_EQ(VornLibrary::gfMultiply(kAlphaPowers[i], kAlphaPowers[j]),
                kAlphaPowers[(i + j) % 15])
          << "alpha^" << i << " * alpha^" << j;
    }
  }
}

TEST(VornField, TableIsAField) {
  for (int a = 0; a < 16; ++a) {
    EXPECT_EQ(VornLibrary::gfMultiply(a, 1), a);
    EXPECT_EQ(VornLibrary::gfMultiply(a, 0), 0);
    int inverses = 0;
    for (int b = 0; b < 16; ++b) {
      EXPECT_EQ(VornLibrary::gfMultiply(a, b), VornLibrary::gfMultiply(b, a)) << a << "*" << b;
      if (VornLibrary::gfMultiply(a, b) == 1) ++inverses;
      for (int c = 0; c < 16; ++c) {
        EXPECT_EQ(VornLibrary::gfMultiply(a, b ^ c),
                  VornLibrary::gfMultiply(a, b) ^ VornLibrary::gfMultiply(a, c))
            << a << "*(" << b << "+" << c << ")";
        EXPECT_EQ(VornLibrary::gfMultiply(VornLibrary::gfMultiply(a, b), c),
                  VornLibrary::gfMultiply(a, VornLibrary::gfMultiply(b, c)))
            << a << "*" << b << "*" << c;
      }
    }
    EXPECT_EQ(inverses, a == 0 ? 0 : 1) << a;
  }
}

// ------------------------------------------------------------- codewords

TEST(VornCodeword, KnownModes) {
  Codeword mode1{};
  Codeword mode256{};
  std::copy(kGenerator.begin(), kGenerator.end(), mode1.begin() + 2);  // x^2 g(x)
  std::copy(kGenerator.begin(), kGenerator.end(), mode256.begin());    // g(x)
  const struct {
    int mode;
    Codeword codeword;
  } cases[] = {
      {131, kMode131},
      {0, Codeword{}},
      {1, mode1},
      {256, mode256},
  };
  for (const auto& c : cases) EXPECT_EQ(codewordOf(c.mode), c.codeword) << "mode " << c.mode;
}

TEST(VornCodeword, EveryModeIsACodewordOfDistanceThirteen) {
  std::set<Codeword> distinct;
  for (int mode = 0; mode < 4096; ++mode) {
    const Codeword w = codewordOf(mode);
    for (int i = 1; i <= 12; ++i) {
      ASSERT_EQ(evaluate(w, kAlphaPowers[i]), 0) << "mode " << mode << " at alpha^" << i;
    }
    for (const uint8_t symbol : w) ASSERT_LT(symbol, 16);
    // The code is linear, so its minimum distance is the least weight of a
    // nonzero codeword.
    const auto weight = std::count_if(w.begin(), w.end(), [](uint8_t s) { return s != 0; });
    if (mode != 0) {
      ASSERT_GE(weight, 13) << "mode " << mode;
    }
    distinct.insert(w);
  }
  EXPECT_EQ(distinct.size(), 4096u);
}

TEST(VornCodeword, EncodingIsLinear) {
  const int pairs[][2] = {{131, 1}, {256, 4095}, {0x5a5, 0xa5a}, {17, 34}};
  for (const auto& p : pairs) {
    const Codeword a = codewordOf(p[0]);
    const Codeword b = codewordOf(p[1]);
    Codeword sum{};
    for (int n = 0; n < VornLibrary::kCodewordLength; ++n) sum[n] = a[n] ^ b[n];
    EXPECT_EQ(codewordOf(p[0] ^ p[1]), sum) << p[0] << " ^ " << p[1];
  }
}

TEST(VornCodeword, InitialisationSetsUpTheDetectorForMode131) {
  VornLibrary library;
  EXPECT_EQ(library.detectCodeword(), Codeword{});  // nothing before initVorn
  EXPECT_EQ(library.initVorn(), 1);
  EXPECT_EQ(library.detectCodeword(), kMode131);
  EXPECT_EQ(library.searchStart(), 0);
  EXPECT_EQ(library.searchEnd(), 334);
  EXPECT_EQ(library.vornInit(10, 200), 1);
  EXPECT_EQ(library.searchStart(), 10);
  EXPECT_EQ(library.searchEnd(), 200);
  EXPECT_EQ(library.detectCodeword(), kMode131);
}

// ------------------------------------------------------------ transmitter

std::vector<int16_t> transmitBurst(VornLibrary& library, double baseHz,
                                   std::vector<int>* results = nullptr) {
  EXPECT_EQ(library.vornEncode(baseHz), 0);
  std::vector<int16_t> samples(static_cast<size_t>(kBurstBlocks) * kBlock);
  for (int b = 0; b < kBurstBlocks; ++b) {
    const int r = library.vornGet(std::span<int16_t, kBlock>(samples.data() + b * kBlock, kBlock));
    if (results != nullptr) results->push_back(r);
  }
  return samples;
}

// Frequency [Hz] from the first to the last upward zero crossing, each placed
// by linear interpolation between the samples around it.
double measureFrequency(const int16_t* x, int n, double rate) {
  double first = -1.0;
  double last = -1.0;
  int crossings = 0;
  for (int i = 1; i < n; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      const double t = (i - 1) + static_cast<double>(-x[i - 1]) / (x[i] - x[i - 1]);
      if (crossings == 0) first = t;
      last = t;
      ++crossings;
    }
  }
  if (crossings < 2) return 0.0;
  return (crossings - 1) * rate / (last - first);
}

double toneHz(double baseHz, int symbol) { return baseHz + symbol * 10.7666; }

TEST(VornTransmitter, BurstSpansThirtyFiveBlocks) {
  VornLibrary library;
  std::vector<int> results;
  const std::vector<int16_t> burst = transmitBurst(library, 1500.0, &results);
  for (int b = 0; b < kBurstBlocks - 1; ++b) EXPECT_EQ(results[b], 1) << "block " << b + 1;
  EXPECT_EQ(results[kBurstBlocks - 1], 0);

  // The last block: 1560 samples finishing tone 14, then 360 of silence.
  const int16_t* last = burst.data() + (kBurstBlocks - 1) * kBlock;
  ASSERT_EQ(15 * kTone - (kBurstBlocks - 1) * kBlock, 1560);
  for (int i = 1560; i < kBlock; ++i) ASSERT_EQ(last[i], 0) << i;
  EXPECT_GT(*std::max_element(last, last + 1560), 19900);  // a full-level tone
  // 0.01 Hz: interpolated crossings over ~50 periods, amplitude 20000.
  EXPECT_NEAR(measureFrequency(last, 1560, kTxRate), toneHz(1500.0, kMode131[14]), 0.01);

  std::array<int16_t, kBlock> after;
  after.fill(123);
  EXPECT_EQ(library.vornGet(after), 0);
  EXPECT_TRUE(std::all_of(after.begin(), after.end(), [](int16_t s) { return s == 0; }));
}

TEST(VornTransmitter, FirstToneIsTheBaseAndSecondIsFifteenSpacingsAbove) {
  VornLibrary library;
  const std::vector<int16_t> burst = transmitBurst(library, 1500.0);
  // 0.01 Hz: interpolated crossings over ~140 periods at amplitude 20000 are
  // good to about 1e-3 Hz.
  EXPECT_NEAR(measureFrequency(burst.data(), kTone, kTxRate), 1500.0, 0.01);
  EXPECT_NEAR(measureFrequency(burst.data() + kTone, kTone, kTxRate), 1661.499, 0.01);
}

TEST(VornTransmitter, EveryToneSitsAtItsSymbol) {
  for (const double baseHz : {1500.0, 600.0, 1234.5, 2200.0}) {
    VornLibrary library;
    const std::vector<int16_t> burst = transmitBurst(library, baseHz);
    for (int n = 0; n < VornLibrary::kCodewordLength; ++n) {
      // Same tolerance reasoning as above; the lowest tone has ~55 periods.
      EXPECT_NEAR(measureFrequency(burst.data() + n * kTone, kTone, kTxRate),
                  toneHz(baseHz, kMode131[n]), 0.01)
          << "base " << baseHz << " tone " << n;
    }
  }
}

TEST(VornTransmitter, BurstIsPhaseContinuousAndWithinAmplitude) {
  for (const double baseHz : {1500.0, 700.0, 2150.0}) {
    VornLibrary library;
    const std::vector<int16_t> burst = transmitBurst(library, baseHz);
    EXPECT_EQ(burst[0], 0) << baseHz;  // phase 0
    const int toneSamples = 15 * kTone;
    for (int i = 0; i < toneSamples; ++i) ASSERT_LE(std::abs(burst[i]), 20000) << i;
    // A sine of amplitude A stepping by w radians moves at most 2 A sin(w/2)
    // per sample; a phase jump at a tone boundary would exceed that. +2
    // covers the truncation of both samples.
    for (int i = 0; i + 1 < toneSamples; ++i) {
      const int toneA = i / kTone;
      const int toneB = (i + 1) / kTone;
      const double fastest =
          std::max(toneHz(baseHz, kMode131[toneA]), toneHz(baseHz, kMode131[toneB]));
      const double step = 2.0 * std::numbers::pi * fastest / kTxRate;
      const double bound = 2.0 * 20000.0 * std::sin(step / 2.0) + 2.0;
      ASSERT_LE(std::abs(burst[i + 1] - burst[i]), bound) << "base " << baseHz << " sample " << i;
    }
  }
}

TEST(VornTransmitter, EncodeRestartsABurstInTheMiddle) {
  VornLibrary library;
  std::array<int16_t, kBlock> block{};
  EXPECT_EQ(library.vornEncode(1500.0), 0);
  for (int b = 0; b < 10; ++b) EXPECT_EQ(library.vornGet(block), 1);
  std::vector<int> results;
  const std::vector<int16_t> burst = transmitBurst(library, 900.0, &results);
  EXPECT_EQ(burst[0], 0);
  EXPECT_EQ(std::count(results.begin(), results.end(), 1), kBurstBlocks - 1);
  EXPECT_EQ(results.back(), 0);
  EXPECT_NEAR(measureFrequency(burst.data(), kTone, kTxRate), 900.0, 0.01);
}

// ------------------------------------------------ detector on real bursts

// Windowed-sinc lowpass for 48000 -> 6000 samples/s: cut-off 3000 Hz,
// Blackman window, 255 taps; flat to about 2.5 kHz, above the highest tone.
std::vector<double> decimationTaps() {
  constexpr int kTaps = 255;
  constexpr double kCutoff = 3000.0 / kTxRate;  // [cycles per sample]
  std::vector<double> taps(kTaps);
  double sum = 0.0;
  for (int n = 0; n < kTaps; ++n) {
    const double m = n - (kTaps - 1) / 2.0;
    const double sinc =
        m == 0.0 ? 2.0 * kCutoff
                 : std::sin(2.0 * std::numbers::pi * kCutoff * m) / (std::numbers::pi * m);
    const double phase = 2.0 * std::numbers::pi * n / (kTaps - 1);
    const double window = 0.42 - 0.5 * std::cos(phase) + 0.08 * std::cos(2.0 * phase);
    taps[n] = sinc * window;
    sum += taps[n];
  }
  for (double& t : taps) t /= sum;
  return taps;
}

// Every 8th sample of the lowpassed 48 kHz signal.
std::vector<double> decimateTo6k(const std::vector<int16_t>& x) {
  static const std::vector<double> taps = decimationTaps();
  std::vector<double> y(x.size() / 8);
  for (size_t m = 0; m < y.size(); ++m) {
    double acc = 0.0;
    const long centre = static_cast<long>(m) * 8;
    for (size_t k = 0; k < taps.size(); ++k) {
      const long i = centre - static_cast<long>(k);
      if (i >= 0) acc += taps[k] * x[static_cast<size_t>(i)];
    }
    y[m] = acc;
  }
  return y;
}

// The whole burst as vornGet makes it (all 35 blocks), at 6000 samples/s.
std::vector<double> receivedBurst(double baseHz) {
  VornLibrary transmitter;
  return decimateTo6k(transmitBurst(transmitter, baseHz));
}

// Feeds x in 960-sample calls (the tail padded with silence) and returns
// each call's result.
std::vector<int> feed(VornLibrary& library, std::vector<double> x) {
  x.resize((x.size() + kCall - 1) / kCall * kCall, 0.0);
  std::vector<int> results;
  for (size_t at = 0; at < x.size(); at += kCall) {
    results.push_back(library.vornCheck(std::span<const double, kCall>(x.data() + at, kCall)));
  }
  return results;
}

std::vector<double> silence(int n) { return std::vector<double>(static_cast<size_t>(n), 0.0); }

std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

int reports(const std::vector<int>& results) {
  return static_cast<int>(std::count(results.begin(), results.end(), 1));
}

// 3000 samples after the burst: the report follows the last alignment by
// about one hop (279 samples), plus the part of the burst in the buffer.
constexpr int kTail = 3000;

TEST(VornDetector, BurstIsReportedOnceAtItsBaseFrequency) {
  // Base frequencies over the search range; lead-in silences 70 samples
  // apart, so the analyses meet the tones at eight phases across one tone
  // length (557 samples).
  const struct {
    double baseHz;
    int lead;
  } cases[] = {
      {600.0, 1200},  {803.7, 1270},  {1000.0, 1340}, {1234.5, 1410},
      {1500.0, 1480}, {1777.7, 1550}, {2000.0, 1620}, {2200.0, 1690},
  };
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    const std::vector<int> results =
        feed(*library, concat({silence(c.lead), receivedBurst(c.baseHz), silence(kTail)}));
    EXPECT_EQ(reports(results), 1) << c.baseHz << " Hz";
    // Tone 0 lies between DFT bins k and k + 1; the candidates at both see
    // the codeword, and the report is the lowest match of the run's last
    // matching analysis, so it is one of the two.
    const int below = static_cast<int>(std::floor(c.baseHz / kDftBinHz));
    EXPECT_GE(library->detectedBin(), below) << c.baseHz << " Hz";
    EXPECT_LE(library->detectedBin(), below + 1) << c.baseHz << " Hz";
    EXPECT_DOUBLE_EQ(library->getrsfreq(), (library->detectedBin() + 0.5) * 5.3833);
    // Within one bin spacing of the sent base frequency for these cases. (A
    // tone just above bin k reported at k + 1 can come out up to about 1.1
    // spacings high, so this bound is not universal.)
    EXPECT_NEAR(library->getrsfreq(), c.baseHz, 5.3833) << c.baseHz << " Hz";
    // The report is the last thing that happens: no more calls report.
    const auto firstReport = std::find(results.begin(), results.end(), 1);
    ASSERT_NE(firstReport, results.end());
    EXPECT_TRUE(std::all_of(firstReport + 1, results.end(), [](int r) { return r == 0; }));
    EXPECT_FALSE(library->pendingDetection());
  }
}

TEST(VornDetector, ReportingCallDropsItsRemainingSamples) {
  const std::vector<double> x = concat({silence(1300), receivedBurst(1500.0), silence(kTail)});
  auto library = initialisedLibrary();
  int reported = 0;
  for (size_t at = 0; at + kCall <= x.size() && reported == 0; at += kCall) {
    reported = library->vornCheck(std::span<const double, kCall>(x.data() + at, kCall));
  }
  ASSERT_EQ(reported, 1);
  // Right after an analysis the buffer keeps 1114 - 279 or 1114 - 278
  // samples; taking the rest of the call would have added to that.
  EXPECT_TRUE(library->detectFill() == 835 || library->detectFill() == 836)
      << library->detectFill();
}

TEST(VornDetector, AnalysesFollowEachOtherAfter279And278Samples) {
  // Analyses fall at 1114 + S(m) samples, S(m) the sum of the first m hops
  // 279, 278, 279, ...; after T samples the buffer keeps T - S(n), n the
  // number of analyses. T = 1920: analyses at 1114, 1393, 1671, fill
  // 1920 - 836. T = 9600: 31 analyses, S(31) = 8634, fill 966.
  const struct {
    int calls;
    int fill;
  } cases[] = {{1, 960}, {2, 1084}, {10, 966}};
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    feed(*library, silence(c.calls * kCall));
    EXPECT_EQ(library->detectFill(), c.fill) << c.calls << " calls";
  }
}

TEST(VornDetector, MagnitudesOfAToneOnABin) {
  // A tone of amplitude A exactly on DFT bin k under the Hann window gives
  // A/4 at k, A/8 at k - 1 and k + 1 and nothing elsewhere; the conversion
  // truncates, and the rounded turn in the tables leaves a residue far
  // below one unit, hence the -1 allowance and the exact zeros.
  const struct {
    int k;
    double amplitude;
  } cases[] = {{111, 4000.0}, {250, 20000.0}, {444, 8000.0}, {300, 1.0e6}};
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    std::vector<double> tone(2 * kCall);
    for (size_t i = 0; i < tone.size(); ++i) {
      tone[i] = c.amplitude * std::sin(2.0 * std::numbers::pi * c.k * i / 1114.0 + 0.3);
    }
    feed(*library, tone);
    const auto& m = library->binMagnitudes();
    for (int b = 0; b < VornLibrary::kBinCount; ++b) {
      const int k = b + VornLibrary::kFirstBin;
      const double expected = k == c.k                 ? c.amplitude / 4.0
                              : std::abs(k - c.k) == 1 ? c.amplitude / 8.0
                                                       : 0.0;
      if (expected == 0.0) {
        ASSERT_EQ(m[b], 0) << "tone on bin " << c.k << ", bin " << k;
      } else {
        ASSERT_LE(m[b], expected) << "tone on bin " << c.k << ", bin " << k;
        ASSERT_GE(m[b], expected - 1.0) << "tone on bin " << c.k << ", bin " << k;
      }
    }
  }
}

TEST(VornDetector, SilenceNeverReports) {
  auto library = initialisedLibrary();
  const std::vector<int> results = feed(*library, silence(12 * kCall));
  EXPECT_EQ(reports(results), 0);
  EXPECT_FALSE(library->pendingDetection());
  EXPECT_TRUE(std::all_of(library->binMagnitudes().begin(), library->binMagnitudes().end(),
                          [](int32_t m) { return m == 0; }));
}

TEST(VornDetector, NothingIsDetectedBeforeInitialisation) {
  VornLibrary library;  // no initVorn: no tables, no codeword, no candidates
  const std::vector<int> results =
      feed(library, concat({silence(1200), receivedBurst(1500.0), silence(kTail)}));
  EXPECT_EQ(reports(results), 0);
  EXPECT_FALSE(library.pendingDetection());
}

TEST(VornDetector, BadSamplesNeitherReportNorBlockTheNextBurst) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  const struct {
    std::string name;
    std::function<double(int)> sample;
    bool magnitudesVanish;  // NaN and infinity make every magnitude NaN -> 0
  } cases[] = {
      {"NaN", [](int) { return std::nan(""); }, true},
      {"+inf", [](int) { return inf; }, true},
      {"-inf", [](int) { return -inf; }, true},
      {"+-inf", [](int i) { return i % 2 ? inf : -inf; }, true},
      // Full-scale clipping: square waves at 1000 Hz and 1500 Hz.
      {"clip 1000 Hz", [](int i) { return i % 6 < 3 ? 32767.0 : -32767.0; }, false},
      {"clip 1500 Hz", [](int i) { return i % 4 < 2 ? 32767.0 : -32767.0; }, false},
      {"1e300", [](int i) { return i % 3 ? 1e300 : -1e300; }, false},
  };
  // Two calls of bad samples, then 1920 of silence so that they have left
  // the 1114-sample buffer before the burst begins.
  const std::vector<double> burst = receivedBurst(1500.0);
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    std::vector<double> bad(2 * kCall);
    for (int i = 0; i < 2 * kCall; ++i) bad[i] = c.sample(i);

    EXPECT_EQ(reports(feed(*library, silence(kCall))), 0) << c.name;
    EXPECT_EQ(reports(feed(*library, bad)), 0) << c.name;
    if (c.magnitudesVanish) {
      EXPECT_TRUE(std::all_of(library->binMagnitudes().begin(), library->binMagnitudes().end(),
                              [](int32_t m) { return m == 0; }))
          << c.name;
    }
    EXPECT_EQ(reports(feed(*library, silence(2 * kCall))), 0) << c.name;
    EXPECT_FALSE(library->pendingDetection()) << c.name;

    EXPECT_EQ(reports(feed(*library, concat({burst, silence(kTail)}))), 1) << c.name;
    EXPECT_NEAR(library->getrsfreq(), 1500.0, 5.3833) << c.name;  // as above
  }
}

// ------------------------------------------- search on crafted magnitudes

// One analysis' magnitudes; candidate base bin `bin` finds tone value `tone`
// strongest when set.
struct Analysis {
  Magnitudes m{};
  void tone(int bin, int value) { m[bin + 2 * value] = 1000; }
};

// Symbol j of the codeword goes into analysis first + 2j (and, with hold,
// also into the next one, as a real burst tone fills two analyses). Symbols
// listed in wrong are replaced by another tone value.
void placeBurst(std::vector<Analysis>& analyses, int bin, int first, bool hold,
                const std::vector<int>& wrong = {}) {
  for (int j = 0; j < VornLibrary::kCodewordLength; ++j) {
    int value = kMode131[j];
    if (std::find(wrong.begin(), wrong.end(), j) != wrong.end()) value = (value + 1) % 16;
    for (int r = 0; r < (hold ? 2 : 1); ++r) {
      const size_t at = static_cast<size_t>(first + 2 * j + r);
      if (analyses.size() <= at) analyses.resize(at + 1);
      analyses[at].tone(bin, value);
    }
  }
}

struct Report {
  int call = -1;  // index of the reporting analysis, -1 for none
  int count = 0;
  int32_t mode = -7;
  int32_t bin = -7;
  int32_t mismatches = -7;
};

// Runs the analyses, then `after` analyses of zeros; checks that the outputs
// are untouched by every call that does not report.
Report search(VornLibrary& library, const std::vector<Analysis>& analyses, int after = 3) {
  Report report;
  const int total = static_cast<int>(analyses.size()) + after;
  for (int i = 0; i < total; ++i) {
    const Magnitudes m = i < static_cast<int>(analyses.size()) ? analyses[i].m : Magnitudes{};
    int32_t mode = -7;
    int32_t bin = -7;
    int32_t mismatches = -7;
    const int32_t r = library.vornSearchAmp(m, mode, bin, mismatches);
    if (r == 1) {
      ++report.count;
      report.call = i;
      report.mode = mode;
      report.bin = bin;
      report.mismatches = mismatches;
    } else {
      EXPECT_EQ(r, 0);
      EXPECT_EQ(mode, -7);
      EXPECT_EQ(bin, -7);
      EXPECT_EQ(mismatches, -7);
    }
  }
  return report;
}

TEST(VornSearch, ReportsOnceAndOnlyAfterTheMatchHasGone) {
  for (const int bin : {0, 1, 150, 303}) {
    auto library = initialisedLibrary();
    std::vector<Analysis> analyses;
    placeBurst(analyses, bin, 0, /*hold=*/true);  // 30 analyses, like a real burst
    ASSERT_EQ(analyses.size(), 30u);
    int32_t mode = -7;
    int32_t bin0 = -7;
    int32_t mismatches = -7;
    for (int i = 0; i < 30; ++i) {
      EXPECT_EQ(library->vornSearchAmp(analyses[i].m, mode, bin0, mismatches), 0) << i;
      // The codeword lines up at analyses 28 and 29 (records 0, 2, ..., 28
      // and 1, 3, ..., 29); nothing is pending before.
      EXPECT_EQ(library->pendingDetection(), i >= 28) << "bin " << bin << " analysis " << i;
    }
    const Report report = search(*library, {}, 3);
    EXPECT_EQ(report.count, 1) << bin;
    EXPECT_EQ(report.call, 0) << bin;  // the first analysis without a match
    EXPECT_EQ(report.mode, 131);
    EXPECT_EQ(report.bin, bin);
    EXPECT_EQ(report.mismatches, 0);
    EXPECT_FALSE(library->pendingDetection());
  }
}

TEST(VornSearch, AcceptsOneWrongSymbolAndRejectsTwo) {
  const struct {
    std::vector<int> wrong;
    int expectedReports;
  } cases[] = {
      {{}, 1},     {{0}, 1},     {{7}, 1},      {{14}, 1},
      {{0, 1}, 0}, {{3, 11}, 0}, {{13, 14}, 0}, {{0, 14}, 0},
  };
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    std::vector<Analysis> analyses;
    placeBurst(analyses, 77, 0, /*hold=*/false, c.wrong);  // 29 analyses
    const Report report = search(*library, analyses);
    EXPECT_EQ(report.count, c.expectedReports) << c.wrong.size() << " wrong";
    if (c.expectedReports == 1) {
      EXPECT_EQ(report.call, 29);
      EXPECT_EQ(report.bin, 77);
      EXPECT_EQ(report.mismatches, static_cast<int32_t>(c.wrong.size()));
    } else {
      EXPECT_FALSE(library->pendingDetection());
    }
  }
}

TEST(VornSearch, EqualMagnitudesGoToTheLowestTonePosition) {
  // Every analysis has a second peak as strong as the codeword's tone, above
  // it (then the codeword's tone must win) or below it (then the lower,
  // wrong position wins at all 13 nonzero symbols).
  const struct {
    int offset;
    int expectedReports;
  } cases[] = {{+1, 1}, {+4, 1}, {-1, 0}, {-3, 0}};
  constexpr int bin = 90;
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    std::vector<Analysis> analyses;
    placeBurst(analyses, bin, 0, false);
    for (int j = 0; j < VornLibrary::kCodewordLength; ++j) {
      const int other = kMode131[j] + c.offset;
      if (other >= 0 && other < 16) analyses[2 * j].tone(bin, other);
    }
    const Report report = search(*library, analyses);
    EXPECT_EQ(report.count, c.expectedReports) << "offset " << c.offset;
    if (c.expectedReports == 1) {
      EXPECT_EQ(report.bin, bin);
      EXPECT_EQ(report.mismatches, 0);
    }
  }
}

TEST(VornSearch, FewestMismatchesThenLowestBinWinsWithinOneAnalysis) {
  const struct {
    int lowBin;
    std::vector<int> lowWrong;
    int highBin;
    std::vector<int> highWrong;
    int32_t bin;
    int32_t mismatches;
  } cases[] = {
      {20, {}, 150, {}, 20, 0},   {20, {5}, 150, {9}, 20, 1}, {20, {}, 150, {9}, 20, 0},
      {20, {5}, 150, {}, 150, 0}, {151, {}, 271, {}, 151, 0},
  };
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    std::vector<Analysis> analyses;
    placeBurst(analyses, c.lowBin, 0, false, c.lowWrong);
    placeBurst(analyses, c.highBin, 0, false, c.highWrong);
    const Report report = search(*library, analyses);
    EXPECT_EQ(report.count, 1);
    EXPECT_EQ(report.bin, c.bin) << c.lowBin << "/" << c.highBin;
    EXPECT_EQ(report.mismatches, c.mismatches) << c.lowBin << "/" << c.highBin;
  }
}

TEST(VornSearch, LaterMatchAsGoodReplacesThePendingOne) {
  // The earlier burst lines up in analysis 28, the later one in analysis 29.
  const struct {
    int earlierBin;
    std::vector<int> earlierWrong;
    int laterBin;
    std::vector<int> laterWrong;
    int32_t bin;
    int32_t mismatches;
  } cases[] = {
      {40, {}, 200, {}, 200, 0},  // equal: the later one, though higher
      {200, {}, 40, {}, 40, 0},   {40, {3}, 200, {6}, 200, 1},  // equal at one mismatch
      {40, {3}, 200, {}, 200, 0},                               // better
      {40, {}, 200, {3}, 40, 0},                                // worse: the pending one stays
  };
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    std::vector<Analysis> analyses;
    placeBurst(analyses, c.earlierBin, 0, false, c.earlierWrong);
    placeBurst(analyses, c.laterBin, 1, false, c.laterWrong);
    ASSERT_EQ(analyses.size(), 30u);
    const Report report = search(*library, analyses);
    EXPECT_EQ(report.count, 1);
    EXPECT_EQ(report.call, 30);
    EXPECT_EQ(report.bin, c.bin) << c.earlierBin << " then " << c.laterBin;
    EXPECT_EQ(report.mismatches, c.mismatches) << c.earlierBin << " then " << c.laterBin;
  }
}

TEST(VornSearch, CandidatesStayInsideTheSearchRange) {
  // vornInit(10, 200): candidate base bins 10..169.
  const struct {
    int bin;
    int expectedReports;
  } cases[] = {{9, 0}, {10, 1}, {120, 1}, {169, 1}, {170, 0}};
  for (const auto& c : cases) {
    auto library = initialisedLibrary();
    library->vornInit(10, 200);
    std::vector<Analysis> analyses;
    placeBurst(analyses, c.bin, 0, false);
    const Report report = search(*library, analyses);
    EXPECT_EQ(report.count, c.expectedReports) << "bin " << c.bin;
    if (c.expectedReports == 1) {
      EXPECT_EQ(report.bin, c.bin);
    }
  }
}

TEST(VornSearch, EmptyRangeNeverMatches) {
  auto library = initialisedLibrary();
  library->vornInit(100, 130);  // limit 100: no candidate at all
  std::vector<Analysis> analyses;
  placeBurst(analyses, 100, 0, false);
  EXPECT_EQ(search(*library, analyses).count, 0);
  EXPECT_FALSE(library->pendingDetection());
}

TEST(VornSearch, AnyLimitsAreClampedToTheBinsAndSearchTheCandidatesTheyName) {
  // A real burst at 1500 Hz lines up at candidate 167 or 168; crafted ones
  // at the first and last candidates, 0 and 303.
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  const struct {
    int32_t start, end;
    int32_t searchStart, searchEnd;  // as clamped
    bool burst, first, last;         // reported
  } cases[] = {
      {kMax, kMin, 334, 0, false, false, false},  // reversed, both far out
      {kMin, kMax, 0, 334, true, true, true},
      {kMin, kMin, 0, 0, false, false, false},
      {kMax, kMax, 334, 334, false, false, false},
      {-5, 200, 0, 200, true, true, false},
      {-1000, -1, 0, 0, false, false, false},
      {0, 1000000000, 0, 334, true, true, true},
      {303, kMax, 303, 334, false, false, true},
      {304, 334, 304, 334, false, false, false},
      {0, 31, 0, 31, false, true, false},
      {0, 30, 0, 30, false, false, false},
      {167, 199, 167, 199, true, false, false},
      {200, 10, 200, 10, false, false, false},  // reversed
      {150, 150, 150, 150, false, false, false},  // equal
  };
  const std::vector<double> burst = concat({silence(1480), receivedBurst(1500.0), silence(kTail)});
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + ", " + std::to_string(c.end));
    auto library = initialisedLibrary();
    EXPECT_EQ(library->vornInit(c.start, c.end), 1);
    EXPECT_EQ(library->searchStart(), c.searchStart);
    EXPECT_EQ(library->searchEnd(), c.searchEnd);
    EXPECT_EQ(library->detectCodeword(), kMode131);
    EXPECT_EQ(reports(feed(*library, burst)), c.burst ? 1 : 0);
    if (c.burst) {
      EXPECT_NEAR(library->getrsfreq(), 1500.0, 5.3833);
    }
    for (const auto& [bin, expected] : {std::pair{0, c.first}, std::pair{303, c.last}}) {
      auto crafted = initialisedLibrary();
      crafted->vornInit(c.start, c.end);
      std::vector<Analysis> analyses;
      placeBurst(analyses, bin, 0, false);
      const Report report = search(*crafted, analyses);
      EXPECT_EQ(report.count, expected ? 1 : 0) << "bin " << bin;
      if (expected) {
        EXPECT_EQ(report.bin, bin);
      }
    }
  }
}


// ------------------------------------------------ fast analysis vs direct

// The analysis as defined: a direct DFT over table lookups, kept here as
// the plain reference for the library's chirp-FFT form.
class DirectAnalysis {
 public:
  DirectAnalysis() {
    for (int i = 0; i < VornLibrary::kAnalysisLength; ++i) {
      const double a = static_cast<double>(i) * 6.28318531 / VornLibrary::kAnalysisLength;
      window_[i] = (1.0 - std::cos(a)) / 2.0;
      sine_[i] = std::sin(a);
      cosine_[i] = std::cos(a);
    }
    library_->initVorn();
  }
  // vornCheck's sample loop over the reference magnitudes and the library's
  // own search; returns the call's result.
  int check(const double* samples) {
    for (int j = 0; j < kCall; ++j) {
      buffer_[fill_++] = samples[j];
      if (fill_ < VornLibrary::kAnalysisLength) continue;
      analyse();
      std::copy(buffer_.begin() + hop_, buffer_.end(), buffer_.begin());
      fill_ = VornLibrary::kAnalysisLength - hop_;
      hop_ = hop_ == 279 ? 278 : 279;
      int32_t mode = 0, bin = 0, mismatches = 0;
      if (library_->vornSearchAmp(magnitudes_, mode, bin, mismatches) == 1) {
        detectedBin_ = bin + VornLibrary::kFirstBin;
        return 1;
      }
    }
    return 0;
  }
  const Magnitudes& magnitudes() const { return magnitudes_; }
  int32_t detectedBin() const { return detectedBin_; }

 private:
  void analyse() {
    std::array<double, VornLibrary::kAnalysisLength> w{};
    for (int i = 0; i < VornLibrary::kAnalysisLength; ++i) w[i] = buffer_[i] * window_[i];
    for (int b = 0; b < VornLibrary::kBinCount; ++b) {
      const int k = b + VornLibrary::kFirstBin;
      double sumSin = 0.0, sumCos = 0.0;
      for (int i = 0; i < VornLibrary::kAnalysisLength; ++i) {
        const int index = static_cast<int>((static_cast<long>(k) * i) % VornLibrary::kAnalysisLength);
        sumSin += w[i] * sine_[index];
        sumCos += w[i] * cosine_[index];
      }
      const double s = sumSin * 0.0008976660682226212;
      const double c = sumCos * 0.0008976660682226212;
      const double m = std::sqrt(s * s + c * c);
      magnitudes_[b] = std::isnan(m) ? 0 : m >= 2147483647.0 ? 2147483647 : static_cast<int32_t>(m);
    }
  }
  std::array<double, VornLibrary::kAnalysisLength> window_{}, sine_{}, cosine_{}, buffer_{};
  std::unique_ptr<VornLibrary> library_ = std::make_unique<VornLibrary>();
  Magnitudes magnitudes_{};
  int fill_ = 0;
  int hop_ = 279;
  int32_t detectedBin_ = 0;
};

// Feeds x to the library and to the reference call by call; every call's
// result, the last analysis' magnitudes and any report must be identical.
// Returns the number of reports.
int expectSameAsDirect(const std::vector<double>& input, const std::string& name) {
  std::vector<double> x = input;
  x.resize((x.size() + kCall - 1) / kCall * kCall, 0.0);
  auto library = initialisedLibrary();
  auto reference = std::make_unique<DirectAnalysis>();
  int reported = 0;
  for (size_t at = 0; at < x.size(); at += kCall) {
    const int got = library->vornCheck(std::span<const double, kCall>(x.data() + at, kCall));
    const int want = reference->check(x.data() + at);
    EXPECT_EQ(got, want) << name << ", call " << at / kCall;
    if (library->binMagnitudes() != reference->magnitudes()) {
      for (int b = 0; b < VornLibrary::kBinCount; ++b) {
        EXPECT_EQ(library->binMagnitudes()[b], reference->magnitudes()[b]) << name << ", bin " << b;
      }
      return -1;
    }
    if (got == 1) {
      EXPECT_EQ(library->detectedBin(), reference->detectedBin()) << name;
      ++reported;
    }
  }
  return reported;
}

TEST(VornFastAnalysis, SameMagnitudesAndReportsAsTheDirectForm) {
  std::mt19937 rng(12);
  auto noise = [&](double sigma, int n) {
    std::normal_distribution<double> g(0.0, sigma);
    std::vector<double> v(static_cast<size_t>(n));
    for (double& s : v) s = g(rng);
    return v;
  };
  auto plus = [](std::vector<double> a, const std::vector<double>& b) {
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) a[i] += b[i];
    return a;
  };
  const std::vector<double> burst = concat({silence(777), receivedBurst(1234.5), silence(kTail)});
  std::vector<double> tones(8 * kCall);
  for (size_t i = 0; i < tones.size(); ++i) {
    // On a bin, between bins and at the band's ends: many exact zeros and
    // values close to integers.
    tones[i] = 4000.0 * std::sin(2.0 * std::numbers::pi * 250 * i / 1114.0) +
               1000.0 * std::sin(2.0 * std::numbers::pi * 300.5 * i / 1114.0) +
               8.0 * std::sin(2.0 * std::numbers::pi * 111 * i / 1114.0);
  }
  std::vector<double> integers(12 * kCall);  // whole-numbered samples, like a 16-bit input
  for (double& v : integers) v = static_cast<double>(static_cast<int>(rng() % 65536) - 32768);
  const struct {
    std::string name;
    std::vector<double> x;
    int reports;  // -2: any count
  } cases[] = {
      {"quiet noise", noise(1.0, 20 * kCall), 0},
      {"noise", noise(3000.0, 40 * kCall), -2},
      {"loud noise", noise(30000.0, 20 * kCall), -2},
      {"16-bit integers", integers, -2},
      {"tones", tones, 0},
      {"clean burst", burst, 1},
      {"burst in noise", plus(burst, noise(2000.0, static_cast<int>(burst.size()))), 1},
      {"huge values", std::vector<double>(4 * kCall, 3e12), 0},
  };
  for (const auto& c : cases) {
    const int n = expectSameAsDirect(c.x, c.name);
    ASSERT_GE(n, 0) << c.name;
    if (c.reports != -2) {
      EXPECT_EQ(n, c.reports) << c.name;
    }
  }
}

TEST(VornFastAnalysis, SameAsTheDirectFormOnRecordedSound) {
  // The test sounds alsa-utils installs (speech and noise, 48 kHz).
  const std::string dir = "/usr/share/sounds/alsa/";
  int files = 0;
  for (const char* name : {"Front_Center.wav", "Front_Left.wav", "Noise.wav", "Rear_Right.wav"}) {
    std::vector<double> x;
    std::string error;
    if (!readAudio48k(dir + name, x, error)) continue;
    std::vector<int16_t> pcm(x.size());
    for (size_t i = 0; i < x.size(); ++i) pcm[i] = static_cast<int16_t>(std::clamp(x[i], -32768.0, 32767.0));
    ASSERT_GE(expectSameAsDirect(decimateTo6k(pcm), name), 0) << name;
    ++files;
  }
  if (files == 0) GTEST_SKIP() << "no recorded sounds in " << dir << " (alsa-utils)";
}

}  // namespace
}  // namespace torva
