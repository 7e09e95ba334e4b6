// Acquisition bench: how the receiver finds a signal. Each trial is the
// terminal's receive chain (SignalChain: the engine, a fresh codec, the
// burst detector when asked) tuned to 1500 Hz, hearing 1 s of the
// channel's own noise on silence and then an over of known frames (a fixed
// pseudo-random bit pattern through the real transmitter, about 8 s) sent
// at 1500 Hz and shifted by the channel's offset: the signal sits at
// 1500 + offset Hz. The channel is tools/ChannelSimulator (noise, fading,
// offset, drift) behind tools/AlignedChannel, seeded per trial: the trials
// of one channel row share their noise and fading across offsets, modes and
// receivers, so a cell at an offset can be set against the same signal
// sent on frequency.
//
// Modes: plain (noise, then the over); burst (the over preceded by the
// identification burst, the receiver detecting bursts with the terminal's
// detector); late (the receiver starts 3 s into the over); drift (plain at
// offset 0, the offset drifting --drift Hz/s from the first sample on);
// noise (noise alone, as long as a whole trial).
//
// Definitions (also printed with the table):
// - A received frame is matched to a sent frame as tools/FrameErrorCounter
//   matches: it continues the previous match while that one was within a
//   quarter of the bits; otherwise it is taken where the receiver's frame
//   delay (measured in the same run on a clean, on-frequency over) puts it,
//   or up to 8 frames either side of that where one lies within 6 bits;
//   as far as 48 frames earlier, since a receiver that hears the start of
//   an over again once it has found it hands those frames out late.
//   Its BER is its bit distance to that sent frame / 54. A sent frame no
//   received frame matched counts BER 0.5.
// - Lock time: from the start of the over's first frame (after the burst
//   where there is one; for the late joiner, from the receiver's start) to
//   the start of the first sent frame from which the next 25 frames (1 s)
//   have a mean BER <= 0.05. No lock: none within the trial. Median and 90th
//   percentile are taken over all trials, a trial without lock counting as
//   infinitely late ("none" when more than that share had none).
// - BER after lock: frames from 1 s after lock time to the over's end,
//   pooled over the trials that locked; ratio: that against the same
//   trials' frames on frequency (same seed, offset 0, no drift, same mode
//   and receiver).
// - False lock: a run of >= 25 frames in the over each with BER > 0.3 while
//   the receiver's tuning centre stays within 2 Hz of the true frequency
//   plus the same non-zero multiple of 12.5 Hz (a quarter turn per symbol),
//   where the phase steps look as steady as on frequency; a receiver that
//   never left 1500 Hz is in one when the offset is such a multiple.
// - Lost: after lock, a run of >= 25 frames each with BER > 0.3.
// - Garbage: frames handed to the voice decoder (a recording wrapper around
//   the real codec port) in a trial whose BER > 0.2; a frame played before
//   the over began counts too (it decodes noise). A frame played that the
//   listener was not handed (the start of an over heard again, whose first
//   hearing the listener had) is garbage unless it lies within 6 bits of a
//   sent frame. On noise alone: frames played per minute.
//
// Usage: bench_acquisition [--quick] [--trials N] [--threads N] [--seed N]
//          [--channels clean,awgn6,awgn3,poor15,poor10] [--offsets 0,3,-3,...]
//          [--wide] [--receivers standard,enhanced] [--modes plain,burst,late,drift,noise]
//          [--drift HZ_PER_S] [--squelch N] [--over S] [--level DB] [--dump]
// --dump prints the first trial of every row frame by frame (output block,
// matched sent frame, bit errors, tuning centre, played).

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/SignalPlan.h"
#include "dsp/CodecAdapter.h"
#include "dsp/InstanceCodec.h"
#include "engine/SignalChain.h"
#include "tools/AlignedChannel.h"
#include "tools/ChannelSimulator.h"
#include "tools/CodecFrame.h"
#include "tools/ModemSession.h"
#include "tools/TransmitSession.h"

