// The enhanced receiver end to end through the engine: it keeps frames in
// step through fades that slip the standard receiver's, its soft values
// agree with its hard bits and are smaller where the bits are wrong, and
// the engine can change receivers between half-blocks, publishing the
// receiver at work.

#include "dsp/EnhancedReceiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <numeric>
#include <random>
#include <vector>

#include "TestFrames.h"
#include "dsp/CallsignChannel.h"
#include "dsp/Demodulator.h"
#include "dsp/ModemTables.h"
#include "dsp/Resamplers.h"
#include "dsp/Tuning.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "tools/ChannelSimulator.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using test::randomFrames;
using test::toDouble;

ReceiveSettings receiver(ReceiverKind kind) {
  ReceiveSettings s;
  s.receiver = kind;
  return s;
}

// Noise at snrDb in 3000 Hz of the signal's power, added to all of it.
std::vector<double> withNoise(std::vector<double> x, double snrDb, uint64_t seed) {
  ChannelSettings c;
  c.snrDb = snrDb;
  c.seed = seed;
  ChannelSimulator channel(c, meanPower(x.data(), x.size()));
  channel.process(x.data(), x.data(), x.size());
  return x;
}

// The voice output of a test that only counts frames.
struct Discard : BlockWriter {
  bool writeOutputBlock(const int16_t*) override { return false; }
};

// The bits by which the received frame nearest to `sent` differs from it.
int fewestBitErrors(const std::vector<CodecFrame>& received, const CodecFrame& sent) {
  int best = kCodecBits;
  for (const CodecFrame& f : received) {
    int d = 0;
    for (int i = 0; i < kCodecBits; ++i) d += f[i] != sent[i];
    best = std::min(best, d);
  }
  return best;
}

// Fades of the whole signal: 300 ms down to -40 dB every 3 s, in noise
// (20 dB SNR outside the fades). Inside a fade the receivers hear noise
// alone: the standard receiver's pilot decisions are then a toss, and
// every wrong one slips its frames; the flywheel holds.
TEST(EnhancedReceiver, FadesSlipNoFrame) {
  const auto frames = randomFrames(1500, 21);  // 60 s
  std::vector<double> signal = toDouble(transmitFrames(frames, TransmitSettings{}));
  constexpr std::size_t kPeriod = 3 * 48000, kFade = 48000 * 3 / 10;
  for (std::size_t i = 0; i < signal.size(); ++i) {
    const std::size_t t = i % kPeriod;
    if (i > kPeriod && t < kFade) signal[i] *= 0.01;
  }
  signal = withNoise(std::move(signal), 20, 9);
  const ReceiveResult enhanced = receiveSamples(signal, receiver(ReceiverKind::Enhanced));
  const ReceiveResult standard = receiveSamples(signal, receiver(ReceiverKind::Standard));
  const ErrorCount e = countFrameErrors(frames, enhanced.frames, 10);
  const ErrorCount s = countFrameErrors(frames, standard.frames, 10);
  // The scenario is a test of framing: it slips the standard receiver.
  EXPECT_GE(s.slips, 5);
  EXPECT_EQ(e.slips, 0);
  // 19 fades of 7.5 frames each (8 or 9 frames touched): the frames between
  // them all come back whole.
  EXPECT_LE(e.frameErrors, 19 * 10);
}

// From the first frames on, a clean signal comes back whole through the
// enhanced receiver too, at any tuning and with a small offset pulled in.
TEST(EnhancedReceiver, CleanFramesComeBackWholeAndTheTrackerPullsIn) {
  for (const double offset : {0.0, 3.0, -3.0}) {
    for (const double centre : {800.0, 1500.0, 2200.0}) {
      SCOPED_TRACE(std::to_string(centre) + " + " + std::to_string(offset));
      const auto frames = randomFrames(200, 4);
      TransmitSettings tx;
      tx.frequencyHz = centre + offset;
      tx.callsign = "dl1abc";
      ReceiveSettings rx = receiver(ReceiverKind::Enhanced);
      rx.frequencyHz = centre;
      const ReceiveResult r = receiveSamples(toDouble(transmitFrames(frames, tx)), rx);
      // Until the offset is pulled in (some 3 s) frames may be damaged.
      const int from = offset == 0 ? 4 : 100;
      const ErrorCount c = countFrameErrors(frames, r.frames, from);
      EXPECT_EQ(c.frameErrors, 0);
      EXPECT_EQ(c.slips, 0);
      EXPECT_NEAR(r.centreFrequencyHz, centre + offset, 0.05);
      ASSERT_FALSE(r.callsigns.empty());
      EXPECT_EQ(r.callsigns.back(), "DL1ABC");
      EXPECT_GT(r.squelchOpenFrames, 150);
    }
  }
}

