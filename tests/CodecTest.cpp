// The voice codec: robustness of the decoder to any bits, determinism,
// restart, silence and a round trip that keeps pitch and level; the C
// interface of libcodec.so and the codec adapter over it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/Bitstream.h"
#include "codec/Codec.h"
#include "codec/codec.h"
#include "dsp/CodecAdapter.h"
#include "dsp/InstanceCodec.h"
#include "dsp/LibraryCodec.h"

namespace torva::codec {
namespace {

using Bits = std::array<uint8_t, kFrameBits>;

std::vector<int16_t> decodeAll(Decoder& dec, const std::vector<Bits>& frames) {
  std::vector<int16_t> y(frames.size() * kFrameSamples);
  for (size_t f = 0; f < frames.size(); ++f) dec.decode(frames[f].data(), y.data() + f * kFrameSamples);
  return y;
}

std::vector<Bits> encodeAll(Encoder& enc, const std::vector<int16_t>& x) {
  std::vector<Bits> frames;
  for (size_t at = 0; at + kFrameSamples <= x.size(); at += kFrameSamples) {
    Bits b;
    enc.encode(x.data() + at, b.data());
    frames.push_back(b);
  }
  return frames;
}

double rms(const int16_t* x, size_t n) {
  double s = 0;
  for (size_t i = 0; i < n; ++i) s += static_cast<double>(x[i]) * x[i];
  return n ? std::sqrt(s / static_cast<double>(n)) : 0.0;
}

double rms(const std::vector<int16_t>& x) { return rms(x.data(), x.size()); }

// A voiced test vowel: a pulse train at the given lag through two formant
// resonances (700 and 1200 Hz), scaled to the given RMS.
std::vector<int16_t> voicedVowel(double lag, double level, int frames) {
  const int n = frames * kFrameSamples;
  std::vector<double> v(n, 0.0);
  double y1 = 0, y2 = 0, z1 = 0, z2 = 0;
  auto coeffs = [](double f, double bw, double& a1, double& a2) {
    const double r = std::exp(-std::numbers::pi * bw / 8000.0);
    a1 = -2.0 * r * std::cos(2.0 * std::numbers::pi * f / 8000.0);
    a2 = r * r;
  };
  double a1, a2, b1, b2;
  coeffs(700.0, 90.0, a1, a2);
  coeffs(1200.0, 110.0, b1, b2);
  double next = 0;
  for (int i = 0; i < n; ++i) {
    double e = 0;
    if (i >= next) {
      e = 1.0;
      next += lag;
    }
    const double y = e - a1 * y1 - a2 * y2;
    y2 = y1;
    y1 = y;
    const double z = y - b1 * z1 - b2 * z2;
    z2 = z1;
    z1 = z;
    v[i] = z;
  }
  double s = 0;
  for (double x : v) s += x * x;
  const double k = level / std::sqrt(s / n);
  std::vector<int16_t> out(n);
  for (int i = 0; i < n; ++i) out[i] = static_cast<int16_t>(std::lround(v[i] * k));
  return out;
}

// Period of a stretch of samples: the shortest autocorrelation lag in
// 20..160 within 10 % of the strongest. A period between two whole samples
// (pulses 57 and 58 apart) correlates best at its double, which falls
// nearly on a whole sample; a real octave error correlates far less at the
// true period and is still found.
double periodOf(const int16_t* x, int n) {
  std::vector<double> c(161, -1.0);
  double best = -1;
  for (int lag = 20; lag <= 160; ++lag) {
    double s = 0, e0 = 0, e1 = 0;
    for (int i = lag; i < n; ++i) {
      s += static_cast<double>(x[i]) * x[i - lag];
      e0 += static_cast<double>(x[i]) * x[i];
      e1 += static_cast<double>(x[i - lag]) * x[i - lag];
    }
    c[lag] = s / std::sqrt(e0 * e1 + 1e-9);
    best = std::max(best, c[lag]);
  }
  for (int lag = 20; lag <= 160; ++lag)
    if (c[lag] >= 0.9 * best) return lag;
  return 0;
}

// Spoken English from espeak-ng, resampled to 8000/s by sox, made in a
// temporary directory; empty if either tool is missing.
std::vector<int16_t> spokenSpeech() {
  if (std::system("command -v espeak-ng >/dev/null 2>&1 && command -v sox >/dev/null 2>&1") != 0) return {};
  const auto dir = std::filesystem::temp_directory_path() /
                   ("torva-codec-test-" + std::to_string(static_cast<long>(::getpid())));
  std::filesystem::create_directories(dir);
  const auto raw = dir / "raw.wav";
  const auto pcm = dir / "speech.raw";
  const std::string cmd = "espeak-ng -v en-us -w '" + raw.string() +
                          "' 'The quick brown fox jumps over the lazy dog. Please call me back when you get home "
                          "tonight, the weather is cold and windy near the coast.' >/dev/null 2>&1 && sox '" +
                          raw.string() + "' -D -r 8000 -c 1 -b 16 -e signed-integer -L -t raw '" + pcm.string() +
                          "' norm -3 >/dev/null 2>&1";
  std::vector<int16_t> x;
  if (std::system(cmd.c_str()) == 0) {
    std::ifstream in(pcm, std::ios::binary);
    std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    x.resize(data.size() / 2);
    std::memcpy(x.data(), data.data(), x.size() * 2);
  }
  std::filesystem::remove_all(dir);
  return x;
}

void expectSafe(const std::vector<int16_t>& y, const char* what) {
  // The decoder's limiter stops short of full scale: a sample at the rails
  // means something clipped.
  const auto [lo, hi] = std::minmax_element(y.begin(), y.end());
  EXPECT_GT(*lo, -32767) << what;
  EXPECT_LT(*hi, 32767) << what;
}

struct PatternCase {
  const char* name;
  int kind;  // 0: all zeros, 1: all ones, 2: random, 3: alternating
};

class DecoderPatternTest : public ::testing::TestWithParam<PatternCase> {};

// The decoded parameters stay where the synthesis is safe: sorted LSFs
// apart from each other and from the band edges, gains and pitch in range.
void expectParametersInRange(const QuantFrame& q) {
  for (int h = 0; h < 2; ++h) {
    for (int i = 1; i < kOrder; ++i) ASSERT_GE(q.lsf[h][i] - q.lsf[h][i - 1], kMinLsfGap - 1e-9);
    ASSERT_GE(q.lsf[h][0], kMinLsfGap - 1e-9);
    ASSERT_LE(q.lsf[h][kOrder - 1], 4000.0 - kMinLsfGap + 1e-9);
    ASSERT_GE(q.gainDb[h], kGainMinDb);
    ASSERT_LE(q.gainDb[h], kGainMaxDb);
  }
  ASSERT_GE(q.lag, kMinLag);
  ASSERT_LE(q.lag, kMaxLag);
}

TEST_P(DecoderPatternTest, AnyBitsDecodeToBoundedOrderedOutput) {
  Decoder dec;
  std::mt19937 rng(12345);
  std::vector<int16_t> y;
  int16_t frame[kFrameSamples];
  const int frames = GetParam().kind == 2 ? 3000 : 200;
  for (int f = 0; f < frames; ++f) {
    Bits b;
    for (int i = 0; i < kFrameBits; ++i) {
      switch (GetParam().kind) {
        case 0: b[i] = 0; break;
        case 1: b[i] = 0xff; break;  // only bit 0 counts
        case 2: b[i] = static_cast<uint8_t>(rng()); break;
        default: b[i] = static_cast<uint8_t>((i + f) & 1); break;
      }
    }
    dec.decode(b.data(), frame);
    y.insert(y.end(), frame, frame + kFrameSamples);
    ASSERT_NO_FATAL_FAILURE(expectParametersInRange(dec.lastFrame()));
  }
  expectSafe(y, GetParam().name);
  // No 20 ms stretch may be louder than the largest gain the frame can
  // carry (80 dB = RMS 10000), plus 3 dB for the synthesis' level error.
  for (size_t at = 0; at + kHalfSamples <= y.size(); at += kHalfSamples)
    ASSERT_LT(rms(y.data() + at, kHalfSamples), 14100.0) << GetParam().name << " at sample " << at;
}

INSTANTIATE_TEST_SUITE_P(Patterns, DecoderPatternTest,
                         ::testing::Values(PatternCase{"zeros", 0}, PatternCase{"ones", 1},
                                           PatternCase{"random", 2}, PatternCase{"alternating", 3}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CodecTest, AnyBitsAndReliabilitiesDecodeSoftToBoundedOrderedOutput) {
  // Random bits with LLRs of every kind a receiver might get wrong: small,
  // clamped, far beyond the clamp, zero, infinite and not a number.
  const float odd[] = {0.0f, 16.0f, -16.0f, 1e30f, -1e30f, INFINITY, -INFINITY, NAN, 1e-30f};
  Decoder dec;
  std::mt19937 rng(4321);
  std::uniform_real_distribution<float> any(-20.0f, 20.0f);
  std::vector<int16_t> y;
  int16_t frame[kFrameSamples];
  for (int f = 0; f < 3000; ++f) {
    Bits b;
    float llr[kFrameBits];
    for (int i = 0; i < kFrameBits; ++i) {
      b[i] = static_cast<uint8_t>(rng());
      llr[i] = rng() % 4 == 0 ? odd[rng() % std::size(odd)] : any(rng);
    }
    dec.decodeSoft(b.data(), llr, frame);
    y.insert(y.end(), frame, frame + kFrameSamples);
    ASSERT_NO_FATAL_FAILURE(expectParametersInRange(dec.lastFrame()));
  }
  expectSafe(y, "soft");
  // The largest gain (RMS 10000) plus the synthesis' level error, which on
  // the peakiest envelopes random bits give reaches almost 6 dB at that
  // gain (steady random codebook entries at 80 dB: up to RMS 19800).
  for (size_t at = 0; at + kHalfSamples <= y.size(); at += kHalfSamples)
    ASSERT_LT(rms(y.data() + at, kHalfSamples), 20000.0) << "at sample " << at;
}

TEST(CodecTest, BitErrorsOnSpeechStayBoundedRelativeToCleanDecode) {
  const std::vector<int16_t> x = spokenSpeech();
  if (x.empty()) GTEST_SKIP() << "espeak-ng or sox not installed (scripts/setup installs both)";
  Encoder enc;
  const std::vector<Bits> clean = encodeAll(enc, x);
  Decoder ref;
  const std::vector<int16_t> yClean = decodeAll(ref, clean);
  double loudestClean = 0;
  for (size_t at = 0; at + kHalfSamples <= yClean.size(); at += kHalfSamples)
    loudestClean = std::max(loudestClean, rms(yClean.data() + at, kHalfSamples));
  for (unsigned seed = 1; seed <= 5; ++seed) {
    std::mt19937 rng(seed);
    std::bernoulli_distribution flip(1e-2);
    std::vector<Bits> noisy = clean;
    int flipped = 0;
    for (Bits& b : noisy)
      for (uint8_t& bit : b)
        if (flip(rng)) {
          bit ^= 1;
          ++flipped;
        }
    ASSERT_GT(flipped, 0);
    Decoder dec;
    const std::vector<int16_t> y = decodeAll(dec, noisy);
    expectSafe(y, "BER 1e-2");
    // A wrong bit may sound wrong but not loud: the whole decode within
    // -6/+3 dB of the clean one, no 20 ms stretch 6 dB above the loudest
    // clean one.
    const double ratio = rms(y) / rms(yClean);
    EXPECT_GT(ratio, 0.5) << "seed " << seed;
    EXPECT_LT(ratio, 1.41) << "seed " << seed;
    for (size_t at = 0; at + kHalfSamples <= y.size(); at += kHalfSamples)
      ASSERT_LT(rms(y.data() + at, kHalfSamples), 2.0 * loudestClean) << "seed " << seed << " at " << at;
  }
}

TEST(CodecTest, EncoderAndDecoderAreDeterministic) {
  const std::vector<int16_t> x = voicedVowel(57.0, 3000.0, 30);
  Encoder a, b;
  const auto fa = encodeAll(a, x), fb = encodeAll(b, x);
  ASSERT_EQ(fa, fb);
  Decoder da, db;
  EXPECT_EQ(decodeAll(da, fa), decodeAll(db, fb));
}

TEST(CodecTest, ResetRestartsEncoderAndDecoder) {
  const std::vector<int16_t> other = voicedVowel(90.0, 8000.0, 12);
  const std::vector<int16_t> x = voicedVowel(50.0, 2000.0, 20);
  Encoder fresh, used;
  encodeAll(used, other);
  used.reset();
  const auto expected = encodeAll(fresh, x);
  ASSERT_EQ(encodeAll(used, x), expected);
  Decoder freshDec, usedDec;
  decodeAll(usedDec, encodeAll(fresh, other));
  usedDec.reset();
  EXPECT_EQ(decodeAll(usedDec, expected), decodeAll(freshDec, expected));
}

TEST(CodecTest, SilenceEncodesToTheSilentLevelAndDecodesToSilence) {
  const std::vector<int16_t> x(20 * kFrameSamples, 0);
  Encoder enc;
  const auto frames = encodeAll(enc, x);
  for (const Bits& b : frames) {
    FrameReading r;
    readFrame(b.data(), r);
    EXPECT_TRUE(r.valid);
    const FieldValues& f = r.f;
    EXPECT_EQ(f.v[kGainA], 0);
    EXPECT_EQ(f.v[kGainB], 0);
    EXPECT_EQ(f.v[kVoicingA], 0);
    EXPECT_EQ(f.v[kVoicingB], 0);
  }
  Decoder dec;
  const auto y = decodeAll(dec, frames);
  for (int16_t v : y) ASSERT_EQ(v, 0);
}

struct VowelCase {
  double lag;    // samples
  double level;  // RMS
};

class RoundTripTest : public ::testing::TestWithParam<VowelCase> {};

TEST_P(RoundTripTest, VoicedVowelKeepsPitchAndLevel) {
  const auto [lag, level] = GetParam();
  const int frames = 25;
  const std::vector<int16_t> x = voicedVowel(lag, level, frames);
  Encoder enc;
  Decoder dec;
  std::vector<int16_t> y;
  int16_t out[kFrameSamples];
  for (int f = 0; f < frames; ++f) {
    uint8_t bits[kFrameBits];
    enc.encode(x.data() + f * kFrameSamples, bits);
    dec.decode(bits, out);
    y.insert(y.end(), out, out + kFrameSamples);
    if (f >= 4) {
      // Steady state: the pitch quantiser's step is 3.4 %, its error at most
      // half of that; allow two halves.
      EXPECT_NEAR(dec.lastFrame().lag / lag, 1.0, 0.035) << "frame " << f;
      EXPECT_GE(dec.lastFrame().voicing[1], 2) << "frame " << f;
    }
  }
  // Past the start-up frames the decoded signal repeats at the same period
  // (within one sample plus the quantiser step) ...
  const int from = 8 * kFrameSamples;
  const double period = periodOf(y.data() + from, 4 * kFrameSamples);
  EXPECT_NEAR(period, lag, 1.0 + 0.035 * lag);
  // ... and at the same level: the gain step is 4 dB (at most 2 dB off),
  // the synthesis' level error on a steady vowel about 1 dB: within 3 dB.
  const double ratioDb = 20.0 * std::log10(rms(y.data() + from, y.size() - from) /
                                           rms(x.data() + from, x.size() - from));
  EXPECT_NEAR(ratioDb, 0.0, 3.0);
}

INSTANTIATE_TEST_SUITE_P(Vowels, RoundTripTest,
                         ::testing::Values(VowelCase{80.0, 2000.0}, VowelCase{57.0, 5000.0},
                                           VowelCase{36.0, 1000.0}, VowelCase{120.0, 3000.0}));

TEST(CodecTest, EveryOutputByteIsZeroOrOne) {
  std::mt19937 rng(99);
  std::vector<int16_t> x = voicedVowel(70.0, 4000.0, 10);
  for (int i = 0; i < 10 * kFrameSamples; ++i) x.push_back(static_cast<int16_t>(rng()));
  const std::vector<int16_t> speech = spokenSpeech();
  x.insert(x.end(), speech.begin(), speech.end());
  Encoder enc;
  for (const Bits& b : encodeAll(enc, x))
    for (uint8_t v : b) ASSERT_LE(v, 1);
}

TEST(CodecTest, DetectedErrorNeverRaisesTheLevel) {
  // Two flipped code bits (the gain-A MSB among them) are beyond what the
  // code corrects but within what it detects: the frame, decoded over the
  // candidate codewords, may not get louder than the one before it.
  const std::vector<int16_t> x = voicedVowel(64.0, 300.0, 12);
  Encoder enc;
  auto frames = encodeAll(enc, x);
  Decoder clean, hit;
  decodeAll(clean, frames);
  const double before = clean.lastFrame().gainDb[1];
  Bits last = frames.back();
  frames.pop_back();
  decodeAll(hit, frames);
  int16_t out[kFrameSamples];
  last[codeBitPosition(0)] ^= 1;  // code bit 0: the MSB of gain A
  last[codeBitPosition(1)] ^= 1;
  hit.decode(last.data(), out);
  EXPECT_EQ(hit.failedRun(), 1);
  EXPECT_FALSE(hit.lastConcealed());
  EXPECT_LE(hit.lastFrame().gainDb[0], before + 1e-9);
  EXPECT_LE(hit.lastFrame().gainDb[1], before + 1e-9);
}


TEST(BitstreamTest, EveryFrameBitHasOneSourceAndTheCodeRidesOnHighBits) {
  // Together the code bits and the uncoded bits fill frame bits 0..53 once
  // each; the code takes the high bit (odd frame bit) of every dibit, so a
  // dibit error costs it at most one bit.
  std::vector<int> seen(kFrameBits, 0);
  for (int j = 0; j < kCodeBits; ++j) {
    const int p = codeBitPosition(j);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kFrameBits);
    EXPECT_EQ(p % 2, 1) << "code bit " << j;
    ++seen[p];
  }
  for (int u = 0; u < kUncodedBits; ++u) {
    const int p = uncodedBitPosition(u);
    ASSERT_GE(p, 0);
    ASSERT_LT(p, kFrameBits);
    EXPECT_EQ(p % 2, 0) << "uncoded bit " << u;
    ++seen[p];
  }
  for (int p = 0; p < kFrameBits; ++p) EXPECT_EQ(seen[p], 1) << "frame bit " << p;
  // Neighbouring bits of a class go to different symbols (frame bits 0..27
  // and 28..53), and two apart to carriers at least four apart.
  auto carrier = [](int p) { return (p % 28) / 2; };
  for (int j = 0; j + 1 < kCodeBits; ++j) {
    EXPECT_NE(codeBitPosition(j) / 28, codeBitPosition(j + 1) / 28) << j;
    EXPECT_NE(uncodedBitPosition(j) / 28, uncodedBitPosition(j + 1) / 28) << j;
  }
  for (int j = 0; j + 2 < kCodeBits; ++j) {
    EXPECT_GE(std::abs(carrier(codeBitPosition(j)) - carrier(codeBitPosition(j + 2))), 4) << j;
    EXPECT_GE(std::abs(carrier(uncodedBitPosition(j)) - carrier(uncodedBitPosition(j + 2))), 4) << j;
  }
}

FieldValues randomFields(std::mt19937& rng) {
  FieldValues f;
  for (int i = 0; i < kFieldCount; ++i) f.v[i] = static_cast<int>(rng() & ((1u << kFieldBits[i]) - 1u));
  return f;
}

TEST(BitstreamTest, FieldsRoundTripThroughTheFrameHardAndSoft) {
  std::mt19937 rng(11);
  for (int trial = 0; trial < 200; ++trial) {
    FieldValues f = randomFields(rng);
    if (trial == 0) f = FieldValues{};
    if (trial == 1)
      for (int i = 0; i < kFieldCount; ++i) f.v[i] = (1 << kFieldBits[i]) - 1;
    Bits b;
    packFrame(f, b.data());
    float llr[kFrameBits];
    for (int i = 0; i < kFrameBits; ++i) {
      ASSERT_LE(b[i], 1);
      llr[i] = b[i] ? 16.0f : -16.0f;
    }
    FrameReading hard, soft;
    readFrame(b.data(), hard);
    readFrame(b.data(), llr, soft);
    ASSERT_TRUE(hard.valid);
    ASSERT_TRUE(soft.valid);
    EXPECT_EQ(hard.corrected, 0);
    for (int i = 0; i < kFieldCount; ++i) {
      ASSERT_EQ(hard.f.v[i], f.v[i]) << "field " << i;
      ASSERT_EQ(soft.f.v[i], f.v[i]) << "field " << i;
    }
  }
}

// Mean squared level change over all indices and all single bit flips of
// an index assignment (index -> quantiser level).
double meanFlipJump(int bits, double (*level)(int), bool gray) {
  auto toLevel = [&](int code) {
    int i = code;
    if (gray)  // Gray code -> index
      for (int s = code >> 1; s; s >>= 1) i ^= s;
    return level(i);
  };
  double sum = 0;
  int n = 0;
  for (int code = 0; code < (1 << bits); ++code)
    for (int b = 0; b < bits; ++b, ++n) {
      const double d = toLevel(code ^ (1 << b)) - toLevel(code);
      sum += d * d;
    }
  return sum / n;
}

double logLag(int i) { return std::log(pitchLag(i)); }

TEST(BitstreamTest, ScalarIndicesAreOrderedRoundTripAndBeatGrayUnderBitErrors) {
  for (int i = 0; i < kGainLevels; ++i) {
    EXPECT_EQ(quantizeGain(gainLevel(i)), i);
    if (i > 0) {
      EXPECT_GT(gainLevel(i), gainLevel(i - 1));
    }
  }
  for (int i = 0; i < kPitchLevels; ++i) {
    EXPECT_EQ(quantizePitch(pitchLag(i)), i);
    if (i > 0) {
      EXPECT_GT(pitchLag(i), pitchLag(i - 1));
    }
  }
  EXPECT_EQ(quantizeGain(-50.0), 0);
  EXPECT_EQ(quantizeGain(200.0), kGainLevels - 1);
  EXPECT_EQ(quantizePitch(1.0), 0);
  EXPECT_EQ(quantizePitch(1000.0), kPitchLevels - 1);
  // Natural binary of ordered levels: a flipped bit moves the value less,
  // in mean square, than under a Gray code.
  EXPECT_LT(meanFlipJump(kFieldBits[kGainA], gainLevel, false), meanFlipJump(kFieldBits[kGainA], gainLevel, true));
  EXPECT_LT(meanFlipJump(kFieldBits[kPitch], logLag, false), meanFlipJump(kFieldBits[kPitch], logLag, true));
}

TEST(CodecTest, EverySingleBitErrorOnTheCodeIsCorrected) {
  const std::vector<int16_t> x = voicedVowel(70.0, 2500.0, 10);
  Encoder enc;
  const std::vector<Bits> frames = encodeAll(enc, x);
  Decoder ref;
  const std::vector<int16_t> clean = decodeAll(ref, frames);
  for (int j = 0; j < kCodeBits; ++j) {
    std::vector<Bits> hit = frames;
    hit[6][codeBitPosition(j)] ^= 1;
    Decoder dec;
    ASSERT_EQ(decodeAll(dec, hit), clean) << "code bit " << j;
  }
}

TEST(CodecTest, SoftAndHardDecodingAgreeOnACleanChannel) {
  std::vector<int16_t> x = spokenSpeech();
  const std::vector<int16_t> vowel = voicedVowel(60.0, 3000.0, 20);
  x.insert(x.end(), vowel.begin(), vowel.end());
  Encoder enc;
  const std::vector<Bits> frames = encodeAll(enc, x);
  Decoder hard, soft;
  for (size_t f = 0; f < frames.size(); ++f) {
    float llr[kFrameBits];
    for (int i = 0; i < kFrameBits; ++i) llr[i] = frames[f][i] ? 16.0f : -16.0f;
    int16_t a[kFrameSamples], b[kFrameSamples];
    hard.decode(frames[f].data(), a);
    soft.decodeSoft(frames[f].data(), llr, b);
    ASSERT_FALSE(soft.lastConcealed()) << "frame " << f;
    ASSERT_TRUE(std::equal(a, a + kFrameSamples, b)) << "frame " << f;
  }
}

TEST(CodecTest, SoftDecodingRecoversWhatHardDecodingOnlyDetects) {
  // Two code bits wrong but unsure: hard decoding can only detect them,
  // soft decoding knows which they are and decodes the clean frame; an
  // unsure uncoded bit takes the mean of its field's two candidates.
  const std::vector<int16_t> x = voicedVowel(64.0, 2000.0, 12);
  Encoder enc;
  std::vector<Bits> frames = encodeAll(enc, x);
  Decoder ref;
  const std::vector<int16_t> clean = decodeAll(ref, frames);
  const Bits sent = frames.back();
  Bits last = sent;
  frames.pop_back();
  float llr[kFrameBits];
  for (int i = 0; i < kFrameBits; ++i) llr[i] = last[i] ? 16.0f : -16.0f;
  for (int j : {0, 15}) {
    last[codeBitPosition(j)] ^= 1;
    llr[codeBitPosition(j)] = last[codeBitPosition(j)] ? 0.8f : -0.8f;
  }
  Decoder hard, soft;
  decodeAll(hard, frames);
  decodeAll(soft, frames);
  int16_t a[kFrameSamples], b[kFrameSamples];
  hard.decode(last.data(), a);
  EXPECT_EQ(hard.failedRun(), 1);
  EXPECT_FALSE(std::equal(a, a + kFrameSamples, clean.end() - kFrameSamples));
  soft.decodeSoft(last.data(), llr, b);
  EXPECT_EQ(soft.failedRun(), 0);
  EXPECT_FALSE(soft.lastConcealed());
  EXPECT_TRUE(std::equal(b, b + kFrameSamples, clean.end() - kFrameSamples));
  // The least significant pitch bit (uncoded) received at LLR 0: the lag
  // is the geometric mean of its two candidates.
  Decoder halfSure;
  decodeAll(halfSure, frames);
  last = sent;
  FrameReading r;
  readFrame(last.data(), r);
  ASSERT_TRUE(r.valid);
  int lsb = -1;
  for (int u = 0; u < kUncodedBits; ++u) {
    Bits t = last;
    t[uncodedBitPosition(u)] ^= 1;
    FrameReading rt;
    readFrame(t.data(), rt);
    if (rt.f.v[kPitch] == (r.f.v[kPitch] ^ 1)) lsb = uncodedBitPosition(u);
  }
  ASSERT_GE(lsb, 0);
  for (int i = 0; i < kFrameBits; ++i) llr[i] = last[i] ? 16.0f : -16.0f;
  llr[lsb] = 0.0f;
  // The channel says nothing of that bit, so the last frame's pitch weighs
  // the two candidates (when both frames are voiced).
  const QuantFrame before = halfSure.lastFrame();
  halfSure.decodeSoft(last.data(), llr, b);
  const int v0 = r.f.v[kPitch], v1 = v0 ^ 1;
  double w0 = 1.0, w1 = 1.0;
  if (before.voicing[1] > 0 && r.f.v[kVoicingA] > 0) {
    w0 = std::exp(-pitchStepCost(quantizePitch(before.lag), v0));
    w1 = std::exp(-pitchStepCost(quantizePitch(before.lag), v1));
  }
  const double expected = std::exp((w0 * std::log(pitchLag(v0)) + w1 * std::log(pitchLag(v1))) / (w0 + w1));
  // The sure bits (LLR 16) leave e^-16 of weight on their other values.
  EXPECT_NEAR(halfSure.lastFrame().lag, expected, 1e-5 * expected);
  EXPECT_GT(std::abs(halfSure.lastFrame().lag - pitchLag(v0)), 0.005 * expected);
}

// Two frames the channel cannot tell apart: the one that holds the level
// and a rival 24 dB louder in its first half, every code bit where their
// codewords differ received at LLR 0 (the hard bits even the rival's).
// Without a past the frame is concealed; after steady frames it is decoded,
// as the one that continues them. A pitch jump the same.
TEST(CodecTest, AnAmbiguousFrameIsDecodedAsTheOneThatContinuesTheLastFrames) {
  FieldValues steady;
  steady.v[kGainA] = steady.v[kGainB] = 8;
  steady.v[kPitch] = 30;
  steady.v[kVoicingA] = steady.v[kVoicingB] = 3;
  steady.v[kLsf0] = 10;
  steady.v[kLsf1] = 5;
  steady.v[kLsf2] = 3;
  steady.v[kLsf3] = 1;
  struct Case {
    const char* name;
    int field, rivalValue;
  };
  for (const Case& c : {Case{"gain", kGainA, 14}, Case{"pitch", kPitch, 62}}) {
    SCOPED_TRACE(c.name);
    FieldValues rival = steady;
    rival.v[c.field] = c.rivalValue;
    Bits a, b;
    packFrame(steady, a.data());
    packFrame(rival, b.data());
    float sure[kFrameBits], torn[kFrameBits];
    int differ = 0;
    for (int i = 0; i < kFrameBits; ++i) {
      sure[i] = a[i] ? 16.0f : -16.0f;
      torn[i] = a[i] == b[i] ? sure[i] : 0.0f;
      differ += a[i] != b[i];
    }
    ASSERT_GE(differ, 4);
    int16_t out[kFrameSamples];
    Decoder fresh;
    fresh.decodeSoft(b.data(), torn, out);
    EXPECT_TRUE(fresh.lastConcealed());
    Decoder heard;
    for (int f = 0; f < 5; ++f) heard.decodeSoft(a.data(), sure, out);
    heard.decodeSoft(b.data(), torn, out);
    EXPECT_FALSE(heard.lastConcealed());
    EXPECT_NEAR(heard.lastFrame().gainDb[0], gainLevel(8), 1e-6);
    EXPECT_NEAR(heard.lastFrame().lag, pitchLag(30), 1e-6);
  }
}

TEST(CodecTest, UnreliableFramesRepeatTheLastGoodOneThenFade) {
  // A run of frames failing the check: the first, from hard bits, is decoded
  // over its candidate codewords (never louder than the frame before); from
  // the second on the last good frame is repeated, at its level once, then
  // kFadeDb quieter per frame; a good frame ends the run.
  const std::vector<int16_t> x = voicedVowel(64.0, 3000.0, 24);
  Encoder enc;
  std::vector<Bits> frames = encodeAll(enc, x);
  Decoder dec;
  const int good = 12;
  for (int f = 0; f < good; ++f) {
    int16_t out[kFrameSamples];
    dec.decode(frames[f].data(), out);
    ASSERT_FALSE(dec.lastConcealed());
  }
  const QuantFrame lastGood = dec.lastFrame();
  ASSERT_GT(lastGood.gainDb[1], 50.0);
  std::vector<double> level;
  for (int f = good; f < good + 9; ++f) {
    Bits b = frames[f];
    b[codeBitPosition(2)] ^= 1;  // a double error: detected, not corrected
    b[codeBitPosition(9)] ^= 1;
    int16_t out[kFrameSamples];
    const double before = dec.lastFrame().gainDb[1];
    dec.decode(b.data(), out);
    ASSERT_EQ(dec.failedRun(), f - good + 1);
    const QuantFrame& q = dec.lastFrame();
    if (f == good) {
      EXPECT_FALSE(dec.lastConcealed());
      EXPECT_LE(q.gainDb[0], before + 1e-9);
      EXPECT_LE(q.gainDb[1], before + 1e-9);
      continue;
    }
    ASSERT_TRUE(dec.lastConcealed());
    ASSERT_EQ(dec.concealedRun(), f - good);
    const double want = std::max(kGainMinDb, lastGood.gainDb[1] - Decoder::kFadeDb * (f - good - 1));
    for (int h = 0; h < 2; ++h) {
      EXPECT_EQ(q.lsf[h], lastGood.lsf[1]);
      EXPECT_EQ(q.voicing[h], lastGood.voicing[1]);
      EXPECT_DOUBLE_EQ(q.gainDb[h], want) << "bad frame " << f - good;
    }
    EXPECT_EQ(q.lag, lastGood.lag);
    level.push_back(rms(out, kFrameSamples));
  }
  // Held for a frame, then quieter with every one (6 dB is a factor 2).
  EXPECT_GT(level[0], 0.5 * rms(x.data() + (good - 1) * kFrameSamples, kFrameSamples));
  for (size_t k = 2; k < level.size(); ++k) EXPECT_LT(level[k], 0.75 * level[k - 1]) << k;
  int16_t out[kFrameSamples];
  dec.decode(frames[good + 9].data(), out);
  EXPECT_FALSE(dec.lastConcealed());
  EXPECT_EQ(dec.concealedRun(), 0);
  EXPECT_EQ(dec.failedRun(), 0);
}

// What the library exports, as the dynamic linker sees it.
TEST(CodecLibraryTest, ExportsOnlyTheCodecFunctions) {
  const std::string cmd = std::string("nm -D --defined-only '") + TORVA_CODEC_LIBRARY + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::vector<std::string> names;
  char line[512];
  while (std::fgets(line, sizeof line, p)) {
    std::string s(line);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    names.push_back(s.substr(s.rfind(' ') + 1));
  }
  ASSERT_EQ(::pclose(p), 0) << cmd;
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"ana_init", "decode", "decode_soft", "encode", "syn_init"}));
}