namespace torva {
namespace {

constexpr double kTuneHz = 1500.0;
constexpr double kFrameSeconds = 0.04;
constexpr int kSampleRate = 48000;
constexpr int kLeadInBlocks = 25;        // 1 s of noise before the over
constexpr int kTailBlocks = 13;          // noise after it, past every receiver's look-ahead
constexpr int kLateBlocks = 75;          // the late joiner starts 3 s into the over
constexpr int kLockFrames = 25;          // a second of frames
constexpr double kLockBer = 0.05;
constexpr double kBadBer = 0.3;          // false lock and lost
constexpr double kGarbageBer = 0.2;
constexpr double kFalseLockToleranceHz = 2.0;
constexpr double kQuarterTurnHz = 12.5;  // a quarter turn per 20 ms symbol
constexpr int kMatchBits = kCodecBits / 4;
constexpr int kSlipBits = kCodecBits / 9;
constexpr int kMaxSlip = 8;
constexpr int kMaxLate = 48;  // [frames] the receiver's rewind (40 blocks) and the slip
constexpr uint64_t kPatternSeed = 0x7a11e5;

enum class Mode { Plain, Burst, Late, Drift, Noise };
const char* modeName(Mode m) {
  switch (m) {
    case Mode::Plain: return "plain";
    case Mode::Burst: return "burst";
    case Mode::Late: return "late";
    case Mode::Drift: return "drift";
    case Mode::Noise: return "noise";
  }
  return "?";
}
const char* modeTitle(Mode m) {
  switch (m) {
    case Mode::Plain: return "1 s of noise, then the over";
    case Mode::Burst: return "1 s of noise, the identification burst, the over; burst detection on";
    case Mode::Late: return "receiver starts 3 s into the over";
    case Mode::Drift: return "1 s of noise, then the over, the offset drifting";
    case Mode::Noise: return "noise alone";
  }
  return "?";
}

const char* receiverName(ReceiverKind k) { return k == ReceiverKind::Standard ? "standard" : "enhanced"; }

struct Condition {
  const char* key;
  const char* title;
  ChannelModel model;
  std::optional<double> snrDb;
};
const Condition kConditions[] = {
    {"clean", "noise-free", ChannelModel::Awgn, std::nullopt},
    {"awgn6", "AWGN 6 dB", ChannelModel::Awgn, 6.0},
    {"awgn3", "AWGN 3 dB", ChannelModel::Awgn, 3.0},
    {"poor15", "ITU poor 15 dB", ChannelModel::Poor, 15.0},
    {"poor10", "ITU poor 10 dB", ChannelModel::Poor, 10.0},
};

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) out.push_back(item);
  }
  return out;
}

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ULL;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
  return x ^ (x >> 31);
}

// The sender's side, made once and shared by every trial.
struct Over {
  std::vector<CodecFrame> frames;
  std::vector<double> plain;  // the frames and the transmitter's tail
  std::vector<double> burst;  // the burst, then the same
  long burstBlocks = 0;       // blocks of the burst ahead of the first frame
  double power = 0.0;         // mean square of the frames' signal: the SNR's reference
};

// The transmitter's full level with noise at 3 dB clips the receiver's 16
// bits in a few samples of a hundred; a level below it, as an operator sets
// the receive audio, keeps the channel's noise whole.
constexpr double kDefaultLevelDb = -6.0;

class CollectWriter : public BlockWriter {
 public:
  explicit CollectWriter(std::vector<double>& out) : out_(out) {}
  bool writeOutputBlock(const int16_t* block) override {
    out_.insert(out_.end(), block, block + kBlockLength);
    return false;
  }

 private:
  std::vector<double>& out_;
};

std::vector<double> transmit(const std::vector<CodecFrame>& frames, bool burst, long& burstBlocks) {
  std::vector<double> out;
  CollectWriter writer(out);
  TransmitSettings settings;
  settings.idBurst = burst;
  TransmitSession tx(settings, TransmitSession::Source::Frames, writer);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    tx.transmitFrame(frames[i]);
    if (i == 0) burstBlocks = static_cast<long>(out.size() / kBlockLength) - 1;
  }
  tx.finish();
  return out;
}

Over makeOver(double seconds) {
  Over o;
  std::mt19937_64 rng(kPatternSeed);
  const auto count = static_cast<std::size_t>(std::lround(seconds / kFrameSeconds));
  o.frames.resize(count);
  for (CodecFrame& f : o.frames) {
    for (auto& bit : f) bit = static_cast<uint8_t>(rng() >> 63);
  }
  long none = 0;
  o.plain = transmit(o.frames, false, none);
  o.burst = transmit(o.frames, true, o.burstBlocks);
  o.power = meanPower(o.plain.data(), count * kBlockLength);
  return o;
}

// The real codec port, recording each frame it is asked to decode.
class RecordingCodec final : public VoiceCodecPort {
 public:
  explicit RecordingCodec(std::function<void(const uint8_t*)> onDecode) : onDecode_(std::move(onDecode)) {
    adapter_.codecInit();
  }
  void codecEncode(const int16_t* in, uint8_t* bits) override { adapter_.codecEncode(in, bits); }
  void codecDecode(const uint8_t* bits, int16_t* out) override {
    onDecode_(bits);
    adapter_.codecDecode(bits, out);
  }
  void codecDecodeSoft(const uint8_t* bits, const float* llr, int16_t* out) override {
    onDecode_(bits);
    adapter_.codecDecodeSoft(bits, llr, out);
  }

 private:
  std::function<void(const uint8_t*)> onDecode_;
  InstanceCodec codec_;
  CodecAdapter adapter_{codec_};
};

class DiscardWriter : public BlockWriter {
 public:
  bool writeOutputBlock(const int16_t*) override { return false; }
};

