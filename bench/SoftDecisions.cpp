// What the receivers' soft decisions are worth to the voice codec, per
// channel: (1) calibration: bits binned by the |LLR| the receiver gives
// them, each bin's error rate against the 1 / (1 + e^|L|) it promises
// (1.0: the ratios say what they mean; below 1: too timid, so the codec
// conceals frames that were right; above 1: too sure); (2) the decoded
// parameters against those of the error-free frames, decoded from the
// hard bits (the reference, measured in the same run on the same frames)
// and from the hard bits with their LLRs: gain error [dB], LSF error [Hz],
// pitch more than 10 % off in voiced frames, frames concealed.
//
// Speech frames come from the WAVs given (encoded with a fresh codec),
// sent by the transmitter, passed through the channel simulator with noise
// in 3 kHz, and received by each receiver with the squelch open.
//
// Usage: bench_soft_decisions [--seed N] [--channels awgn:3,poor:10,...] SPEECH.wav...

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/SpeechThroughModem.h"
#include "codec/Codec.h"
#include "tools/AudioFile.h"

namespace {

using namespace torva;

struct Condition {
  std::string channel;
  double snrDb;
};

// The sent frame each received one is, following slips of a few frames;
// -1 where none is close (frames in a deep fade, before lock). Speech has
// runs of equal frames (silence), so the lead is first taken where most
// frames agree, and searched again after a run of frames that match none.
std::vector<int> align(const std::vector<CodecFrame>& sent, const std::vector<CodecFrame>& got) {
  constexpr int kWide = 40, kNear = 3, kLost = 25;
  // Random frames differ in 27 bits on average; 12 is far from that.
  constexpr int kClose = 12;
  auto wideLead = [&](std::size_t from) { return bestLead(sent, got, from, 200, kWide); };
  std::vector<int> at(got.size(), -1);
  int lead = wideLead(0);
  int missed = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (missed >= kLost) {
      lead = wideLead(i);
      missed = 0;
    }
    int best = lead, bestD = kCodecBits + 1;
    for (int o = lead - kNear; o <= lead + kNear; ++o) {
      const long j = static_cast<long>(i) + o;
      if (j < 0 || j >= static_cast<long>(sent.size())) continue;
      // Ties keep the lead: in a run of equal frames it has not changed.
      const int d = bitDistance(sent[std::size_t(j)], got[i]);
      if (d < bestD || (d == bestD && o == lead)) {
        bestD = d;
        best = o;
      }
    }
    if (bestD <= kClose) {
      lead = best;
      missed = 0;
      at[i] = static_cast<int>(i) + best;
    } else {
      ++missed;
    }
  }
  return at;
}

struct ParameterErrors {
  double gainDb = 0, lsfHz = 0;
  long halves = 0, voiced = 0, pitchWrong = 0, frames = 0, concealed = 0;
  void add(const codec::QuantFrame& want, const codec::QuantFrame& got, bool wasConcealed) {
    ++frames;
    concealed += wasConcealed;
    for (int h = 0; h < 2; ++h) {
      ++halves;
      gainDb += std::abs(got.gainDb[h] - want.gainDb[h]);
      double d = 0;
      for (int k = 0; k < codec::kOrder; ++k) d += std::pow(got.lsf[h][k] - want.lsf[h][k], 2);
      lsfHz += std::sqrt(d);
    }
    if (want.voicing[1] > 0) {
      ++voiced;
      pitchWrong += std::abs(std::log(got.lag / want.lag)) > 0.1;
    }
  }
};