TEST(CodecLibraryTest, AnaInitAndSynInitRestartTheLibrarysState) {
  const std::vector<int16_t> other = voicedVowel(90.0, 8000.0, 12);
  const std::vector<int16_t> x = voicedVowel(45.0, 2500.0, 12);
  Encoder fresh;
  const std::vector<Bits> expected = encodeAll(fresh, x);
  Decoder freshDec;
  const std::vector<int16_t> expectedSpeech = decodeAll(freshDec, expected);
  ana_init();
  syn_init();
  Bits b;
  short y[kFrameSamples];
  for (size_t at = 0; at + kFrameSamples <= other.size(); at += kFrameSamples) {
    encode(other.data() + at, b.data());
    decode(b.data(), y);
  }
  ana_init();
  syn_init();
  std::vector<int16_t> speech;
  for (size_t f = 0; f < expected.size(); ++f) {
    encode(x.data() + f * kFrameSamples, b.data());
    ASSERT_EQ(b, expected[f]) << "frame " << f;
    decode(b.data(), y);
    speech.insert(speech.end(), y, y + kFrameSamples);
  }
  EXPECT_EQ(speech, expectedSpeech);
}

TEST(CodecLibraryTest, DecodesTheFramesFromHardBitsAsAFreshDecoder) {
  // The C interface decodes the coded frames, a corrected error included,
  // exactly as a decoder instance does.
  std::vector<int16_t> x = voicedVowel(52.0, 4000.0, 10);
  const std::vector<int16_t> speech = spokenSpeech();
  x.insert(x.end(), speech.begin(), speech.end());
  Encoder enc;
  std::vector<Bits> frames = encodeAll(enc, x);
  for (size_t f = 3; f < frames.size(); f += 7) frames[f][codeBitPosition(static_cast<int>(f % kCodeBits))] ^= 1;
  for (size_t f = 5; f < frames.size(); f += 11) {
    frames[f][codeBitPosition(1)] ^= 1;  // detected: concealed in both
    frames[f][codeBitPosition(8)] ^= 1;
  }
  Decoder dec;
  const std::vector<int16_t> expected = decodeAll(dec, frames);
  syn_init();
  std::vector<int16_t> y;
  short out[kFrameSamples];
  for (const Bits& b : frames) {
    decode(b.data(), out);
    y.insert(y.end(), out, out + kFrameSamples);
  }
  EXPECT_EQ(y, expected);
  EXPECT_GT(rms(y), 100.0);
}