struct ReceivedFrame {
  long block = 0;  // stream block during which it came out
  CodecFrame bits{};
  double centreHz = 0.0;  // the engine's tuning centre then
  bool played = false;
};

// The terminal's receive chain, recording every frame it takes.
class Receiver {
 public:
  Receiver(ReceiverKind kind, bool detectBursts, int squelch)
      : chain_(options(detectBursts)), codec_([this](const uint8_t* bits) { played(bits); }) {
    chain_.state.squelchThreshold = squelch;
    chain_.state.detectIdBurst = detectBursts ? 1 : 0;
    chain_.engine.setReceiver(kind);
    chain_.engine.setVoiceCodec(&codec_);
    chain_.engine.setFrameListener([this](const uint8_t* bits) {
      ReceivedFrame f;
      f.block = block_;
      std::copy(bits, bits + kCodecBits, f.bits.begin());
      f.centreHz = chain_.engine.tuning().centreFrequency();
      frames_.push_back(f);
    });
  }
  void receive(long streamBlock, const int16_t* samples) {
    block_ = streamBlock;
    chain_.engine.receiveBlock(samples, out_);
  }
  const std::vector<ReceivedFrame>& frames() const { return frames_; }
  // Frames played that the listener was not handed (heard again).
  const std::vector<CodecFrame>& unmatchedPlays() const { return unmatchedPlays_; }

 private:
  static ChainOptions options(bool detectBursts) {
    ChainOptions o;
    o.frequencyHz = kTuneHz;
    o.burstLibrary = detectBursts;
    o.enhancedDetector = detectBursts;
    return o;
  }
  // The frame being decoded is one the listener has just heard.
  void played(const uint8_t* bits) {
    for (std::size_t back = 0; back < std::min<std::size_t>(frames_.size(), 4); ++back) {
      ReceivedFrame& f = frames_[frames_.size() - 1 - back];
      if (!f.played && std::equal(f.bits.begin(), f.bits.end(), bits)) {
        f.played = true;
        return;
      }
    }
    CodecFrame f{};
    std::copy(bits, bits + kCodecBits, f.begin());
    unmatchedPlays_.push_back(f);
  }

  SignalChain chain_;
  RecordingCodec codec_;
  DiscardWriter out_;
  std::vector<ReceivedFrame> frames_;
  long block_ = 0;
  std::vector<CodecFrame> unmatchedPlays_;
};

struct Job {
  int condition = 0;
  Mode mode = Mode::Plain;
  ReceiverKind receiver = ReceiverKind::Standard;
  double offsetHz = 0.0;
  double driftHzPerSecond = 0.0;
  int trial = 0;
};

struct Setup {
  bool dump = false;  // the first trial of each row, frame by frame
  const Over* over = nullptr;
  double gain = 1.0;  // on the transmitted signal
  uint64_t seed = 1;
  int squelch = 7;
  std::array<long, 2> frameDelay{};  // per receiver [blocks], from over block to output block
};

// A trial's frames as matched to the sent ones.
struct TrialRecord {
  std::vector<float> sentBer;  // per sent frame
  long firstCounted = 0;       // sent frames before it are not the receiver's to hear (late joiner)
  std::optional<long> lockFrame;
  bool falseLock = false;
  bool lost = false;
  long garbage = 0;
  long played = 0;
  long clipped = 0;
  double seconds = 0.0;  // heard
  std::string dump;      // per frame, with --dump
};

int distance(const CodecFrame& a, const CodecFrame& b) {
  int d = 0;
  for (int i = 0; i < kCodecBits; ++i) d += a[std::size_t(i)] != b[std::size_t(i)];
  return d;
}

// The channel's output for a whole trial stream, as 16-bit blocks.
std::vector<int16_t> throughChannel(std::vector<double> stream, const ChannelSettings& cs, double gain,
                                    double power, long& clipped) {
  for (double& v : stream) v *= gain;
  power *= gain * gain;
  std::vector<int16_t> out;
  out.reserve(stream.size());
  AlignedChannel channel(cs, power, [&](const double* y, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      if (std::abs(y[i]) > 32767.0) ++clipped;
      out.push_back(toBlockSample(y[i]));
    }
  });
  channel.process(stream.data(), stream.size());
  channel.finish();
  return out;
}

struct Stream {
  std::vector<double> samples;
  long firstFrameBlock = 0;
  long rxStartBlock = 0;
  bool detectBursts = false;
};

Stream makeStream(const Job& job, const Over& over) {
  Stream s;
  const bool burst = job.mode == Mode::Burst;
  const std::vector<double>& signal = burst ? over.burst : over.plain;
  s.samples.assign(std::size_t(kLeadInBlocks) * kBlockLength, 0.0);
  if (job.mode == Mode::Noise) {
    s.samples.resize(s.samples.size() + signal.size(), 0.0);
  } else {
    s.samples.insert(s.samples.end(), signal.begin(), signal.end());
  }
  s.samples.resize(s.samples.size() + std::size_t(kTailBlocks) * kBlockLength, 0.0);
  s.firstFrameBlock = kLeadInBlocks + (burst ? over.burstBlocks : 0);
  s.rxStartBlock = job.mode == Mode::Late ? s.firstFrameBlock + kLateBlocks : 0;
  s.detectBursts = burst;
  return s;
}

