// Identification-burst detection in the running terminal: its processing
// thread on a private PulseAudio server hears, through the radio sink's
// monitor, what a receiver hears between overs (noise with level steps and
// gaps of digital silence, static crashes, our own modem signal starting
// and stopping), while the operator transmits now and then (the rig mutes
// its receive audio meanwhile) and turns RXID off and on. None of it may be
// reported as a burst; a real burst played after it is reported once, at
// its frequency.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <mutex>
#include <numbers>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"
#include "PulseServer.h"
#include "TestFrames.h"
#include "TestTerminal.h"
#include "audio/LoopLibrary.h"
#include "audio/PulsePort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/TerminalState.h"
#include "tools/ModemSession.h"
#include "tools/SsbBandFilter.h"
#include "vorn/VornLibrary.h"

namespace torva {
namespace {

using namespace std::chrono_literals;

constexpr int kBlock = kBlockLength;
constexpr double kRate = kDeviceRate;
constexpr double kBurstHz = 1234.5;

// Noise as after an SSB filter (about 300..3000 Hz), unit power.
class BandNoise {
 public:
  explicit BandNoise(uint64_t seed) : rng_(seed) {}
  double next() { return band_.step(gauss()); }
  double gauss() { return normal_(rng_); }
  std::mt19937_64& rng() { return rng_; }

 private:
  std::mt19937_64 rng_;
  std::normal_distribution<double> normal_{0.0, 1.0};
  SsbBandFilter band_;
};

// What the radio sink plays, one piece after another.
struct Piece {
  enum Kind { Noise, Silence, Crashes, Modem, Burst } kind;
  double seconds;
  double sigma = 0.0;  // [sample units] of the noise under it
  double gain = 1.0;   // of the modem signal or the burst
};

// The between-overs audio, then a burst over noise. Levels step by 30 dB
// both ways and from silence; gaps last 0.1 to 6 s.
const std::vector<Piece> kScenario = {
    {Piece::Noise, 6.0, 800},     {Piece::Noise, 3.0, 25},      {Piece::Noise, 3.0, 800},
    {Piece::Silence, 0.15},       {Piece::Noise, 3.0, 2500},    {Piece::Silence, 2.0},
    {Piece::Noise, 3.0, 80},      {Piece::Noise, 2.0, 2500},    {Piece::Silence, 6.0},
    {Piece::Noise, 2.0, 400},     {Piece::Crashes, 8.0, 300},   {Piece::Modem, 6.0, 300, 0.3},
    {Piece::Noise, 2.0, 300},     {Piece::Modem, 4.0, 100, 1.0}, {Piece::Silence, 1.0},
    {Piece::Modem, 5.0, 600, 0.1}, {Piece::Noise, 3.0, 600},    {Piece::Silence, 0.4},
    {Piece::Noise, 4.0, 30},      {Piece::Noise, 4.0, 1000},    {Piece::Burst, 0.0, 600, 0.15},
    {Piece::Noise, 4.0, 600},
};

// The operator's actions, by the audio handed to the sink [s].
struct Action {
  double at;
  enum { Tx, RxId } what;
};
const std::vector<Action> kActions = {
    {8.0, Action::Tx},  {12.0, Action::Tx}, {21.0, Action::RxId}, {24.0, Action::RxId}, {30.0, Action::Tx},
    {34.0, Action::Tx}, {41.0, Action::Tx}, {44.0, Action::Tx},   {48.0, Action::RxId}, {49.0, Action::RxId},
};

// Renders the scenario block by block.
class Scenario {
 public:
  Scenario() : noise_(7) {
    modem_ = transmitFrames(test::randomFrames(150, 3), TransmitSettings{});
    VornLibrary vorn;
    vorn.initVorn();
    vorn.vornEncode(kBurstHz);
    std::array<int16_t, kBlock> block{};
    while (vorn.vornGet(block)) burst_.insert(burst_.end(), block.begin(), block.end());
    burst_.insert(burst_.end(), block.begin(), block.end());
    for (const Piece& p : kScenario) {
      const double seconds = p.kind == Piece::Burst ? static_cast<double>(burst_.size()) / kRate : p.seconds;
      starts_.push_back(total_);
      total_ += static_cast<long>(seconds * kRate);
    }
  }
  long samples() const { return total_; }
  // [samples] where the burst starts and ends.
  long burstStart() const { return starts_[burstPiece()]; }
  long burstEnd() const { return burstStart() + static_cast<long>(burst_.size()); }