// The adapter writes bytes 0..53 of the 64-byte txCodecBits and all 1920
// samples of the output block, nothing past either.
TEST(CodecAdapterTest, OneEncodeGives54BitsAndOneDecode1920Samples) {
  // Through the library's C interface, as the terminal uses it.
  LibraryCodec library;
  CodecAdapter adapter(library);
  adapter.codecInit();
  std::array<int16_t, 1920> mic{};
  for (int i = 0; i < 1920; ++i) mic[i] = static_cast<int16_t>(6000.0 * std::sin(2.0 * std::numbers::pi * 220.0 * i / 48000.0));
  for (int block = 0; block < 5; ++block) {
    std::array<uint8_t, 64> bits;
    bits.fill(0xA5);
    adapter.codecEncode(mic.data(), bits.data());
    for (int i = 0; i < kFrameBits; ++i) ASSERT_LE(bits[i], 1) << "bit " << i;
    for (int i = kFrameBits; i < 64; ++i) ASSERT_EQ(bits[i], 0xA5) << "byte " << i;
    std::array<int16_t, 1920 + 64> out;
    out.fill(0x5A5A);
    adapter.codecDecode(bits.data(), out.data());
    for (size_t i = 1920; i < out.size(); ++i) ASSERT_EQ(out[i], 0x5A5A) << "sample " << i;
    if (block == 4) {
      // The fifth block decodes to speech, not to an untouched buffer.
      EXPECT_GT(rms(out.data(), 1920), 100.0);
    }
  }
}