void report(const char* name, const ParameterErrors& e) {
  std::printf("    %-5s gain %5.2f dB  LSF %7.1f Hz  pitch off %5.1f %%  concealed %5.1f %%\n", name,
              e.gainDb / std::max(1L, e.halves), e.lsfHz / std::max(1L, e.halves),
              100.0 * e.pitchWrong / std::max(1L, e.voiced), 100.0 * e.concealed / std::max(1L, e.frames));
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t seed = 7;
  std::vector<Condition> conditions = {{"awgn", 3}, {"awgn", 6}, {"good", 20}, {"moderate", 10},
                                       {"poor", 10}, {"poor", 20}, {"flutter", 20}};
  std::vector<std::string> files;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--channels" && i + 1 < argc) {
      conditions.clear();
      std::string list = argv[++i];
      for (std::size_t p = 0; p < list.size();) {
        const std::size_t comma = std::min(list.find(',', p), list.size());
        const std::string item = list.substr(p, comma - p);
        const std::size_t colon = item.find(':');
        if (colon == std::string::npos || !parseChannelModel(item.substr(0, colon))) {
          std::fprintf(stderr, "bench_soft_decisions: not a channel:SNR: %s\n", item.c_str());
          return 2;
        }
        conditions.push_back({item.substr(0, colon), std::atof(item.c_str() + colon + 1)});
        p = comma + 1;
      }
    } else {
      files.push_back(a);
    }
  }
  if (files.empty()) {
    std::fprintf(stderr, "usage: bench_soft_decisions [--seed N] [--channels awgn:3,poor:10,...] SPEECH.wav...\n");
    return 2;
  }

  // Speech frames, one over after another.
  SpeechFrames speech;
  for (const std::string& f : files) {
    std::vector<double> x;
    std::string error;
    if (!readAudio48k(f, x, error)) {
      std::fprintf(stderr, "bench_soft_decisions: %s\n", error.c_str());
      return 1;
    }
    speech.add(x);
  }
  const std::vector<CodecFrame>& sent = speech.frames();
  std::printf("%zu frames (%.0f s) of speech from %zu files, seed %llu\n\n", sent.size(), sent.size() * 0.04,
              files.size(), static_cast<unsigned long long>(seed));

  constexpr int kBins = 6;
  const double edges[kBins + 1] = {0, 1, 2, 3, 4, 6, 8};
  for (const Condition& c : conditions) {
    const std::vector<double> signal = sendThrough(sent, *parseChannelModel(c.channel), c.snrDb, seed);
    for (const ReceiverKind kind : {ReceiverKind::Standard, ReceiverKind::Enhanced}) {
      const ReceiveResult r = receiveFrames(kind, signal);
      const std::vector<int> at = align(sent, r.frames);
      std::array<double, kBins> wrong{}, promised{};
      std::array<long, kBins> count{};
      long bits = 0, bitErrors = 0;
      codec::Decoder clean, hard, soft;
      ParameterErrors hardErrors, softErrors;
      int16_t out[codec::kFrameSamples];
      int previous = -2;
      for (std::size_t i = 0; i < r.frames.size(); ++i) {
        uint8_t got[kCodecBits];
        std::copy(r.frames[i].begin(), r.frames[i].end(), got);
        hard.decode(got, out);
        soft.decodeSoft(got, r.llrs[i].data(), out);
        const int j = at[i];
        if (j < 0) continue;
        uint8_t want[kCodecBits];
        std::copy(sent[std::size_t(j)].begin(), sent[std::size_t(j)].end(), want);
        // The clean decoder follows the received sequence, so a slip does
        // not count as a parameter error of every later frame.
        if (j != previous + 1) clean.reset();
        clean.decode(want, out);
        previous = j;
        hardErrors.add(clean.lastFrame(), hard.lastFrame(), hard.lastConcealed());
        softErrors.add(clean.lastFrame(), soft.lastFrame(), soft.lastConcealed());
        for (int b = 0; b < kCodecBits; ++b) {
          const bool isWrong = got[b] != want[b];
          ++bits;
          bitErrors += isWrong;
          const double l = std::abs(r.llrs[i][std::size_t(b)]);
          for (int k = 0; k < kBins; ++k) {
            if (l >= edges[k] && l < edges[k + 1]) {
              ++count[std::size_t(k)];
              wrong[std::size_t(k)] += isWrong;
              promised[std::size_t(k)] += 1 / (1 + std::exp(l));
            }
          }
        }
      }
      std::printf("%s %g dB, %s receiver: BER %.2e over %ld aligned frames\n", c.channel.c_str(), c.snrDb,
                  kind == ReceiverKind::Standard ? "standard" : "enhanced", double(bitErrors) / std::max(1L, bits),
                  bits / kCodecBits);
      std::printf("    found / promised errors by |LLR|:");
      for (int k = 0; k < kBins; ++k) {
        if (wrong[std::size_t(k)] + promised[std::size_t(k)] < 30) {
          std::printf("  %g-%g: (few)", edges[k], edges[k + 1]);
        } else {
          std::printf("  %g-%g: %.2f", edges[k], edges[k + 1], wrong[std::size_t(k)] / promised[std::size_t(k)]);
        }
      }
      std::printf("\n");
      report("hard", hardErrors);
      report("soft", softErrors);
    }
  }
  return 0;
}
