// Helper of bench/codec_quality: runs WAV files through the codec and
// scores a decoded file against its reference.
//   bench_codec_wav code IN.wav OUT.wav [BER SEED [flip|hard|soft]]   8000/s in and out;
//     flip: independent bit flips; hard/soft: the bits through Gaussian
//     noise at that error rate, decoded from the signs or with their LLRs
//   bench_codec_wav encode IN.wav BITS.txt           lines of 54 0/1 characters
//   bench_codec_wav decode BITS.txt OUT.wav
//   bench_codec_wav compare REF.wav TEST.wav ALIGNED.wav
// compare removes the delay (cross-correlation of the level envelopes, as
// a vocoder keeps no waveform), matches the level to the reference, writes
// the aligned file and prints "mcd <dB> delay <samples>".
#include <sndfile.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "codec/Bitstream.h"
#include "codec/Codec.h"
#include "base/Saturate.h"

namespace {

using torva::codec::kFrameBits;
using torva::codec::kFrameSamples;

bool readWav8k(const std::string& path, std::vector<int16_t>& out) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (!f) {
    std::fprintf(stderr, "bench_codec_wav: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  // Nothing is resampled or mixed down here: the frame lengths, the mel scale and the delay in
  // samples further down all assume 8000/s mono.
  if (info.samplerate != 8000 || info.channels != 1) {
    std::fprintf(stderr, "bench_codec_wav: %s: need 8000/s mono\n", path.c_str());
    sf_close(f);
    return false;
  }
  // With one channel a frame is one sample, so the same number sizes the vector and serves as the
  // item count of sf_read_short.
  out.resize(static_cast<size_t>(info.frames));
  sf_read_short(f, out.data(), info.frames);
  sf_close(f);
  return true;
}

bool writeWav8k(const std::string& path, const std::vector<int16_t>& in) {
  SF_INFO info{};
  info.samplerate = 8000;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
  if (!f) {
    std::fprintf(stderr, "bench_codec_wav: %s: %s\n", path.c_str(), sf_strerror(nullptr));
    return false;
  }
  sf_write_short(f, in.data(), static_cast<sf_count_t>(in.size()));
  sf_close(f);
  return true;
}

// Rounds up to whole frames and then adds one more frame of silence, which leaves room for output
// that the codec delays. If a frame had 100 samples, 250 would become (250 + 199) / 100 * 100 =
// 400, and an empty input 100. The coding loops rely on the multiple, as they step by frames
// without a bounds check.
void padToFrames(std::vector<int16_t>& x) {
  x.resize((x.size() + 2 * kFrameSamples - 1) / kFrameSamples * kFrameSamples, 0);
}

// Mel-cepstrum c1..c12 per 25 ms frame every 10 ms, 24 mel bands to 4 kHz:
// log|X(mel)| = c0/2 + sum c_q cos(pi q (b + 1/2) / 24).
std::vector<std::array<double, 13>> melCepstra(const std::vector<double>& x, std::vector<double>& energy) {
  constexpr int kN = 256, kLen = 200, kHop = 80, kBands = 24;
  auto mel = [](double f) { return 2595.0 * std::log10(1.0 + f / 700.0); };
  const double melMax = mel(4000.0);
  std::vector<std::array<double, 13>> out;
  energy.clear();
  std::vector<std::complex<double>> buf(kN);
  // Only full 200-sample windows are analysed; a shorter tail is dropped, and an input under 200
  // samples gives no frames at all.
  for (size_t start = 0; start + kLen <= x.size(); start += kHop) {
    for (int i = 0; i < kN; ++i) {
      // A Hamming window over the 200 samples; the remaining 56 of the 256 FFT points are zero
      // padding.
      const double w = i < kLen ? 0.54 - 0.46 * std::cos(2 * std::numbers::pi * i / (kLen - 1)) : 0.0;
      buf[i] = i < kLen ? x[start + i] * w : 0.0;
    }
    // Radix-2 FFT, in place.
    for (int i = 1, j = 0; i < kN; ++i) {
      // j counts in bit-reversed order, with the carry running from the top bit down: i = 1, 2, 3
      // give j = 128, 64, 192. Swapping only when i < j exchanges each pair once, not back again.
      int bit = kN >> 1;
      for (; j & bit; bit >>= 1) j ^= bit;
      j ^= bit;
      if (i < j) std::swap(buf[i], buf[j]);
    }
    for (int len = 2; len <= kN; len <<= 1) {
      const std::complex<double> wl = std::polar(1.0, -2 * std::numbers::pi / len);
      for (int i = 0; i < kN; i += len) {
        std::complex<double> w = 1;
        for (int k = 0; k < len / 2; ++k) {
          const auto u = buf[i + k], v = buf[i + k + len / 2] * w;
          buf[i + k] = u + v;
          buf[i + k + len / 2] = u - v;
          w *= wl;
        }
      }
    }
    double logE[kBands];
    double total = 0;
    for (int b = 0; b < kBands; ++b) {
      // The band edges divide the mel range into 25 equal steps. Band b rises from point b to b +
      // 1 and falls to b + 2, so neighbours overlap by half and the last band ends at 4 kHz.
      const double lo = melMax * b / (kBands + 1), mid = melMax * (b + 1) / (kBands + 1),
                   hi = melMax * (b + 2) / (kBands + 1);
      double e = 0;
      for (int k = 0; k <= kN / 2; ++k) {
        const double m = mel(8000.0 * k / kN);
        const double wt = m <= lo || m >= hi ? 0.0 : m <= mid ? (m - lo) / (mid - lo) : (hi - m) / (hi - mid);
        e += wt * std::norm(buf[k]);
      }
      total += e;
      logE[b] = 0.5 * std::log(e + 1e-3);  // log amplitude, as mel-cepstra are defined
    }
    // c[0] stays 0, because the overall level is no part of the distance that compare computes.
    std::array<double, 13> c{};
    for (int q = 1; q <= 12; ++q) {
      double s = 0;
      for (int b = 0; b < kBands; ++b) s += logE[b] * std::cos(std::numbers::pi * q * (b + 0.5) / kBands);
      c[q] = s * 2.0 / kBands;
    }
    out.push_back(c);
    energy.push_back(total);
  }
  return out;
}

std::vector<double> envelope(const std::vector<double>& x) {
  constexpr int kStep = 8;  // 1 ms
  std::vector<double> e(x.size() / kStep, 0.0);
  for (size_t i = 0; i < e.size(); ++i) {
    double s = 0;
    for (int k = 0; k < kStep; ++k) s += x[i * kStep + k] * x[i * kStep + k];
    // The floor of 1e3 keeps the logarithm finite in digital silence and stops very quiet noise
    // from producing large swings.
    e[i] = std::log(s + 1e3);
  }
  double mean = 0;
  for (double v : e) mean += v;
  mean /= std::max<size_t>(e.size(), 1);
  // Without removing the mean, the correlation would mostly reward lags with a long overlap
  // instead of matching level changes.
  for (double& v : e) v -= mean;
  return e;
}

int compare(const std::string& refPath, const std::string& testPath, const std::string& alignedPath) {
  std::vector<int16_t> r16, t16;
  if (!readWav8k(refPath, r16) || !readWav8k(testPath, t16)) return 1;
  std::vector<double> ref(r16.begin(), r16.end()), test(t16.begin(), t16.end());
  // Delay search over 1 ms envelopes, -50..+1500 ms.
  const auto er = envelope(ref), et = envelope(test);
  int bestLag = 0;
  double best = -1e300;
  // A positive lag means that the test file is late: reference step i is paired with test step i +
  // lag. Steps outside the test file add nothing, and on a tie the smaller lag stays.
  for (int lag = -50; lag <= 1500; ++lag) {
    double s = 0;
    for (size_t i = 0; i < er.size(); ++i) {
      const long j = static_cast<long>(i) + lag;
      if (j >= 0 && j < static_cast<long>(et.size())) s += er[i] * et[j];
    }
    if (s > best) {
      best = s;
      bestLag = lag;
    }
  }
  // Envelope steps are 1 ms, so a lag of 40 becomes 320 samples.
  const long delay = bestLag * 8L;
  std::vector<double> aligned(ref.size(), 0.0);
  for (size_t i = 0; i < ref.size(); ++i) {
    const long j = static_cast<long>(i) + delay;
    if (j >= 0 && j < static_cast<long>(test.size())) aligned[i] = test[j];
  }
  double pr = 0, pt = 0;
  for (size_t i = 0; i < ref.size(); ++i) {
    pr += ref[i] * ref[i];
    pt += aligned[i] * aligned[i];
  }
  // Matches the total energy over the reference's length. A silent aligned signal keeps the factor
  // 1, which avoids a division by zero.
  const double scale = pt > 0 ? std::sqrt(pr / pt) : 1.0;
  std::vector<int16_t> out(ref.size());
  for (size_t i = 0; i < ref.size(); ++i) {
    aligned[i] *= scale;
    // Only the written file gets 16-bit samples; the cepstra below come from the scaled doubles.
    out[i] = torva::toSample16(aligned[i]);
  }
  if (!writeWav8k(alignedPath, out)) return 1;
  std::vector<double> eRef, eTest;
  const auto cr = melCepstra(ref, eRef);
  const auto ct = melCepstra(aligned, eTest);
  // Speech frames: within 35 dB of the loudest reference frame.
  double maxE = 0;
  for (double v : eRef) maxE = std::max(maxE, v);
  double sum = 0;
  int count = 0;
  for (size_t i = 0; i < cr.size() && i < ct.size(); ++i) {
    // The energies are powers, so 35 dB is a factor of 10^-3.5 = 3.16e-4. The reference alone
    // decides, so both signals are scored over the same frames.
    if (eRef[i] < maxE * 3.16e-4) continue;
    double d = 0;
    for (int q = 1; q <= 12; ++q) d += (cr[i][q] - ct[i][q]) * (cr[i][q] - ct[i][q]);
    // Converts the cepstral distance to dB: a difference of 0.1 in a single coefficient gives
    // 4.343 * sqrt(2 * 0.01) = 0.61 dB.
    sum += (10.0 / std::log(10.0)) * std::sqrt(2.0 * d);
    ++count;
  }
  std::printf("mcd %.4f delay %ld\n", count ? sum / count : 0.0, delay);
  return 0;
}

// x with Q(x) = p, Q the Gaussian tail probability (bisection).
double qInverse(double p) {
  double lo = 0.0, hi = 40.0;
  // Q falls as x grows, so a tail still above p moves the lower end up. The bracket starts at 0,
  // where Q is 0.5, so p has to lie above 0 and not exceed 0.5. For p = 0.1 the result is about
  // 1.28.
  for (int i = 0; i < 200; ++i) {
    const double mid = 0.5 * (lo + hi);
    (0.5 * std::erfc(mid / std::numbers::sqrt2) > p ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string cmd = argc > 1 ? argv[1] : "";
  // BER and SEED come as a pair: five arguments match no command and end at the usage text.
  if (cmd == "code" && (argc == 4 || argc == 6 || argc == 7)) {
    std::vector<int16_t> x;
    if (!readWav8k(argv[2], x)) return 1;
    padToFrames(x);
    const double ber = argc >= 6 ? std::atof(argv[4]) : 0.0;
    std::mt19937 rng(argc >= 6 ? static_cast<unsigned>(std::atoi(argv[5])) : 1u);
    const std::string mode = argc == 7 ? argv[6] : "flip";
    if (mode != "flip" && mode != "hard" && mode != "soft") {
      std::fprintf(stderr, "bench_codec_wav: mode is flip, hard or soft\n");
      return 2;
    }
    std::bernoulli_distribution flip(ber);
    // hard/soft: every bit +-1 through Gaussian noise of the deviation that
    // gives this bit error rate; soft decodes with the exact LLR 2y/sigma^2
    // (clamped to +-16), hard from the signs of the same draws.
    const double sigma = ber > 0 ? 1.0 / qInverse(ber) : 1e-9;
    // A bit error rate of 0.1 gives a deviation of 1 / 1.28 = 0.78. At rate 0 the tiny deviation
    // leaves every bit intact and drives the LLRs to the clamp.
    std::normal_distribution<double> noise(0.0, sigma);
    torva::codec::Encoder enc;
    torva::codec::Decoder dec;
    std::vector<int16_t> y(x.size());
    uint8_t bits[kFrameBits];
    float llr[kFrameBits];
    for (size_t at = 0; at < x.size(); at += kFrameSamples) {
      enc.encode(x.data() + at, bits);
      if (mode == "flip") {
        if (ber > 0)
          for (auto& b : bits) b ^= flip(rng) ? 1 : 0;
        dec.decode(bits, y.data() + at);
        continue;
      }
      for (int i = 0; i < kFrameBits; ++i) {
        // There is one draw per bit in both modes, so hard and soft runs with the same seed see
        // the same noise. The sent bit has to be read here, before the next line overwrites it
        // with the decision. A positive LLR means 1: r = 0.5 at deviation 0.78 gives about 1.64.
        const double r = (bits[i] ? 1.0 : -1.0) + noise(rng);
        bits[i] = r > 0 ? 1 : 0;
        llr[i] = static_cast<float>(std::clamp(2.0 * r / (sigma * sigma), -16.0, 16.0));
      }
      if (mode == "soft")
        dec.decodeSoft(bits, llr, y.data() + at);
      else
        dec.decode(bits, y.data() + at);
    }
    return writeWav8k(argv[3], y) ? 0 : 1;
  }
  if (cmd == "unquantized" && argc == 4) {
    // Analysis straight into synthesis: the quantisers' share of the loss.
    std::vector<int16_t> x;
    if (!readWav8k(argv[2], x)) return 1;
    padToFrames(x);
    torva::codec::Analyzer ana;
    torva::codec::Decoder dec;
    std::vector<int16_t> y(x.size());
    // CODEC_QUANTIZE=gain,lsfB,lsfA,pitch quantises just those parameters.
    const char* env = std::getenv("CODEC_QUANTIZE");
    // The names are searched as substrings, so the separator does not matter, and an unset
    // variable selects none of the quantisers.
    const std::string which = env ? env : "";
    torva::codec::Lsf prevB{};
    // The first frame has no predecessor, so evenly spaced values from about 364 to 3636 Hz stand
    // in for its second half.
    for (int i = 0; i < 10; ++i) prevB[i] = 4000.0 * (i + 1) / 11;
    for (size_t at = 0; at < x.size(); at += kFrameSamples) {
      torva::codec::FrameParams p;
      ana.analyze(x.data() + at, p);
      torva::codec::QuantFrame q;
      for (int h = 0; h < 2; ++h) {
        q.lsf[h] = p.lsf[h];
        torva::codec::stabilizeLsf(q.lsf[h], 50.0);
        q.gainDb[h] = std::clamp(p.gainDb[h], 10.0, 80.0);
        q.voicing[h] = p.voicing[h];
      }
      q.lag = p.lag;
      if (which.find("gain") != std::string::npos)
        for (int h = 0; h < 2; ++h) q.gainDb[h] = torva::codec::gainLevel(torva::codec::quantizeGain(p.gainDb[h]));
      if (which.find("pitch") != std::string::npos) q.lag = torva::codec::pitchLag(torva::codec::quantizePitch(p.lag));
      if (which.find("lsfB") != std::string::npos) {
        int idx[torva::codec::kLsfStagesOut];
        torva::codec::quantizeLsf(p.lsf[1], idx);
        torva::codec::lsfFromIndices(idx, q.lsf[1]);
      }
      // This has to follow the lsfB step, because the first half is coded relative to the previous
      // second half and to q.lsf[1] as the decoder will get it.
      if (which.find("lsfA") != std::string::npos) {
        int interp = 0, residual = 0;
        torva::codec::chooseFirstHalf(p.lsf[0], prevB, q.lsf[1], interp, residual);
        torva::codec::firstHalfLsf(interp, residual, prevB, q.lsf[1], q.lsf[0]);
      }
      // Updated only after the first half has used the old value.
      prevB = q.lsf[1];
      dec.synthesize(q, y.data() + at);
    }
    return writeWav8k(argv[3], y) ? 0 : 1;
  }
  if (cmd == "encode" && argc == 4) {
    std::vector<int16_t> x;
    if (!readWav8k(argv[2], x)) return 1;
    padToFrames(x);
    std::ofstream out(argv[3]);
    torva::codec::Encoder enc;
    uint8_t bits[kFrameBits];
    for (size_t at = 0; at < x.size(); at += kFrameSamples) {
      enc.encode(x.data() + at, bits);
      for (uint8_t b : bits) out << static_cast<char>('0' + b);
      out << '\n';
    }
    // A failed open leaves the stream in its error state and turns the writes into no-ops, so this
    // one test covers it.
    return out ? 0 : 1;
  }
  if (cmd == "decode" && argc == 4) {
    std::ifstream in(argv[2]);
    if (!in) {
      std::fprintf(stderr, "bench_codec_wav: cannot read %s\n", argv[2]);
      return 1;
    }
    torva::codec::Decoder dec;
    std::vector<int16_t> y;
    std::string line;
    uint8_t bits[kFrameBits];
    while (std::getline(in, line)) {
      // A short line is skipped and adds no audio. Characters past the frame's bits are ignored,
      // which also tolerates a carriage return.
      if (line.size() < static_cast<size_t>(kFrameBits)) continue;
      for (int i = 0; i < kFrameBits; ++i) bits[i] = line[i] == '1' ? 1 : 0;
      // Growing may move the buffer, so the output pointer is computed only after the resize.
      y.resize(y.size() + kFrameSamples);
      dec.decode(bits, y.data() + y.size() - kFrameSamples);
    }
    return writeWav8k(argv[3], y) ? 0 : 1;
  }
  if (cmd == "compare" && argc == 5) return compare(argv[2], argv[3], argv[4]);
  std::fprintf(stderr,
               "usage: bench_codec_wav code IN.wav OUT.wav [BER SEED [flip|hard|soft]] | encode IN.wav BITS.txt |"
               " decode BITS.txt OUT.wav | compare REF.wav TEST.wav ALIGNED.wav\n");
  // Wrong usage returns 2, while failures with files return 1.
  return 2;
}