ChannelSettings channelFor(const Job& job, uint64_t seed) {
  const Condition& c = kConditions[job.condition];
  ChannelSettings cs;
  cs.model = c.model;
  cs.snrDb = c.snrDb;
  cs.offsetHz = job.offsetHz;
  cs.driftHzPerSecond = job.driftHzPerSecond;
  // Shared by every cell of the channel row, so offsets can be compared on
  // the same noise and fades; noise alone draws its own.
  const uint64_t salt = job.mode == Mode::Noise ? 0x401e : 0;
  cs.seed = mix(seed ^ mix(uint64_t(job.condition) * 1000003 + uint64_t(job.trial)) ^ salt);
  return cs;
}

std::vector<ReceivedFrame> receive(const Job& job, const Stream& s, const std::vector<int16_t>& audio, int squelch,
                                   std::vector<CodecFrame>& unmatchedPlays) {
  Receiver rx(job.receiver, s.detectBursts, squelch);
  const long blocks = static_cast<long>(audio.size() / kBlockLength);
  for (long b = s.rxStartBlock; b < blocks; ++b) rx.receive(b, audio.data() + b * kBlockLength);
  unmatchedPlays = rx.unmatchedPlays();
  return rx.frames();
}

// Sent frame index of each received frame (see the header), and its bit distance.
struct Match {
  long sent = -1;
  int bits = kCodecBits;
  bool inOver = false;
};

std::vector<Match> matchFrames(const std::vector<ReceivedFrame>& got, const std::vector<CodecFrame>& sent,
                               long firstFrameBlock, long delay) {
  const long n = static_cast<long>(sent.size());
  auto dist = [&](long j, const CodecFrame& f) { return j >= 0 && j < n ? distance(sent[std::size_t(j)], f) : kCodecBits; };
  std::vector<Match> out(got.size());
  bool previousGood = false;
  long previous = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    const long nominal = got[i].block - firstFrameBlock - delay;
    long j = previousGood ? previous + 1 : nominal;
    int d = dist(j, got[i].bits);
    if (d > kMatchBits) {
      for (long slip = 0; slip <= kMaxSlip; ++slip) {
        bool found = false;
        for (long sign : {1L, -1L}) {
          const long k = nominal + sign * slip;
          const int alt = dist(k, got[i].bits);
          if (alt <= kSlipBits && alt < d) {
            d = alt;
            j = k;
            found = true;
            break;
          }
        }
        if (found) break;
      }
    }
    for (long late = kMaxSlip + 1; d > kMatchBits && late <= kMaxLate; ++late) {
      const int alt = dist(nominal - late, got[i].bits);
      if (alt <= kSlipBits) {
        d = alt;
        j = nominal - late;
      }
    }
    out[i] = {j, d, j >= 0 && j < n};
    previousGood = d <= kMatchBits;
    previous = j;
  }
  return out;
}

long measureDelay(const Over& over, ReceiverKind kind, int squelch, double gain) {
  Job job;
  job.condition = 0;
  job.receiver = kind;
  const Stream s = makeStream(job, over);
  long clipped = 0;
  ChannelSettings cs;
  const std::vector<int16_t> audio = throughChannel(s.samples, cs, gain, over.power, clipped);
  std::vector<CodecFrame> unmatched;
  const std::vector<ReceivedFrame> got = receive(job, s, audio, squelch, unmatched);
  std::map<long, int> votes;
  for (const ReceivedFrame& f : got) {
    for (long d = -4; d <= 16; ++d) {
      const long j = f.block - s.firstFrameBlock - d;
      if (j >= 0 && j < long(over.frames.size()) && distance(over.frames[std::size_t(j)], f.bits) == 0) ++votes[d];
    }
  }
  long best = 0;
  int most = -1;
  for (auto [d, v] : votes) {
    if (v > most) {
      most = v;
      best = d;
    }
  }
  return best;
}

double trueFrequency(const Job& job, long block) {
  return kTuneHz + job.offsetHz + job.driftHzPerSecond * double(block) * kFrameSeconds;
}

// Which non-zero multiple of a quarter turn per symbol the centre sits at, if any.
std::optional<long> quarterTurnsOff(double centreHz, double truthHz) {
  const double off = (centreHz - truthHz) / kQuarterTurnHz;
  const long k = std::lround(off);
  if (k == 0 || std::abs(centreHz - truthHz - double(k) * kQuarterTurnHz) > kFalseLockToleranceHz) return {};
  return k;
}

