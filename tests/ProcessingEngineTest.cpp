// The receive and transmit block steps end to end: frames through the
// modulator and back through the receiver, with no channel but a tuning
// offset, and the block-level rules of the receive cycle.

#include "engine/ProcessingEngine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "TestFrames.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

using test::randomFrames;
using test::toDouble;

// Index of the first received frame that equals sent frame `from`, or -1.
long findFrame(const std::vector<CodecFrame>& received, const CodecFrame& f) {
  for (std::size_t i = 0; i < received.size(); ++i) {
    if (received[i] == f) return static_cast<long>(i);
  }
  return -1;
}

struct LoopbackCase {
  double txHz, rxHz;
  bool split, alc;
};

class Loopback : public ::testing::TestWithParam<LoopbackCase> {};

TEST_P(Loopback, EveryFrameComesBackAfterTheFirstFew) {
  const LoopbackCase c = GetParam();
  const auto frames = randomFrames(150, 42);
  TransmitSettings tx;
  tx.frequencyHz = c.txHz;
  tx.split = c.split;
  tx.alc = c.alc;
  tx.callsign = "dl1abc/p";
  ReceiveSettings rx;
  rx.frequencyHz = c.rxHz;
  const ReceiveResult r = receiveSamples(toDouble(transmitFrames(frames, tx)), rx);

  // The receiver's first frames are decided while its symbol timing and the
  // differential phase reference settle; from frame 4 on all must match,
  // in order and without gaps, to the very last frame.
  constexpr int kSettling = 4;
  const long first = findFrame(r.frames, frames[kSettling]);
  ASSERT_GE(first, 0);
  ASSERT_GE(static_cast<long>(r.frames.size()), first + 150 - kSettling);
  for (int j = kSettling; j < 150; ++j) {
    EXPECT_EQ(r.frames[first + j - kSettling], frames[j]) << "frame " << j;
  }
  ASSERT_FALSE(r.callsigns.empty());
  EXPECT_EQ(r.callsigns.back(), "DL1ABC/P");
  EXPECT_GT(r.squelchOpenFrames, 130);
  EXPECT_LT(r.phaseErrorPower, 0.02 * 10);
}

INSTANTIATE_TEST_SUITE_P(CentreFrequencies, Loopback,
                         ::testing::Values(LoopbackCase{800, 800, false, false},
                                           LoopbackCase{1500, 1500, false, false},
                                           LoopbackCase{2200, 2200, false, false},
                                           LoopbackCase{800, 800, false, true},
                                           LoopbackCase{2200, 2200, false, true},
                                           // Split: on air at 1500 whatever the tuning.
                                           LoopbackCase{900, 1500, true, false},
                                           LoopbackCase{2100, 1500, true, true}));

// The tracker's law, through the original receiver's steps (the enhanced
// receiver's, sampled nearer the symbols' peaks, pull in a little faster).
TEST(FrequencyTracking, PullsInSmallOffsetsGeometrically) {
  for (double offset : {4.0, -4.0}) {
    const auto frames = randomFrames(250, 7);
    TransmitSettings tx;
    tx.frequencyHz = 1500 + offset;
    ReceiveSettings rx;
    rx.receiver = ReceiverKind::Standard;
    const ReceiveResult r = receiveSamples(toDouble(transmitFrames(frames, tx)), rx);
    // Two symbols per 40 ms block: between blocks 20 and 60 (80 symbols)
    // the remaining offset must shrink by 0.988 per symbol, within 0.001.
    const double d20 = 1500 + offset - r.centrePerBlock[20];
    const double d60 = 1500 + offset - r.centrePerBlock[60];
    EXPECT_NEAR(std::pow(d60 / d20, 1.0 / 80), 0.988, 0.001) << offset;
    EXPECT_NEAR(r.centreFrequencyHz, 1500 + offset, 0.01);
    // Once pulled in, decoding is error-free.
    const long first = findFrame(r.frames, frames[150]);
    ASSERT_GE(first, 0) << offset;
    for (int j = 150; j < 250; ++j) EXPECT_EQ(r.frames[first + j - 150], frames[j]);
  }
}