// The squelch judges the steps the receiver decided. The enhanced
// receiver's, measured against its averaged references, stay clean enough
// at 3 dB for the default squelch to open, where the standard receiver's
// plain steps keep it mostly closed; noise alone opens neither.
TEST(EnhancedReceiver, TheDefaultSquelchOpensAtThreeDecibelsAndNotOnNoise) {
  const auto frames = randomFrames(750, 8);  // 30 s
  const std::vector<double> signal = toDouble(transmitFrames(frames, TransmitSettings{}));
  const std::vector<double> weak = withNoise(signal, 3, 5);
  ChannelSettings c;
  c.snrDb = 3;
  c.seed = 6;
  std::vector<double> noise(signal.size(), 0.0);
  ChannelSimulator(c, meanPower(signal.data(), signal.size())).process(noise.data(), noise.data(), noise.size());
  struct Case {
    ReceiverKind kind;
    const std::vector<double>& input;
    double minOpen, maxOpen;  // share of the frames
  };
  const Case cases[] = {{ReceiverKind::Enhanced, weak, 0.9, 1.0},
                        {ReceiverKind::Standard, weak, 0.0, 0.5},
                        {ReceiverKind::Enhanced, noise, 0.0, 0.03},
                        {ReceiverKind::Standard, noise, 0.0, 0.03}};
  for (const Case& t : cases) {
    SCOPED_TRACE(std::string(t.kind == ReceiverKind::Enhanced ? "enhanced" : "standard") +
                 (&t.input == &noise ? ", noise" : ", 3 dB"));
    const ReceiveResult r = receiveSamples(t.input, receiver(t.kind));
    ASSERT_GT(r.frames.size(), 300u);
    const double open = double(r.squelchOpenFrames) / double(r.frames.size());
    EXPECT_GE(open, t.minOpen);
    EXPECT_LE(open, t.maxOpen);
  }
}

// Every frame a receiver takes from the signal, hard bits and soft values.
struct SoftFrames {
  std::vector<CodecFrame> hard;
  std::vector<std::array<float, kCodecBits>> soft;
};

SoftFrames receiveSoft(ReceiverKind kind, const std::vector<double>& signal) {
  SoftFrames got;
  ReceiveEvents events;
  events.softFrame = [&got](const CodecFrame& f, const float* llrs) {
    got.hard.push_back(f);
    got.soft.emplace_back();
    std::copy(llrs, llrs + kCodecBits, got.soft.back().begin());
  };
  ReceiveSession session(receiver(kind), nullptr, events);
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t at = 0; at + kBlockLength <= signal.size(); at += kBlockLength) {
    toBlock(signal.data() + at, kBlockLength, block.data());
    session.receiveBlock(block.data());
  }
  session.finish();
  return got;
}

// Soft values through the chain in noise: their signs are the hard bits,
// and the bits that are wrong carry much less certainty than the right
// ones. For both receivers, which share the soft decisions.
TEST(EnhancedReceiver, SoftValuesAgreeWithTheHardBitsAndAreSmallWhereTheyAreWrong) {
  const auto frames = randomFrames(750, 6);
  const std::vector<double> signal = withNoise(toDouble(transmitFrames(frames, TransmitSettings{})), 2, 17);
  for (const ReceiverKind kind : {ReceiverKind::Standard, ReceiverKind::Enhanced}) {
    SCOPED_TRACE(kind == ReceiverKind::Standard ? "standard" : "enhanced");
    const auto [hard, soft] = receiveSoft(kind, signal);
    ASSERT_GT(hard.size(), 700u);
    for (std::size_t j = 0; j < hard.size(); ++j) {
      for (int i = 0; i < kCodecBits; ++i) {
        const float l = soft[j][i];
        EXPECT_TRUE(l == 0.0f || (l > 0) == (hard[j][i] == 1)) << j << " " << i;
        EXPECT_LE(std::abs(l), 16.0f);
      }
    }
    // The frames in step with the sent ones (the lead is found on the hard bits).
    const ErrorCount c = countFrameErrors(frames, hard, 10);
    ASSERT_EQ(c.slips, 0);
    ASSERT_GT(c.bitErrors, 500);  // 2 dB: a few percent wrong
    double rightSum = 0, wrongSum = 0;
    long right = 0, wrong = 0;
    for (std::size_t j = 10; j < frames.size() && j + std::size_t(c.leadFrames) < hard.size(); ++j) {
      const std::size_t r = j + std::size_t(c.leadFrames);
      for (int i = 0; i < kCodecBits; ++i) {
        const double l = std::abs(soft[r][i]);
        if (hard[r][i] == frames[j][i]) {
          rightSum += l;
          ++right;
        } else {
          wrongSum += l;
          ++wrong;
        }
      }
    }
    ASSERT_GT(wrong, 0);
    EXPECT_LT(wrongSum / wrong, 0.4 * rightSum / right);
  }
}