TrialRecord judge(const Job& job, const Stream& s, const std::vector<ReceivedFrame>& got,
                  const std::vector<Match>& match, const std::vector<CodecFrame>& unmatchedPlays, const Over& over) {
  TrialRecord r;
  const long n = static_cast<long>(over.frames.size());
  r.sentBer.assign(std::size_t(n), 0.5f);
  r.firstCounted = std::max(0L, s.rxStartBlock - s.firstFrameBlock);
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (match[i].inOver) r.sentBer[std::size_t(match[i].sent)] = float(match[i].bits) / kCodecBits;
  }
  for (long j = r.firstCounted; j + kLockFrames <= n && !r.lockFrame; ++j) {
    double sum = 0.0;
    for (long k = j; k < j + kLockFrames; ++k) sum += r.sentBer[std::size_t(k)];
    if (sum / kLockFrames <= kLockBer) r.lockFrame = j;
  }
  int falseRun = 0, lostRun = 0;
  std::optional<long> falseK;
  // A frame played but not handed to the listener is garbage unless it is
  // one of the over's (the start of an over heard again).
  for (const CodecFrame& f : unmatchedPlays) {
    ++r.played;
    const bool sent = std::any_of(over.frames.begin(), over.frames.end(),
                                  [&](const CodecFrame& x) { return distance(x, f) <= kSlipBits; });
    if (!sent) ++r.garbage;
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    const Match& m = match[i];
    const double ber = double(m.bits) / kCodecBits;
    const bool beforeOver = m.sent < 0;
    if (got[i].played && (m.inOver || beforeOver)) {
      ++r.played;
      if (beforeOver || ber > kGarbageBer) ++r.garbage;
    }
    if (!m.inOver) continue;
    const bool bad = ber > kBadBer;
    const std::optional<long> k = bad ? quarterTurnsOff(got[i].centreHz, trueFrequency(job, got[i].block))
                                      : std::nullopt;
    falseRun = k && k == falseK ? falseRun + 1 : (k ? 1 : 0);
    falseK = k;
    if (falseRun >= kLockFrames) r.falseLock = true;
    if (r.lockFrame && m.sent > *r.lockFrame) {
      lostRun = bad ? lostRun + 1 : 0;
      if (lostRun >= kLockFrames) r.lost = true;
    }
  }
  return r;
}

std::string dumpFrames(const std::vector<ReceivedFrame>& got, const std::vector<Match>& match) {
  std::string out = "    block  sent  bits  centre[Hz]  played\n";
  char line[96];
  for (std::size_t i = 0; i < got.size(); ++i) {
    std::snprintf(line, sizeof line, "    %5ld %5ld %5d %11.2f  %s\n", got[i].block, match[i].sent, match[i].bits,
                  got[i].centreHz, got[i].played ? "yes" : "");
    out += line;
  }
  return out;
}

TrialRecord runTrial(const Job& job, const Setup& setup) {
  const Over& over = *setup.over;
  const Stream s = makeStream(job, over);
  long clipped = 0;
  const std::vector<int16_t> audio = throughChannel(s.samples, channelFor(job, setup.seed), setup.gain, over.power, clipped);
  std::vector<CodecFrame> unmatched;
  const std::vector<ReceivedFrame> got = receive(job, s, audio, setup.squelch, unmatched);
  if (job.mode == Mode::Noise) {
    TrialRecord r;
    for (const ReceivedFrame& f : got) r.played += f.played ? 1 : 0;
    r.played += static_cast<long>(unmatched.size());
    r.garbage = r.played;
    r.clipped = clipped;
    r.seconds = double(audio.size()) / kSampleRate;
    return r;
  }
  const double heard = double(audio.size()) / kSampleRate;
  const long delay = setup.frameDelay[job.receiver == ReceiverKind::Standard ? 0 : 1];
  const std::vector<Match> match = matchFrames(got, over.frames, s.firstFrameBlock, delay);
  TrialRecord r = judge(job, s, got, match, unmatched, over);
  if (setup.dump && job.trial == 0) r.dump = dumpFrames(got, match);
  r.clipped = clipped;
  r.seconds = heard;
  return r;
}

// One table row: a cell of trials.
struct CellKey {
  int condition;
  Mode mode;
  int receiver;
  double offsetHz;
  double driftHzPerSecond;
  auto operator<=>(const CellKey&) const = default;
};

CellKey keyOf(const Job& j) {
  return {j.condition, j.mode, j.receiver == ReceiverKind::Standard ? 0 : 1, j.offsetHz, j.driftHzPerSecond};
}

std::string seconds(double s) {
  if (!std::isfinite(s)) return "none";
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", s);
  return text;
}

// Nearest-rank quantile of values sorted ascending.
double quantile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return std::numeric_limits<double>::infinity();
  const auto rank = static_cast<std::size_t>(std::ceil(p * double(sorted.size())));
  return sorted[std::min(sorted.size(), std::max<std::size_t>(rank, 1)) - 1];
}