TEST(FrequencyTracking, TwelveHertzIsNotPulledInWithoutTheSearch) {
  // 12 Hz turns each carrier 0.96 quarter turn per symbol, folded to -0.04:
  // the tracker alone settles where the turn is a whole quarter (12.5 Hz
  // off); the enhanced receiver's search finds the signal itself.
  const auto frames = randomFrames(250, 8);
  TransmitSettings tx;
  tx.frequencyHz = 1512;
  const std::vector<double> signal = toDouble(transmitFrames(frames, tx));
  ReceiveSettings standard;
  standard.receiver = ReceiverKind::Standard;
  const ReceiveResult r = receiveSamples(signal, standard);
  EXPECT_NEAR(r.centreFrequencyHz, 1499.5, 0.1);
  EXPECT_LT(findFrame(r.frames, frames[200]), 0);

  ReceiveSettings enhanced;
  enhanced.receiver = ReceiverKind::Enhanced;
  const ReceiveResult e = receiveSamples(signal, enhanced);
  EXPECT_NEAR(e.centreFrequencyHz, 1512.0, 0.3);
  EXPECT_GE(findFrame(e.frames, frames[200]), 0);
}

TEST(Squelch, Decision) {
  struct Case {
    int threshold;
    double power;
    bool open;
  };
  for (const Case& c : {Case{15, 0.01, false}, Case{0, 0.01, false}, Case{7, 7.0, false},
                        Case{7, 6.99, true}, Case{7, 0.02, true}, Case{0, 0.5, false},
                        Case{15, std::nan(""), false}, Case{7, 0.0, false}}) {
    EXPECT_EQ(ProcessingEngine::squelchDecision(c.threshold, c.power), c.open)
        << c.threshold << " " << c.power;
  }
}

TEST(Squelch, NoiseKeepsItClosedAndSilenceCompletesNoFrame) {
  std::mt19937 rng(3);
  std::normal_distribution<double> noise(0.0, 3000.0);
  std::vector<double> samples(48000 * 10);
  for (auto& v : samples) v = noise(rng);
  for (const ReceiverKind kind : {ReceiverKind::Standard, ReceiverKind::Enhanced}) {
    SCOPED_TRACE(kind == ReceiverKind::Standard ? "standard" : "enhanced");
    ReceiveSettings settings;
    settings.receiver = kind;
    ReceiveResult r = receiveSamples(samples, settings);
    // The leaky sum starts at 0 and passes through the open range on its way
    // up to about 12.5: the squelch may open for the first few symbols only.
    for (std::size_t b = 10; b < r.squelchPerBlock.size(); ++b) EXPECT_EQ(r.squelchPerBlock[b], 0) << b;
    EXPECT_NEAR(r.phaseErrorPower, 12.5, 4.0);  // one symbol's leaky sum, noisy

    r = receiveSamples(std::vector<double>(48000 * 5, 0.0), settings);
    EXPECT_TRUE(r.frames.empty());
  }
}

struct CountingWriter : BlockWriter {
  bool writeOutputBlock(const int16_t*) override {
    ++blocks;
    return false;
  }
  int blocks = 0;
};

TEST(ReceiveBlock, SpectrumEveryFourthBlockAndRetuneAtTheNextDigitalHalfBlock) {
  SignalChain chain;
  TerminalState& state = chain.state;
  ProcessingEngine& engine = chain.engine;
  std::array<int16_t, 1920> block{};
  // A steady 1600 Hz tone, whole cycles to a block: repeated blocks carry
  // no lines that the receiver's search could take for a signal.
  for (int i = 0; i < 1920; ++i) block[i] = static_cast<int16_t>(8000 * std::sin(i * 2 * std::numbers::pi * 64 / 1920));
  CountingWriter out;
  for (int n = 1; n <= 12; ++n) {
    engine.receiveBlock(block.data(), out);
    EXPECT_EQ(state.spectrumCount, n / 4) << n;
    EXPECT_EQ(engine.windowFill(), (n % 4) * 240);
  }
  EXPECT_GT(state.peakLevel, 7000);

  // A retune asked for during analog receive waits for digital receive.
  state.analogMode = 1;
  state.centreFrequency = 1000.0;
  state.retunePending = 1;
  engine.receiveBlock(block.data(), out);
  EXPECT_EQ(out.blocks, 1);  // analog: the input goes to the voice output
  EXPECT_EQ(state.retunePending, 1);
  // 1e-3 rad is 2 Hz: room for the tracker's own small corrections.
  EXPECT_NEAR(engine.tuning().rxIncrement(), 1500.0 / 12000 * 6.28318531, 1e-3);
  state.analogMode = 0;
  engine.receiveBlock(block.data(), out);
  EXPECT_EQ(state.retunePending, 0);
  EXPECT_NEAR(engine.tuning().rxIncrement(), 1000.0 / 12000 * 6.28318531, 1e-3);
}