// The choice takes over at the next half-block: frames keep coming, in
// order, once the new receiver has settled, and the record shows the
// receiver at work.
TEST(EnhancedReceiver, TheEngineChangesReceiversBetweenHalfBlocks) {
  const auto frames = randomFrames(300, 8);
  const std::vector<int16_t> signal = transmitFrames(frames, TransmitSettings{});
  SignalChain chain;
  ProcessingEngine& engine = chain.engine;
  chain.state.selectedCarrier = 0;
  std::vector<CodecFrame> received;
  std::vector<CodecFrame> soft;
  engine.setFrameListener([&](const uint8_t* bits) {
    received.emplace_back();
    std::copy(bits, bits + kCodecBits, received.back().begin());
  });
  engine.setSoftFrameListener([&](const uint8_t* bits, const float*) {
    soft.emplace_back();
    std::copy(bits, bits + kCodecBits, soft.back().begin());
  });
  Discard out;
  std::size_t at = 0;
  auto receive = [&](int blocks) {
    for (int b = 0; b < blocks && at + kBlockLength <= signal.size(); ++b, at += kBlockLength) {
      engine.receiveBlock(signal.data() + at, out);
    }
  };
  EXPECT_EQ(engine.receiver(), kDefaultReceiver);
  engine.setReceiver(ReceiverKind::Standard);
  receive(100);
  engine.setReceiver(ReceiverKind::Enhanced);
  EXPECT_EQ(engine.receiver(), ReceiverKind::Enhanced);
  const std::size_t switched = received.size();
  receive(100);
  EXPECT_EQ(chain.state.timingMarker, engine.enhancedReceiver().timingMarker());
  const Complex v = engine.enhancedReceiver().symbolValues()[0];
  bool traced = false;
  for (int i = 0; i < 32; ++i) {
    traced |= chain.state.constellationTraceRe.load(i) == 8 * v.re &&
              chain.state.constellationTraceIm.load(i) == 8 * v.im;
  }
  EXPECT_TRUE(traced);
  engine.setReceiver(ReceiverKind::Standard);
  receive(100);
  EXPECT_EQ(chain.state.timingMarker, engine.standardReceiver().timingMarker());
  EXPECT_EQ(soft, received);
  // A few frames around each change may be lost or damaged (the enhanced
  // receiver's look-ahead of two frames among them); all the rest come
  // back in order.
  const ErrorCount c = countFrameErrors(frames, received, 4);
  EXPECT_LE(c.frameErrors, 10);
  EXPECT_GT(received.size(), switched + 90);
}

// An over that starts after noise, at any instant: the receiver's first
// symbols are sampled before its timing has found the signal, and read the
// frame's halves the wrong way round. The second frame of the over (the
// first has no symbol before it to be measured against) and every one
// after it must come out right.
TEST(EnhancedReceiver, AnOverIsDecodedFromItsSecondFrame) {
  const auto frames = randomFrames(20, 41);
  const std::vector<double> over = toDouble(transmitFrames(frames, TransmitSettings{}));
  for (const std::size_t lead : {std::size_t(0), std::size_t(200), std::size_t(48000), std::size_t(48000 + 240), std::size_t(48000 + 500),
                                 std::size_t(48000 + 730), std::size_t(72000 + 123)}) {
    SCOPED_TRACE(lead);
    std::vector<double> x(lead, 0.0);
    x.insert(x.end(), over.begin(), over.end());
    x.resize(x.size() + 24000, 0.0);
    const std::vector<double> signal = withNoise(x, 10.0, lead);
    ReceiveSettings settings = receiver(ReceiverKind::Enhanced);
    const ReceiveResult r = receiveSamples(signal, settings);
    for (std::size_t j = 1; j < frames.size(); ++j) EXPECT_LE(fewestBitErrors(r.frames, frames[j]), 2) << "frame " << j;
  }
}

// A second over a second after the first, as when two stations take turns:
// its symbols start anywhere within a symbol of the first's, and it comes
// over other paths. The lock rides out the pause, but the new over's
// instant and channel are its own: it is decoded from its first frames,
// not after the timing has crept over to it, nor through the first over's
// paths.
TEST(EnhancedReceiver, AnOverAfterAShortPauseIsDecodedFromItsFirstFrames) {
  const auto first = randomFrames(250, 43);  // 10 s
  const auto second = randomFrames(50, 44);
  std::vector<double> a = toDouble(transmitFrames(first, TransmitSettings{}));
  const double power = meanPower(a.data(), a.size());
  ChannelSettings c;
  c.model = ChannelModel::Poor;
  c.seed = 3;
  ChannelSimulator paths(c, power);
  paths.process(a.data(), a.data(), a.size());
  const std::vector<double> b = toDouble(transmitFrames(second, TransmitSettings{}));
  for (const double snrDb : {20.0, 8.0}) {
    for (const std::size_t shift : {std::size_t(0), std::size_t(480), std::size_t(720), std::size_t(1440)}) {
      SCOPED_TRACE(testing::Message() << snrDb << " dB, shift " << shift);  // [samples at 48000/s]; a symbol is 960
      std::vector<double> x(24000, 0.0);
      x.insert(x.end(), a.begin(), a.end());
      x.resize(x.size() + 48000 + shift, 0.0);
      x.insert(x.end(), b.begin(), b.end());
      x.resize(x.size() + 24000, 0.0);
      ChannelSettings noise;
      noise.snrDb = snrDb;
      ChannelSimulator channel(noise, power);
      channel.process(x.data(), x.data(), x.size());
      const ReceiveResult r = receiveSamples(x, receiver(ReceiverKind::Enhanced));
      for (std::size_t j = 4; j < second.size(); ++j) EXPECT_LE(fewestBitErrors(r.frames, second[j]), 2) << "frame " << j;
    }
  }
}