// The speech of a stream of frames through an adapter on a fresh codec.
std::vector<int16_t> decodeFrames(const std::vector<std::array<uint8_t, 56>>& in) {
  InstanceCodec codec;
  CodecAdapter adapter(codec);
  adapter.codecInit();
  std::vector<int16_t> y;
  std::array<int16_t, 1920> out;
  for (const auto& f : in) {
    adapter.codecDecode(f.data(), out.data());
    y.insert(y.end(), out.begin(), out.end());
  }
  return y;
}

TEST(CodecAdapterTest, OnlyBitZeroOfEachByteCounts) {
  std::mt19937 rng(5);
  std::vector<std::array<uint8_t, 56>> frames(20), marked(20);
  for (size_t f = 0; f < frames.size(); ++f)
    for (int i = 0; i < 56; ++i) {
      frames[f][i] = i < kFrameBits ? static_cast<uint8_t>(rng() & 1) : 0;
      // Bytes 2 and 3 stand for 0 and 1; 254 and 255 as well.
      marked[f][i] = static_cast<uint8_t>(frames[f][i] | ((rng() & 1) ? 2 : 254));
    }
  const std::vector<int16_t> plain = decodeFrames(frames);
  EXPECT_GT(rms(plain), 10.0);
  EXPECT_EQ(decodeFrames(marked), plain);
}