// The blocks return their results and the engine alone writes the record:
// after each half-block it holds what the receiver and the tracker computed,
// and a centre frequency the GUI wrote is taken up, not overwritten.
TEST(ReceiveBlock, TheRecordHoldsWhatTheBlocksComputed) {
  SignalChain chain;
  TerminalState& state = chain.state;
  ProcessingEngine& engine = chain.engine;
  // The enhanced receiver's share of the record: EnhancedReceiverTest.
  engine.setReceiver(ReceiverKind::Standard);
  state.selectedCarrier = 14;
  const std::vector<int16_t> signal = transmitFrames(randomFrames(60, 3), TransmitSettings{});
  CountingWriter out;
  std::size_t at = 0;
  auto receive = [&](int blocks) {
    for (int b = 0; b < blocks && at + 1920 <= signal.size(); ++b, at += 1920) {
      engine.receiveBlock(signal.data() + at, out);
    }
  };
  receive(40);
  const Tuning& tuning = engine.tuning();
  EXPECT_EQ(state.centreFrequency, tuning.centreFrequency());
  EXPECT_EQ(state.phaseErrorPower, tuning.phaseErrorPower());
  EXPECT_GT(state.phaseErrorPower, 0.0);
  for (int k = 0; k < 15; ++k) EXPECT_EQ(state.carrierPhaseErrors.load(k), tuning.carrierPhaseErrors()[k]) << k;
  EXPECT_EQ(state.timingMarker, engine.standardReceiver().timingMarker());
  // The trace's newest entry is 8 x the selected carrier's last symbol value.
  const Complex v = engine.standardReceiver().symbolValues()[14];
  bool found = false;
  for (int i = 0; i < 32; ++i) {
    found |= state.constellationTraceRe.load(i) == 8 * v.re && state.constellationTraceIm.load(i) == 8 * v.im;
  }
  EXPECT_TRUE(found);

  // A click moves the centre (no retune asked for): the tracker goes on
  // from there, and the engine does not write its old value back.
  state.centreFrequency = 1520.0;
  receive(1);
  EXPECT_NEAR(tuning.centreFrequency(), 1520.0, 0.5);
  EXPECT_EQ(state.centreFrequency, tuning.centreFrequency());
}

// Split is read from the record as it stands, as the tracker retunes: set
// without a retune asked for, it still moves the transmitter at the next
// symbols of receive.
TEST(ReceiveBlock, TheTrackerFollowsTheSplitChoiceAsItStands) {
  SignalChain chain;
  TerminalState& state = chain.state;
  ProcessingEngine& engine = chain.engine;
  // Its first symbols within the first block (the enhanced receiver's come
  // after its look-ahead).
  engine.setReceiver(ReceiverKind::Standard);
  engine.retune(1800.0);
  const std::vector<int16_t> signal = transmitFrames(randomFrames(20, 4), TransmitSettings{});
  CountingWriter out;
  const double at1800 = 1800.0 / 12000 * 6.28318531;
  EXPECT_NEAR(engine.tuning().txIncrement(), at1800, 1e-12);
  state.splitMode = 1;
  engine.receiveBlock(signal.data(), out);
  EXPECT_EQ(engine.tuning().txIncrement(), Tuning::kSplitTxIncrement);
  state.splitMode = 0;
  engine.receiveBlock(signal.data() + 1920, out);
  EXPECT_NEAR(engine.tuning().txIncrement(), engine.tuning().rxIncrement(), 1e-15);
  EXPECT_NEAR(engine.tuning().txIncrement(), at1800, 1e-3);
}

TEST(TransmitBlock, ScopeSamplesAndOverrunSilence) {
  SignalChain chain;
  TerminalState& state = chain.state;
  ProcessingEngine& engine = chain.engine;
  CountingWriter out;
  std::array<int16_t, 1920> rxBlock{};
  rxBlock.fill(1000);
  engine.receiveBlock(rxBlock.data(), out);  // windowFill 240
  std::array<int16_t, 1920> mic{};
  for (int i = 0; i < 1920; ++i) mic[i] = static_cast<int16_t>(i);
  engine.transmitBlock(mic.data(), false, out);
  for (int k = 0; k < 480; ++k) EXPECT_EQ(state.analysisWindow.load(k), 4 * k);
  EXPECT_EQ(state.peakLevel, 4 * 479);
  EXPECT_EQ(engine.windowFill(), 240);  // resumes where receive left it
  EXPECT_EQ(out.blocks, 1);
  engine.transmitBlock(mic.data(), true, out);  // an overrun: silence instead
  for (int k = 0; k < 480; ++k) EXPECT_EQ(state.analysisWindow.load(k), 0.0);
}

}  // namespace
}  // namespace torva