// The reply after our own transmission: its symbols start anywhere within
// a symbol of the last over's heard before it. After transmitting, the
// receiver searches afresh, as from the start, so the reply is decoded
// from its second frame even where the energy rises too little out of the
// noise to tell a new over by (6 dB); before, up to a second of it was
// lost while the timing crept over.
TEST(EnhancedReceiver, AReplyAfterOurTransmissionIsDecodedFromItsSecondFrame) {
  const auto heard = randomFrames(250, 43);  // 10 s
  const auto reply = randomFrames(50, 44);
  const std::vector<double> a = toDouble(transmitFrames(heard, TransmitSettings{}));
  const std::vector<double> b = toDouble(transmitFrames(reply, TransmitSettings{}));
  for (const std::size_t shift : {std::size_t(0), std::size_t(480), std::size_t(1440)}) {
    SCOPED_TRACE(shift);  // [samples at 48000/s]; a symbol is 960
    std::vector<double> x(24000, 0.0);
    x.insert(x.end(), a.begin(), a.end());
    x.resize(x.size() + 24000, 0.0);
    const std::size_t keyed = x.size() / kBlockLength * kBlockLength;
    x.resize(keyed + 9600 + shift, 0.0);  // 200 ms after we unkey
    x.insert(x.end(), b.begin(), b.end());
    x.resize(x.size() + 24000, 0.0);
    x = withNoise(std::move(x), 6.0, 11);
    SignalChain chain;
    std::vector<CodecFrame> got;
    chain.engine.setFrameListener([&](const uint8_t* bits) {
      got.emplace_back();
      std::copy(bits, bits + kCodecBits, got.back().begin());
    });
    Discard out;
    auto receive = [&](std::size_t from, std::size_t to) {
      std::array<int16_t, kBlockLength> block{};
      for (std::size_t at = from; at + kBlockLength <= to; at += kBlockLength) {
        toBlock(x.data() + at, kBlockLength, block.data());
        chain.engine.receiveBlock(block.data(), out);
      }
    };
    receive(0, keyed);
    const std::vector<int16_t> mic(kBlockLength, 0);
    for (int k = 0; k < 25; ++k) chain.engine.transmitBlock(mic.data(), false, out);
    got.clear();
    receive(keyed, x.size());
    for (std::size_t j = 1; j < reply.size(); ++j) EXPECT_LE(fewestBitErrors(got, reply[j]), 2) << "frame " << j;
  }
}

// The front end's carrier sets of a 48000/s signal, on a fixed tuning.
std::vector<CarrierSet> carrierSets(const std::vector<double>& signal) {
  Tuning tuning;
  ModemTables tables;
  tables.modemInit(tuning);
  Demodulator demodulator(tables, tuning);
  Decimator48to12 decimator;
  std::vector<int16_t> block(4);
  std::vector<CarrierSet> sets;
  for (std::size_t i = 0; i + 4 <= signal.size(); i += 4) {
    for (int j = 0; j < 4; ++j) block[j] = toBlockSample(signal[i + j]);
    if (demodulator.resolveSample(decimator.decimate48to12(block.data()))) sets.push_back(demodulator.carrierValues());
  }
  return sets;
}