  void render(long from, int16_t* block) {
    for (int i = 0; i < kBlock; ++i) block[i] = sample(from + i);
  }

 private:
  std::size_t burstPiece() const {
    for (std::size_t i = 0; i < kScenario.size(); ++i) {
      if (kScenario[i].kind == Piece::Burst) return i;
    }
    return 0;
  }
  int16_t sample(long at) {
    if (at >= total_) return 0;
    while (piece_ + 1 < starts_.size() && at >= starts_[piece_ + 1]) ++piece_;
    const Piece& p = kScenario[piece_];
    const long t = at - starts_[piece_];
    double v = p.kind == Piece::Silence ? 0.0 : p.sigma * noise_.next();
    if (p.kind == Piece::Modem) v += p.gain * modem_[static_cast<std::size_t>(t) % modem_.size()];
    if (p.kind == Piece::Burst) v += p.gain * burst_[static_cast<std::size_t>(t)];
    if (p.kind == Piece::Crashes) v += crash(t);
    return static_cast<int16_t>(std::clamp(std::nearbyint(v), -32768.0, 32767.0));
  }
  // Decaying impulses a few times a second, peaks up to near full scale.
  double crash(long t) {
    if (t >= nextCrash_) {
      crashStart_ = nextCrash_;
      nextCrash_ += 2000 + static_cast<long>(noise_.rng()() % 30000);
      crashPeak_ = 3000.0 + static_cast<double>(noise_.rng()() % 27000);
      crashDecay_ = 1.0 / (10.0 + static_cast<double>(noise_.rng()() % 900));
    }
    if (t < crashStart_) return 0.0;
    const double envelope = crashPeak_ * std::exp(-crashDecay_ * static_cast<double>(t - crashStart_));
    return envelope * std::clamp(noise_.gauss(), -1.0, 1.0);
  }

  BandNoise noise_;
  std::vector<int16_t> modem_;
  std::vector<int16_t> burst_;
  std::vector<long> starts_;  // [samples] of each piece
  long total_ = 0;
  std::size_t piece_ = 0;
  long nextCrash_ = 0, crashStart_ = -1;
  double crashPeak_ = 0.0, crashDecay_ = 0.0;
};

// Plays the scenario into the radio sink on a thread of its own, in real
// time (the sink paces it), with digital silence while `muted` holds and
// for a moment after: a rig's receive audio while it transmits.
class RadioPlayer {
 public:
  RadioPlayer(Scenario& scenario, std::function<bool()> muted)
      : scenario_(scenario), muted_(std::move(muted)), devices_(port_, loop_, [](const char*) {}) {
    devices_.enumerateSoundDevices(48000, "/nonexistent");
    sink_ = devices_.deviceIndex(WaveDirection::Output, "radio-link");
  }
  ~RadioPlayer() {
    done_ = true;
    devices_.abortWaits();
    if (thread_.joinable()) thread_.join();
    devices_.releaseSoundDevices();
  }
  bool found() const { return sink_ >= 0; }
  void start() {
    devices_.startOutput(kBlock);
    devices_.selectOutputDevice(sink_, true);
    thread_ = std::thread([this] { play(); });
  }
  // [samples] of the scenario handed to the sink so far.
  long played() const { return played_; }
  bool finished() const { return played_ >= scenario_.samples(); }