void printDefinitions(const Over& over, const Setup& setup, int trials) {
  std::printf(
      "Acquisition: the terminal's receive chain tuned to %.0f Hz, the signal at %.0f Hz + offset.\n"
      "Trial: 1 s of the channel's noise on silence, an over of %zu known frames (%.2f s), %.2f s of noise.\n"
      "Burst mode: the identification burst (%ld blocks, %.2f s) ahead of the first frame, burst detection on.\n"
      "Late: the receiver starts 3 s into the over. %d trials per row; squelch threshold %d;\n"
      "transmitted level %+.1f dB (before the channel; its SNR is relative to the signal).\n"
      "Receiver frame delay (clean on-frequency over): standard %ld, enhanced %ld blocks.\n"
      "Definitions:\n"
      "  BER of a frame: bits differing from the sent frame it matches / 54 (matching as\n"
      "    FrameErrorCounter: follow the receiver's lead, slips up to 8 frames at <= 6 bits, frames heard again up to 48 late).\n"
      "  lock: start of the first sent frame from which the next 25 frames (1 s) have mean BER <= 0.05,\n"
      "    timed from the over's first frame (late joiner: from the receiver's start); lock%%: trials\n"
      "    with a lock; median, p90: over all trials, none-locked as infinite.\n"
      "  BER.lock: bits wrong from 1 s after lock to the over's end, pooled over locked trials;\n"
      "    ratio: against the same trials sent on frequency (same noise, offset 0), same frames.\n"
      "  false%%: trials with >= 25 frames in a row of BER > 0.3 while the tuning centre stays within\n"
      "    2 Hz of the truth + the same non-zero multiple of 12.5 Hz (there every phase step is whole\n"
      "    quarter turns: steady; this includes a receiver that stayed at 1500 Hz when the offset is\n"
      "    itself such a multiple).\n"
      "  lost%%: locked trials with >= 25 frames in a row of BER > 0.3 after the lock.\n"
      "  garbage: frames handed to the voice decoder with BER > 0.2 (before the over: every one),\n"
      "    mean per trial; on noise alone: frames played per minute.\n\n",
      kTuneHz, kTuneHz, over.frames.size(), double(over.frames.size()) * kFrameSeconds,
      kTailBlocks * kFrameSeconds, over.burstBlocks, double(over.burstBlocks) * kFrameSeconds, trials,
      setup.squelch, 20.0 * std::log10(setup.gain), setup.frameDelay[0], setup.frameDelay[1]);
}

struct Options {
  int trials = 20;
  unsigned threads = 4;
  uint64_t seed = 1;
  int squelch = 7;
  double overSeconds = 8.0;
  double drift = 1.0;
  double levelDb = kDefaultLevelDb;
  bool dump = false;
  std::vector<int> conditions;
  std::vector<double> offsets;
  std::vector<ReceiverKind> receivers;
  std::vector<Mode> modes;
};

[[noreturn]] void usage(const std::string& what) {
  std::fprintf(stderr,
               "bench_acquisition: %s\n"
               "usage: bench_acquisition [--quick] [--trials N] [--threads N] [--seed N] [--channels LIST]\n"
               "  [--offsets LIST] [--wide] [--receivers LIST] [--modes plain,burst,late,drift,noise]\n"
               "  [--drift HZ_PER_S] [--squelch N] [--over S] [--level DB] [--dump]\n",
               what.c_str());
  std::exit(2);
}

std::vector<double> symmetric(std::initializer_list<double> sizes) {
  std::vector<double> out{0.0};
  for (double s : sizes) {
    out.push_back(s);
    out.push_back(-s);
  }
  return out;
}