// After our own transmission (or on a signal found afresh) the receiver
// hears the next over exactly as a receiver that has heard nothing before:
// levels, noise, references, paths and timing learned of the last signal
// would otherwise mislead it there for seconds.
TEST(EnhancedReceiver, AfterOurTransmissionItHearsAsAFreshReceiver) {
  // What it heard before: another over, a quarter turn per symbol off
  // frequency on the poor channel, ending in noise.
  std::vector<double> before = toDouble(transmitFrames(randomFrames(150, 61), TransmitSettings{}));
  before.resize(before.size() + 48000, 0.0);
  ChannelSettings poor;
  poor.model = ChannelModel::Poor;
  poor.snrDb = 8.0;
  poor.offsetHz = 12.5;
  poor.seed = 5;
  ChannelSimulator channel(poor, meanPower(before.data(), before.size()));
  channel.process(before.data(), before.data(), before.size());
  // And the next over, after a second of noise.
  std::vector<double> next(48000, 0.0);
  const std::vector<double> over = toDouble(transmitFrames(randomFrames(100, 62), TransmitSettings{}));
  next.insert(next.end(), over.begin(), over.end());
  next = withNoise(std::move(next), 6.0, 13);

  struct Heard {
    Tuning tuning;
    CallsignChannel callsign;
    EnhancedReceiver receiver{tuning, callsign};
    std::vector<std::vector<float>> frames;  // each frame's LLRs, then its bits
    void hear(const std::vector<CarrierSet>& sets) {
      for (const CarrierSet& set : sets) {
        if (!receiver.process(set).frame) continue;
        std::vector<float> f(receiver.codecLlrs().begin(), receiver.codecLlrs().end());
        for (int i = 0; i < kCodecBits; ++i) f.push_back(receiver.codecBits()[i]);
        frames.push_back(std::move(f));
      }
    }
  };
  const std::vector<CarrierSet> nextSets = carrierSets(next);
  Heard fresh;
  fresh.hear(nextSets);
  Heard after;
  after.hear(carrierSets(before));
  after.receiver.transmitted();
  after.frames.clear();
  after.hear(nextSets);
  ASSERT_GE(fresh.frames.size(), 90u);
  ASSERT_EQ(after.frames.size(), fresh.frames.size());
  for (std::size_t j = 0; j < fresh.frames.size(); ++j) EXPECT_EQ(after.frames[j], fresh.frames[j]) << "frame " << j;
}

// An over off frequency after two seconds of noise: the receiver finds it
// a moment after it began, hears that moment again on its frequency, and
// plays the over from its first frames, in order, without the noise
// before it.
TEST(EnhancedReceiver, AnOverAfterNoiseIsPlayedFromItsFirstFrames) {
  struct Case {
    double offsetHz;
    double snrDb;
  };
  // A codec that notes the bits of every frame it is given to play, and
  // marks the block it decodes with the frame's number, from 1.
  struct PlayedCodec : VoiceCodecPort {
    std::vector<CodecFrame> played;
    void codecEncode(const int16_t*, uint8_t*) override {}
    void codecDecode(const uint8_t* bits, int16_t* out) override {
      CodecFrame f{};
      std::copy(bits, bits + kCodecBits, f.begin());
      played.push_back(f);
      std::fill(out, out + kBlockLength, static_cast<int16_t>(played.size()));
    }
  };
  // The marks of the blocks that reach the headset.
  struct Headset : BlockWriter {
    std::vector<int> marks;
    bool writeOutputBlock(const int16_t* block) override {
      marks.push_back(block[0]);
      return true;
    }
  };
  const auto frames = randomFrames(100, 57);  // 4 s
  const std::vector<double> over = toDouble(transmitFrames(frames, TransmitSettings{}));
  for (const Case& c : {Case{60.0, 6.0}, Case{-150.0, 4.0}}) {
    SCOPED_TRACE(testing::Message() << c.offsetHz << " Hz, " << c.snrDb << " dB");
    std::vector<double> x(2 * 48000, 0.0);
    x.insert(x.end(), over.begin(), over.end());
    x.resize(x.size() + 48000, 0.0);
    ChannelSettings settings;
    settings.snrDb = c.snrDb;
    settings.offsetHz = c.offsetHz;
    settings.seed = 11;
    ChannelSimulator channel(settings, meanPower(over.data(), over.size()));
    channel.process(x.data(), x.data(), x.size());

    SignalChain chain;
    PlayedCodec codec;
    chain.engine.setVoiceCodec(&codec);
    Headset out;
    std::array<int16_t, kBlockLength> block{};
    for (std::size_t at = 0; at + kBlockLength <= x.size(); at += kBlockLength) {
      for (int i = 0; i < kBlockLength; ++i) block[i] = toBlockSample(x[at + i]);
      chain.engine.receiveBlock(block.data(), out);
    }
    // Every frame decoded reaches the headset, in order, none dropped
    // while the start heard again plays late.
    block.fill(0);
    for (int b = 0; b < 100 && chain.engine.pendingBlocks() > 0; ++b) chain.engine.receiveBlock(block.data(), out);
    std::vector<int> decoded(codec.played.size());
    std::iota(decoded.begin(), decoded.end(), 1);
    EXPECT_EQ(out.marks, decoded);
    // Each played frame's place in the over (-1: none within 4 bits).
    std::vector<int> places;
    for (const CodecFrame& f : codec.played) {
      int place = -1;
      for (std::size_t j = 0; j < frames.size() && place < 0; ++j) {
        int d = 0;
        for (int i = 0; i < kCodecBits; ++i) d += f[i] != frames[j][i];
        if (d <= 4) place = static_cast<int>(j);
      }
      places.push_back(place);
    }
    ASSERT_FALSE(places.empty());
    // Played from within its first frames, and on without a gap.
    const auto first = std::find_if(places.begin(), places.end(), [](int p) { return p >= 0; });
    ASSERT_NE(first, places.end());
    EXPECT_LE(*first, 8);
    for (int j = *first; j < 90; ++j) EXPECT_GT(std::count(places.begin(), places.end(), j), 0) << "frame " << j;
    EXPECT_LE(std::count(places.begin(), places.end(), -1), 3) << "garbage played";
    std::vector<int> known;
    for (int p : places) if (p >= 0) known.push_back(p);
    EXPECT_TRUE(std::is_sorted(known.begin(), known.end())) << "played out of order";
  }
}