TEST(CodecAdapterTest, SilentMicrophoneGivesTheCodecSilence) {
  // A fresh decimator has an empty history, so silent blocks reach encode
  // as 320 zero samples: the same bits as the encoder gets for zeros.
  InstanceCodec codec;
  CodecAdapter adapter(codec);
  adapter.codecInit();
  Encoder reference;
  const std::array<int16_t, 1920> mic{};
  const std::array<int16_t, kFrameSamples> zeros{};
  for (int block = 0; block < 6; ++block) {
    std::array<uint8_t, 64> bits{};
    adapter.codecEncode(mic.data(), bits.data());
    Bits expected;
    reference.encode(zeros.data(), expected.data());
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), bits.begin())) << "block " << block;
  }
}
// Two receivers, each with its own codec instance, decode interleaved
// streams exactly as each would alone: no decoder state is shared.
TEST(CodecAdapterTest, AdaptersOnTheirOwnInstancesAreIndependent) {
  std::mt19937 rng(11);
  std::vector<std::array<uint8_t, 56>> a(12), b(12);
  for (auto* stream : {&a, &b}) {
    for (auto& f : *stream) {
      for (int i = 0; i < kFrameBits; ++i) f[i] = static_cast<uint8_t>(rng() & 1);
    }
  }
  InstanceCodec codecA, codecB;
  CodecAdapter adapterA(codecA), adapterB(codecB);
  adapterA.codecInit();
  adapterB.codecInit();
  std::vector<int16_t> ya, yb;
  std::array<int16_t, 1920> out;
  for (std::size_t f = 0; f < a.size(); ++f) {
    adapterA.codecDecode(a[f].data(), out.data());
    ya.insert(ya.end(), out.begin(), out.end());
    adapterB.codecDecode(b[f].data(), out.data());
    yb.insert(yb.end(), out.begin(), out.end());
  }
  EXPECT_EQ(ya, decodeFrames(a));
  EXPECT_EQ(yb, decodeFrames(b));
  EXPECT_NE(ya, yb);
}