Options parse(int argc, char** argv) {
  Options o;
  std::string channels = "clean,awgn6,awgn3,poor15,poor10";
  std::string receivers = "standard,enhanced";
  std::string modes = "plain,burst,late,drift,noise";
  std::string offsets;
  bool wide = false, quick = false;
  for (int i = 1; i < argc; ++i) {
    const std::string opt = argv[i];
    if (opt == "--quick") {
      quick = true;
      continue;
    }
    if (opt == "--wide") {
      wide = true;
      continue;
    }
    if (opt == "--dump") {
      o.dump = true;
      continue;
    }
    if (i + 1 >= argc) usage("missing value after " + opt);
    const std::string v = argv[++i];
    if (opt == "--trials") o.trials = std::atoi(v.c_str());
    else if (opt == "--threads") o.threads = static_cast<unsigned>(std::atoi(v.c_str()));
    else if (opt == "--seed") o.seed = std::strtoull(v.c_str(), nullptr, 10);
    else if (opt == "--squelch") o.squelch = std::atoi(v.c_str());
    else if (opt == "--over") o.overSeconds = std::atof(v.c_str());
    else if (opt == "--drift") o.drift = std::atof(v.c_str());
    else if (opt == "--level") o.levelDb = std::atof(v.c_str());
    else if (opt == "--channels") channels = v;
    else if (opt == "--offsets") offsets = v;
    else if (opt == "--receivers") receivers = v;
    else if (opt == "--modes") modes = v;
    else usage("unknown option " + opt);
  }
  if (quick) {
    channels = "awgn6,poor10";
    if (offsets.empty()) offsets = "0,12.5,-25,100";
    o.trials = std::min(o.trials, 8);
  }
  if (o.trials < 1 || o.threads < 1 || o.overSeconds < 2.5 || o.squelch < 0 || o.squelch > 15) {
    usage("bad --trials, --threads, --over or --squelch");
  }
  for (const std::string& c : splitList(channels)) {
    bool found = false;
    for (int k = 0; k < int(std::size(kConditions)); ++k) {
      if (c == kConditions[k].key) {
        o.conditions.push_back(k);
        found = true;
      }
    }
    if (!found) usage("unknown channel " + c);
  }
  if (offsets.empty()) {
    o.offsets = symmetric({3, 6, 10, 12.5, 25, 37, 100, 250});
  } else {
    for (const std::string& v : splitList(offsets)) o.offsets.push_back(std::atof(v.c_str()));
  }
  if (wide) {
    for (double w : {400.0, -400.0, 600.0, -600.0}) o.offsets.push_back(w);
  }
  // Offset 0 is every other offset's reference.
  if (std::find(o.offsets.begin(), o.offsets.end(), 0.0) == o.offsets.end()) o.offsets.insert(o.offsets.begin(), 0.0);
  for (const std::string& r : splitList(receivers)) {
    if (r == "standard") o.receivers.push_back(ReceiverKind::Standard);
    else if (r == "enhanced") o.receivers.push_back(ReceiverKind::Enhanced);
    else usage("unknown receiver " + r);
  }
  for (const std::string& m : splitList(modes)) {
    bool found = false;
    for (Mode mode : {Mode::Plain, Mode::Burst, Mode::Late, Mode::Drift, Mode::Noise}) {
      if (m == modeName(mode)) {
        o.modes.push_back(mode);
        found = true;
      }
    }
    if (!found) usage("unknown mode " + m);
  }
  if (o.conditions.empty() || o.receivers.empty() || o.modes.empty()) usage("nothing to run");
  return o;
}

std::vector<Job> makeJobs(const Options& o) {
  std::vector<Job> jobs;
  for (int c : o.conditions) {
    for (Mode mode : o.modes) {
      // Drift is checked where the other modes have their reference.
      std::vector<double> offsets = mode == Mode::Drift || mode == Mode::Noise ? std::vector<double>{0.0} : o.offsets;
      for (ReceiverKind rx : o.receivers) {
        for (double offset : offsets) {
          for (int t = 0; t < o.trials; ++t) {
            Job j;
            j.condition = c;
            j.mode = mode;
            j.receiver = rx;
            j.offsetHz = offset;
            j.driftHzPerSecond = mode == Mode::Drift ? o.drift : 0.0;
            j.trial = t;
            jobs.push_back(j);
          }
        }
      }
    }
  }
  return jobs;
}

// The on-frequency twin of a trial: same channel row, seed, receiver; plain
// for drift, the same mode otherwise.
std::optional<std::size_t> twinOf(const Job& j, const std::map<std::tuple<int, int, int, int>, std::size_t>& zero) {
  const Mode mode = j.mode == Mode::Drift ? Mode::Plain : j.mode;
  const auto it = zero.find({j.condition, int(mode), j.receiver == ReceiverKind::Standard ? 0 : 1, j.trial});
  if (it == zero.end()) return {};
  return it->second;
}