 private:
  void play() {
    std::array<int16_t, kBlock> block{};
    constexpr long kUnmuteDelay = 12000;  // [samples] the rig's receive audio comes back after its transmitter
    long mutedUntil = -1;
    for (long at = 0; at < scenario_.samples() && !done_; at += kBlock) {
      scenario_.render(at, block.data());
      if (muted_()) mutedUntil = at + kUnmuteDelay;
      if (at < mutedUntil) block.fill(0);
      devices_.writeOutputBlock(block.data());
      played_ = at + kBlock;
    }
  }

  Scenario& scenario_;
  std::function<bool()> muted_;
  PulsePort port_;
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
  int sink_ = -1;
  std::atomic<bool> done_{false};
  std::atomic<long> played_{0};
  std::thread thread_;
};

TEST(LiveBursts, NothingBetweenOversThenOneReportOfARealBurst) {
  if (!test::PulseServer::available()) GTEST_SKIP() << test::PulseServer::unavailableReason();
  test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();

  Scenario scenario;
  std::mutex lock;
  std::vector<std::pair<std::string, long>> reports;  // banner text, audio handed to the sink by then
  const RadioPlayer* player = nullptr;
  PulsePort port;
  test::RecordingLines lines;
  test::TestTerminal terminal(port, lines, {.banner = [&](const std::string& text) {
                                std::lock_guard g(lock);
                                reports.emplace_back(text, player != nullptr ? player->played() : -1);
                              }});
  terminal.startUp();
  ASSERT_TRUE(terminal.select("Monitor of radio-link", "Monitor of headset-phones", "headset-phones",
                              "headset-phones"));
  TerminalState& state = terminal->state();
  state.detectIdBurst = 1;
  // The receive cycle's progress: one spectrum per 160 ms of audio taken.
  auto analysed = [&state] { return static_cast<long>(state.spectrumCount); };

  RadioPlayer radio(scenario, [&state] { return state.txActive == 1; });
  ASSERT_TRUE(radio.found());
  player = &radio;
  terminal->startProcessing();
  // The terminal listens before the scenario starts: it reads the monitor
  // beside the server's own two readers.
  ASSERT_TRUE(test::waitFor(
      [&] {
        const auto readers = server.pactl({"list", "short", "source-outputs"});
        return analysed() > 10 && readers && std::count(readers->begin(), readers->end(), '\n') >= 3;
      },
      20s));
  radio.start();

  // The operator, on the GUI's 150 ms timer.
  std::size_t nextAction = 0;
  const auto limit = std::chrono::steady_clock::now() + 4min;
  while (!radio.finished() && std::chrono::steady_clock::now() < limit) {
    terminal->tick();
    const double at = static_cast<double>(radio.played()) / kRate;
    if (nextAction < kActions.size() && at >= kActions[nextAction].at) {
      if (kActions[nextAction].what == Action::Tx) {
        terminal->pressTx();
      } else {
        terminal->toggleRxId();
      }
      ++nextAction;
    }
    std::this_thread::sleep_for(150ms);
  }
  ASSERT_TRUE(radio.finished()) << "the scenario was not played in time";
  EXPECT_EQ(nextAction, kActions.size());
  EXPECT_EQ(state.detectIdBurst, 1);
  // What the sink still holds reaches the terminal: two more seconds of audio.
  const long analysedAtEnd = analysed();
  EXPECT_TRUE(test::waitFor([&] { return analysed() >= analysedAtEnd + 13; }, 30s));
  EXPECT_TRUE(terminal->stop());

  std::lock_guard g(lock);
  std::string all;
  for (const auto& [text, at] : reports) all += text + " at " + std::to_string(static_cast<double>(at) / kRate) + " s; ";
  ASSERT_EQ(reports.size(), 1u) << all << "burst played from " << scenario.burstStart() / kRate << " s";
  double hz = 0.0;
  ASSERT_EQ(std::sscanf(reports[0].first.c_str(), "VORN %lf", &hz), 1) << reports[0].first;
  EXPECT_NEAR(hz, kBurstHz, 1.0);
  EXPECT_GE(reports[0].second, scenario.burstEnd()) << "reported before the burst was played";
}

}  // namespace
}  // namespace torva