TEST(CodecAdapterTest, SoftEntriesDecodeWithTheReliabilities) {
  // Speech frames with a double error on the code in every third frame,
  // received unsure: the instance codec's soft entry decodes them as the
  // clean frames, and so does the library's C soft entry; from the hard
  // bits alone they are not.
  const std::vector<int16_t> x = voicedVowel(75.0, 3000.0, 12);
  Encoder enc;
  const std::vector<Bits> clean = encodeAll(enc, x);
  std::vector<Bits> hit = clean;
  std::vector<std::array<float, kFrameBits>> llr(clean.size());
  for (size_t f = 0; f < clean.size(); ++f) {
    for (int i = 0; i < kFrameBits; ++i) llr[f][i] = clean[f][i] ? 16.0f : -16.0f;
    if (f % 3 == 2)
      for (int j : {4, 19}) {
        const int p = codeBitPosition(j);
        hit[f][p] ^= 1;
        llr[f][p] = hit[f][p] ? 1.0f : -1.0f;
      }
  }
  InstanceCodec reference, soft;
  CodecAdapter refAdapter(reference), softAdapter(soft);
  refAdapter.codecInit();
  softAdapter.codecInit();
  LibraryCodec library;
  CodecAdapter libAdapter(library);
  libAdapter.codecInit();
  InstanceCodec hard;
  CodecAdapter hardAdapter(hard);
  hardAdapter.codecInit();
  std::array<int16_t, 1920> want, got, lib, hardOut;
  for (size_t f = 0; f < clean.size(); ++f) {
    refAdapter.codecDecode(clean[f].data(), want.data());
    softAdapter.codecDecodeSoft(hit[f].data(), llr[f].data(), got.data());
    ASSERT_EQ(got, want) << "frame " << f;
    // The library's single decoder, through its C soft entry, decodes as
    // a fresh one does.
    libAdapter.codecDecodeSoft(hit[f].data(), llr[f].data(), lib.data());
    ASSERT_EQ(lib, got) << "frame " << f;
    hardAdapter.codecDecode(hit[f].data(), hardOut.data());
  }
  EXPECT_NE(hardOut, want);  // from hard bits the hit frame is not clean
}

}  // namespace
}  // namespace torva::codec