// On a fading channel the enhanced receiver's frame instants wander with
// the paths' delay, across the engine's block edges: two frames complete in
// one block and none in the next. Every frame decoded must still reach the
// headset once, in order, with no silent block inside the over.
TEST(EnhancedReceiver, FramesCrossingBlockEdgesAreAllPlayed) {
  const auto frames = randomFrames(750, 31);  // 30 s
  const std::vector<double> sent = toDouble(transmitFrames(frames, TransmitSettings{}));
  // The sender's sound card runs 0.2 % fast against the receiver's: over
  // the 30 s the frames move 1.5 frames against the blocks, so they cross
  // a block edge, where the channel's jitter takes them to and fro.
  constexpr double kClock = 1.002;
  std::vector<double> x(static_cast<std::size_t>(double(sent.size() - 1) / kClock));
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double t = double(i) * kClock;
    const auto j = static_cast<std::size_t>(t);
    const double mu = t - double(j);
    x[i] = (1 - mu) * sent[j] + mu * sent[std::min(j + 1, sent.size() - 1)];
  }
  ChannelSettings c;
  c.model = ChannelModel::Good;
  c.snrDb = 25.0;
  c.seed = 5;
  ChannelSimulator channel(c, meanPower(x.data(), x.size()));
  channel.process(x.data(), x.data(), x.size());
  std::vector<int16_t> signal(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) signal[i] = toBlockSample(x[i]);

  // A codec that plays the frame's bits themselves, so each played block
  // names the frame it came from.
  struct BitsCodec : VoiceCodecPort {
    void codecEncode(const int16_t*, uint8_t*) override {}
    void codecDecode(const uint8_t* bits, int16_t* out) override {
      std::fill(out, out + kBlockLength, int16_t{0});
      for (int i = 0; i < kCodecBits; ++i) out[i] = static_cast<int16_t>(1 + bits[i]);
    }
  } codec;
  struct Played : BlockWriter {
    std::vector<std::vector<int16_t>> blocks;
    bool writeOutputBlock(const int16_t* b) override {
      blocks.emplace_back(b, b + kCodecBits);
      return false;
    }
  } played;
  SignalChain chain;
  chain.engine.setReceiver(ReceiverKind::Enhanced);
  chain.engine.setVoiceCodec(&codec);
  chain.state.squelchThreshold = 15;  // open
  int decoded = 0;
  int edgeCrossings = 0;
  for (std::size_t at = 0; at + kBlockLength <= signal.size(); at += kBlockLength) {
    int framesThisBlock = 0;
    chain.engine.setFrameListener([&](const uint8_t*) { ++framesThisBlock; });
    const std::size_t before = played.blocks.size();
    chain.engine.receiveBlock(signal.data() + at, played);
    decoded += framesThisBlock;
    edgeCrossings += framesThisBlock == 2;
    EXPECT_LE(played.blocks.size() - before, 1u) << "one block of voice per block";
  }
  ASSERT_GT(edgeCrossings, 0) << "the frames should cross a block edge";
  // Each played block is a frame as sent, the next after the one before.
  std::vector<int> index;
  for (const auto& b : played.blocks) {
    int best = -1;
    for (std::size_t j = 0; j < frames.size() && best < 0; ++j) {
      int d = 0;
      for (int i = 0; i < kCodecBits; ++i) d += (b[i] - 1) != frames[j][i];
      if (d <= 8) best = static_cast<int>(j);
    }
    index.push_back(best);
  }
  int inOrder = 0;
  for (std::size_t k = 1; k < index.size(); ++k) inOrder += index[k] >= 0 && index[k] == index[k - 1] + 1;
  EXPECT_GE(inOrder, static_cast<int>(frames.size()) - 30);
  // Every frame plays but those the squelch takes for noise (a deep fade's
  // few, at most one in a hundred).
  EXPECT_GE(static_cast<int>(played.blocks.size()), decoded - VoicePlayout::kCapacity - decoded / 100);
}

