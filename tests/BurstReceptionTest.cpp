// The identification burst through the terminal's own paths: sent by the
// transmit set-up ahead of the frames, received through the real receive
// path (48 kHz -> decimate48to12 -> analysis window -> vorn_check), and
// the terminal retuning to the sender.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/SignalChain.h"
#include "engine/EnhancedBurstPort.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/VornInstancePort.h"
#include "tools/ModemSession.h"
#include "vorn/VornLibrary.h"

namespace torva {
namespace {

constexpr int kBlock = kBlockLength;

struct Capture : BlockWriter {
  bool writeOutputBlock(const int16_t* block) override {
    samples.insert(samples.end(), block, block + kBlock);
    return false;
  }
  std::vector<int16_t> samples;
};

ChainOptions detecting(std::function<void(const std::string&)> banner, bool enhanced) {
  ChainOptions o;
  o.burstLibrary = true;
  o.enhancedDetector = enhanced;
  o.banner = std::move(banner);
  return o;
}

struct Receiver {
  explicit Receiver(bool enhanced = false)
      : chain(detecting([this](const std::string& text) {
          banners.push_back(text);
          // What the detection set, before the tracker moves it again.
          centreAtBanner = state.centreFrequency;
          rxIncrementAtBanner = engine.tuning().rxIncrement();
        }, enhanced)),
        state(chain.state),
        engine(chain.engine),
        library(&chain.burstLibrary()) {
    state.detectIdBurst = 1;
  }
  void receive(const std::vector<int16_t>& samples) {
    Capture discard;
    for (std::size_t start = 0; start + kBlock <= samples.size(); start += kBlock) {
      engine.receiveBlock(samples.data() + start, discard);
    }
  }
  SignalChain chain;
  TerminalState& state;
  ProcessingEngine& engine;
  VornLibrary* library;
  std::vector<std::string> banners;
  double centreAtBanner = 0.0;
  double rxIncrementAtBanner = 0.0;
};

// The transmit set-up's burst at centre frequency f, with silence around it.
std::vector<int16_t> burstAt(double f, std::size_t leadSamples) {
  ChainOptions options;
  options.frequencyHz = f;
  options.burstLibrary = true;
  auto chain = std::make_unique<SignalChain>(options);
  Capture out;
  out.samples.assign(leadSamples, 0);
  chain->engine.sendIdBurst(out);
  out.samples.resize(out.samples.size() + 48000, 0);
  return out.samples;
}

TEST(BurstReception, TheTransmitSetUpSendsAllThirtyFiveBlocks) {
  const auto s = burstAt(1500.0, 0);
  // 35 blocks: the final one carries the last 1560 samples of tone 14.
  ASSERT_EQ(s.size(), 35u * kBlock + 48000);
  int nonZeroInLast = 0;
  for (int i = 34 * kBlock; i < 34 * kBlock + 1560; ++i) nonZeroInLast += s[i] != 0;
  EXPECT_GT(nonZeroInLast, 1500);
  for (int i = 34 * kBlock + 1560; i < 35 * kBlock; ++i) EXPECT_EQ(s[i], 0);
}

TEST(BurstReception, DetectedOnceAcrossTheBandAndTheTerminalRetunes) {
  std::mt19937 rng(4);
  double sumError = 0.0;
  int n = 0;
  for (double f = 600.0; f <= 2200.0; f += 53.3) {
    Receiver rx;
    rx.receive(burstAt(f, 10000 + rng() % 20000));
    ASSERT_EQ(rx.banners.size(), 1u) << f;
    const double got = rx.library->getrsfreq();
    // The report is (bin + 0.5) x 5.3833 Hz for the DFT bin (5.386 Hz apart)
    // that holds tone value 0: a tone between two bins may be reported from
    // either, so the error lies within -0.5 .. +1.5 bins; the nominal
    // 5.3833 Hz against the analysis' 5.386 Hz puts up to 1 Hz more below
    // at the top of the band.
    EXPECT_GE(got - f, -0.5 * 5.3833 - 1.0) << f;
    EXPECT_LE(got - f, 1.5 * 5.3833 + 0.1) << f;
    sumError += std::abs(got - f);
    ++n;
    EXPECT_EQ(rx.centreAtBanner, got);
    EXPECT_DOUBLE_EQ(rx.rxIncrementAtBanner, got / 12000 * 6.28318531);
    char expected[64];
    std::snprintf(expected, sizeof expected, "VORN %.1f  TORVA", got);
    EXPECT_EQ(rx.banners[0], expected);
  }
  EXPECT_LT(sumError / n, 5.3833) << "on average within one bin";
}

TEST(BurstReception, NoDetectionWhileSwitchedOff) {
  Receiver rx;
  rx.state.detectIdBurst = 0;
  rx.receive(burstAt(1500.0, 5000));
  EXPECT_TRUE(rx.banners.empty());
  EXPECT_NEAR(rx.state.centreFrequency, 1500.0, 1.0);  // only the tracker's small moves
}

TEST(BurstReception, NoFalseDetectionOnTheVoiceSignalOrNoise) {
  // Short forms of the hour-long runs in the benchmarks: a minute each.
  std::mt19937 rng(6);
  std::vector<CodecFrame> frames(1500);
  for (auto& f : frames) {
    for (auto& b : f) b = rng() & 1;
  }
  Receiver voice;
  voice.receive(transmitFrames(frames, TransmitSettings{}));
  EXPECT_TRUE(voice.banners.empty());

  Receiver noise;
  std::normal_distribution<double> n(0.0, 5000.0);
  std::vector<int16_t> samples(48000 * 60);
  for (auto& s : samples) s = static_cast<int16_t>(std::clamp(n(rng), -32768.0, 32767.0));
  noise.receive(samples);
  EXPECT_TRUE(noise.banners.empty());
}


TEST(BurstReception, TheEnhancedDetectorRetunesWithinOneHertzAndLeavesTheLibraryAlone) {
  std::mt19937 rng(9);
  for (double f = 640.0; f <= 2200.0; f += 97.1) {
    Receiver rx(true);
    rx.receive(burstAt(f, 10000 + rng() % 20000));
    ASSERT_EQ(rx.banners.size(), 1u) << f;
    EXPECT_NEAR(rx.centreAtBanner, f, 1.0) << f;
    EXPECT_DOUBLE_EQ(rx.rxIncrementAtBanner, rx.centreAtBanner / 12000 * 6.28318531);
    char expected[64];
    std::snprintf(expected, sizeof expected, "VORN %.1f  TORVA", rx.centreAtBanner);
    EXPECT_EQ(rx.banners[0], expected);
    // The library's detector is not fed meanwhile.
    EXPECT_EQ(rx.library->detectFill(), 0) << f;
  }
  Receiver off(true);
  off.state.detectIdBurst = 0;
  off.receive(burstAt(1500.0, 5000));
  EXPECT_TRUE(off.banners.empty());
}

TEST(BurstReception, WhatTheEnhancedDetectorHeldBeforeABreakIsNotReportedAfterIt) {
  // A burst whose score has passed the threshold is held until it falls
  // back. If the terminal stops listening meanwhile (a transmission, RXID
  // off), what it held is stale once it listens again: no report then, not
  // even minutes later; a burst heard after the break is reported.
  const struct {
    std::string name;
    std::function<void(Receiver&)> pause;  // none: no break
  } cases[] = {
      {"no break", nullptr},
      {"RXID off and on",
       [](Receiver& rx) {
         rx.state.detectIdBurst = 0;
         rx.receive(std::vector<int16_t>(25 * kBlock, 0));
         rx.state.detectIdBurst = 1;
       }},
      {"a transmission",
       [](Receiver& rx) {
         Capture air;
         const std::vector<int16_t> microphone(kBlock, 0);
         for (int i = 0; i < 25; ++i) rx.engine.transmitBlock(microphone.data(), false, air);
       }},
  };
  for (const auto& c : cases) {
    Receiver rx(true);
    const auto first = burstAt(1100.0, 20000);
    std::size_t at = 0;
    for (; at + kBlock <= first.size(); at += kBlock) {
      rx.receive(std::vector<int16_t>(first.begin() + at, first.begin() + at + kBlock));
      if (rx.chain.burstDetector().detector().lastBlockEvenScore() > 0.0) break;
    }
    ASSERT_LT(at, first.size()) << c.name << ": the burst was never held";
    ASSERT_TRUE(rx.banners.empty()) << c.name;
    if (c.pause) c.pause(rx);
    rx.receive(std::vector<int16_t>(first.begin() + at + kBlock, first.end()));
    EXPECT_EQ(rx.banners.size(), c.pause ? 0u : 1u) << c.name;
    rx.banners.clear();
    rx.receive(burstAt(1700.0, 1000));
    ASSERT_EQ(rx.banners.size(), 1u) << c.name;
    EXPECT_NEAR(rx.centreAtBanner, 1700.0, 1.0) << c.name;
  }
}

}  // namespace
}  // namespace torva