void printTables(const Options& o, const std::vector<Job>& jobs, const std::vector<TrialRecord>& records) {
  std::map<std::tuple<int, int, int, int>, std::size_t> zero;
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const Job& j = jobs[i];
    if (j.offsetHz == 0.0 && j.driftHzPerSecond == 0.0 && j.mode != Mode::Noise) {
      zero[{j.condition, int(j.mode), j.receiver == ReceiverKind::Standard ? 0 : 1, j.trial}] = i;
    }
  }
  std::map<CellKey, std::vector<std::size_t>> cells;
  for (std::size_t i = 0; i < jobs.size(); ++i) cells[keyOf(jobs[i])].push_back(i);

  long clipped = 0;
  double samples = 0.0;
  for (const TrialRecord& r : records) clipped += r.clipped;
  for (const TrialRecord& r : records) samples += r.seconds * kSampleRate;
  for (int c : o.conditions) {
    for (Mode mode : o.modes) {
      std::printf("== %s: %s%s ==\n", kConditions[c].title, modeTitle(mode),
                  mode == Mode::Drift ? (" at " + std::to_string(o.drift) + " Hz/s").c_str() : "");
      if (mode == Mode::Noise) {
        std::printf("%-9s %14s %12s\n", "receiver", "played/min", "played");
      } else {
        std::printf("%8s %-9s %6s %7s %7s %9s %9s %7s %7s %6s %8s\n", "offset", "receiver", "lock%", "median",
                    "p90", "BER.lock", "BER.on-f", "ratio", "false%", "lost%", "garbage");
      }
      for (const auto& [key, members] : cells) {
        if (key.condition != c || key.mode != mode) continue;
        const Job& first = jobs[members.front()];
        const double n = double(members.size());
        if (mode == Mode::Noise) {
          double played = 0.0, secondsHeard = 0.0;
          for (std::size_t m : members) {
            played += double(records[m].played);
            secondsHeard += records[m].seconds;
          }
          std::printf("%-9s %14.2f %12.0f\n", receiverName(first.receiver), played / secondsHeard * 60.0, played);
          continue;
        }
        std::vector<double> times;
        long errors = 0, twinErrors = 0, bits = 0;
        int locks = 0, falseLocks = 0, lost = 0;
        bool twinned = true;
        double garbage = 0.0;
        for (std::size_t m : members) {
          const TrialRecord& r = records[m];
          garbage += double(r.garbage);
          falseLocks += r.falseLock;
          if (!r.lockFrame) {
            times.push_back(std::numeric_limits<double>::infinity());
            continue;
          }
          ++locks;
          lost += r.lost;
          times.push_back(double(*r.lockFrame - r.firstCounted) * kFrameSeconds);
          const std::optional<std::size_t> twin = twinOf(jobs[m], zero);
          twinned = twinned && twin.has_value();
          for (long k = *r.lockFrame + kLockFrames; k < long(r.sentBer.size()); ++k) {
            errors += std::lround(r.sentBer[std::size_t(k)] * kCodecBits);
            if (twin) twinErrors += std::lround(records[*twin].sentBer[std::size_t(k)] * kCodecBits);
            bits += kCodecBits;
          }
        }
        std::sort(times.begin(), times.end());
        char ber[16] = "-", onFrequency[16] = "-", ratio[16] = "-";
        if (bits > 0) std::snprintf(ber, sizeof ber, "%.2e", double(errors) / double(bits));
        if (bits > 0 && twinned) {
          std::snprintf(onFrequency, sizeof onFrequency, "%.2e", double(twinErrors) / double(bits));
          if (twinErrors > 0) std::snprintf(ratio, sizeof ratio, "%.2f", double(errors) / double(twinErrors));
          else if (errors == 0) std::snprintf(ratio, sizeof ratio, "=");
        }
        char offset[16];
        std::snprintf(offset, sizeof offset, "%+.1f", key.offsetHz);
        std::printf("%8s %-9s %6.0f %7s %7s %9s %9s %7s %7.0f %6.0f %8.2f\n", offset, receiverName(first.receiver),
                    100.0 * locks / n, seconds(quantile(times, 0.5)).c_str(), seconds(quantile(times, 0.9)).c_str(),
                    ber, onFrequency, ratio, 100.0 * falseLocks / n, locks ? 100.0 * lost / locks : 0.0,
                    garbage / n);
        if (!records[members.front()].dump.empty()) std::printf("%s", records[members.front()].dump.c_str());
      }
      std::printf("\n");
    }
  }
  std::printf("samples clipped to 16 bits after the channel: %ld (%.2g %%)\n", clipped,
              samples > 0 ? 100.0 * double(clipped) / samples : 0.0);
}

int run(int argc, char** argv) {
  const Options o = parse(argc, argv);
  const Over over = makeOver(o.overSeconds);
  Setup setup;
  setup.over = &over;
  setup.seed = o.seed;
  setup.squelch = o.squelch;
  setup.dump = o.dump;
  setup.gain = std::pow(10.0, o.levelDb / 20.0);
  setup.frameDelay[0] = measureDelay(over, ReceiverKind::Standard, o.squelch, setup.gain);
  setup.frameDelay[1] = measureDelay(over, ReceiverKind::Enhanced, o.squelch, setup.gain);
  const std::vector<Job> jobs = makeJobs(o);
  std::vector<TrialRecord> records(jobs.size());
  std::atomic<std::size_t> next{0};
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (unsigned t = 0; t < o.threads; ++t) {
    workers.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) records[i] = runTrial(jobs[i], setup);
    });
  }
  for (std::thread& w : workers) w.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  printDefinitions(over, setup, o.trials);
  printTables(o, jobs, records);
  std::printf("%zu trials on %u threads in %.0f s\n", jobs.size(), o.threads, elapsed);
  return 0;
}

}  // namespace
}  // namespace torva

int main(int argc, char** argv) { return torva::run(argc, argv); }