// A fade in the middle of an over closes the squelch for its length. The
// enhanced receiver's voice plays on through it on every frame that still
// decodes as signal, and mutes those the fade left to noise alone; the
// standard receiver mutes exactly while its squelch is closed. Noise
// before and after the over plays nothing beyond the hold.
TEST(EnhancedReceiver, TheVoiceRidesThroughAFadeButNotIntoTheNoise) {
  const auto frames = randomFrames(100, 51);  // 4 s
  const std::vector<double> over = toDouble(transmitFrames(frames, TransmitSettings{}));
  constexpr std::size_t kLead = 2 * 48000;
  std::vector<double> x(kLead, 0.0);
  x.insert(x.end(), over.begin(), over.end());
  const std::size_t overEnd = x.size();
  x.resize(x.size() + 2 * 48000, 0.0);
  constexpr std::size_t kFadeAt = kLead + 2 * 48000, kFade = 48000 * 3 / 10;  // 300 ms
  for (std::size_t i = kFadeAt; i < kFadeAt + kFade; ++i) x[i] *= 0.01;
  const std::vector<double> signal = withNoise(x, 15.0, 12);

  struct MarkCodec : VoiceCodecPort {
    void codecEncode(const int16_t*, uint8_t*) override {}
    void codecDecode(const uint8_t*, int16_t* out) override { std::fill(out, out + kBlockLength, int16_t{1}); }
  } codec;
  struct Played : BlockWriter {
    bool last = false;
    bool writeOutputBlock(const int16_t*) override {
      last = true;
      return false;
    }
  };
  // The block of the signal at sample `at` through the chain: was voice played?
  std::array<int16_t, kBlockLength> block{};
  auto receive = [&](SignalChain& chain, std::size_t at) {
    toBlock(signal.data() + at, kBlockLength, block.data());
    Played p;
    chain.engine.receiveBlock(block.data(), p);
    return p.last;
  };
  // The squelch hears a change up to 8 blocks late (the modulator's tail,
  // the filters and the look-ahead).
  constexpr std::size_t kLate = 8;
  for (const ReceiverKind kind : {ReceiverKind::Enhanced, ReceiverKind::Standard}) {
    SCOPED_TRACE(kind == ReceiverKind::Enhanced ? "enhanced" : "standard");
    SignalChain chain;
    chain.engine.setReceiver(kind);
    chain.engine.setVoiceCodec(&codec);
    std::vector<bool> played, open;
    for (std::size_t at = 0; at + kBlockLength <= signal.size(); at += kBlockLength) {
      played.push_back(receive(chain, at));
      open.push_back(chain.state.squelchOpen != 0);
    }
    const auto blockOf = [](std::size_t sample) { return sample / kBlockLength; };
    int closedInFade = 0, mutedInFade = 0;
    for (std::size_t b = blockOf(kFadeAt); b < blockOf(kFadeAt + kFade) + kLate; ++b) {
      closedInFade += !open[b];
      mutedInFade += !played[b];
    }
    EXPECT_GE(closedInFade, 5) << "the fade should close the squelch";

    if (kind == ReceiverKind::Enhanced) {
      // Its start is heard again once found, and plays a few blocks late.
      for (std::size_t b = blockOf(kLead) + 14; b < blockOf(overEnd); ++b) {
        const bool inFade = b >= blockOf(kFadeAt) && b < blockOf(kFadeAt + kFade) + kLate;
        if (!inFade) {
          EXPECT_TRUE(played[b]) << b;
        }
      }
    } else {
      EXPECT_GE(mutedInFade, 5);
    }
    // The lead's noise may open the squelch for the first few symbols only,
    // too briefly to be held; after the over the hold ends within its time
    // and the receiver's delay.
    for (std::size_t b = 10; b < blockOf(kLead); ++b) EXPECT_FALSE(played[b]) << b;
    const std::size_t quiet = blockOf(overEnd) + kLate + SquelchHang::kHoldSymbols / 2 + 2;
    for (std::size_t b = quiet; b < played.size(); ++b) EXPECT_FALSE(played[b]) << b;
  }

  // Keying up in the middle of a heard over: after our own transmission the
  // receiver plays what its pipeline still held of that over while the
  // squelch stays open for it, and holds nothing after it.
  SignalChain chain;
  chain.engine.setReceiver(ReceiverKind::Enhanced);
  chain.engine.setVoiceCodec(&codec);
  std::size_t at = 0;
  for (; at < kLead + 48000; at += kBlockLength) receive(chain, at);
  ASSERT_TRUE(chain.state.squelchOpen != 0);
  Played sent;
  const std::vector<int16_t> mic(kBlockLength, 0);
  for (int b = 0; b < 10; ++b) chain.engine.transmitBlock(mic.data(), false, sent);
  int playedAfter = 0;
  int openAfter = 0;
  for (at = overEnd + 48000 / 2; at + kBlockLength <= signal.size(); at += kBlockLength) {
    playedAfter += receive(chain, at);
    openAfter += chain.state.squelchOpen != 0;
  }
  // The squelch judges the last 16 symbols: it stays open while enough of
  // them are the over's, for up to 12 symbols more; the voice plays only
  // while it is open, and not the noise frames at its end.
  EXPECT_LE(openAfter, static_cast<int>(kLate) + 6);
  EXPECT_LE(playedAfter, openAfter);
}

}  // namespace
}  // namespace torva

namespace torva {
namespace {

// Through the whole chain the soft values keep their promise: bits given
// a ratio L are wrong about 1 / (1 + e^|L|) of the time. On noise alone
// both receivers are held to it both ways; on fading channels (where the
// standard receiver slips, so only the enhanced one is counted) the noise
// estimate takes the fades' swings of amplitude for noise, and the ratios
// are held to one side only: never surer than they should be.
// Two fading paths 2 ms apart (the poor channel) and no noise: where they
// cancel, a carrier carries mostly its neighbour symbols' tails, which no
// reference of its own past foretells, and the errors that are left come
// from there. Fitted across all carriers, the two paths foretell those
// carriers too: the enhanced receiver then makes well under half the
// standard receiver's errors (with its references alone, about 0.8 of
// them).
TEST(EnhancedReceiver, TheSecondPathsTailsAreTakenOut) {
  const auto frames = randomFrames(1500, 31);  // 60 s
  std::vector<double> signal = toDouble(transmitFrames(frames, TransmitSettings{}));
  ChannelSettings c;
  c.model = ChannelModel::Poor;
  c.seed = 5;
  ChannelSimulator channel(c, meanPower(signal.data(), signal.size()));
  channel.process(signal.data(), signal.data(), signal.size());
  const ErrorCount e = countFrameErrors(frames, receiveSamples(signal, receiver(ReceiverKind::Enhanced)).frames, 10);
  const ErrorCount s = countFrameErrors(frames, receiveSamples(signal, receiver(ReceiverKind::Standard)).frames, 10);
  EXPECT_EQ(e.slips, 0);
  // The scenario is a test of the second path: it costs the standard
  // receiver bits all through.
  EXPECT_GT(double(s.bitErrors) / double(s.bits), 4e-3);
  EXPECT_LT(2 * e.bitErrors, s.bitErrors) << e.bitErrors << " against " << s.bitErrors << " of " << e.bits;
}

TEST(EnhancedReceiver, SoftValuesSayHowOftenABitIsWrong) {
  struct Case {
    ChannelModel model;
    double snrDb;
    bool both;  // both receivers, and both ways
  };
  const auto frames = randomFrames(3000, 12);
  const std::vector<double> sent = toDouble(transmitFrames(frames, TransmitSettings{}));
  for (const Case& t : {Case{ChannelModel::Awgn, 3, true}, Case{ChannelModel::Poor, 15, false},
                        Case{ChannelModel::Flutter, 20, false}}) {
    std::vector<double> signal = sent;
    ChannelSettings c;
    c.model = t.model;
    c.snrDb = t.snrDb;
    c.seed = 19;
    ChannelSimulator channel(c, meanPower(signal.data(), signal.size()));
    channel.process(signal.data(), signal.data(), signal.size());
    for (const ReceiverKind kind : {ReceiverKind::Standard, ReceiverKind::Enhanced}) {
      if (kind == ReceiverKind::Standard && !t.both) continue;
      SCOPED_TRACE(std::string(kind == ReceiverKind::Standard ? "standard " : "enhanced ") +
                   std::to_string(int(t.model)) + " at " + std::to_string(t.snrDb));
      const auto [hard, soft] = receiveSoft(kind, signal);
      const ErrorCount e = countFrameErrors(frames, hard, 10);
      ASSERT_EQ(e.slips, 0);  // the frames stay where the lead puts them
      constexpr int kBins = 4;  // |L| in 0..1, 1..2, 2..4, 4..8
      const double edges[kBins + 1] = {0, 1, 2, 4, 8};
      std::array<double, kBins> wrong{}, predicted{};
      for (std::size_t j = 10; j < frames.size() && j + std::size_t(e.leadFrames) < hard.size(); ++j) {
        const std::size_t r = j + std::size_t(e.leadFrames);
        for (int i = 0; i < kCodecBits; ++i) {
          const double l = std::abs(soft[r][i]);
          for (int b = 0; b < kBins; ++b) {
            if (l >= edges[b] && l < edges[b + 1]) {
              wrong[b] += hard[r][i] != frames[j][i];
              predicted[b] += 1 / (1 + std::exp(l));
            }
          }
        }
      }
      for (int b = 0; b < kBins; ++b) {
        // Too few errors, promised or found, to tell.
        if (std::max(wrong[b], predicted[b]) < 100) continue;
        // Max-log ratios, and for the enhanced receiver the chance that a
        // wrong step has turned the reference, are approximations: within a
        // factor of 1.6 of the error rate they promise.
        const double ratio = wrong[b] / predicted[b];
        if (t.both) {
          EXPECT_GT(ratio, 1 / 1.6) << "bin " << b << ": " << wrong[b] << " wrong, " << predicted[b] << " promised";
        }
        EXPECT_LT(ratio, 1.6) << "bin " << b << ": " << wrong[b] << " wrong, " << predicted[b] << " promised";
      }
    }
  }
}

}  // namespace
}  // namespace torva
