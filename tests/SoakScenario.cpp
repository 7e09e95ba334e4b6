#include "SoakScenario.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "audio/KeyingPort.h"
#include "audio/SimulatedPort.h"
#include "dsp/VoiceCodecPort.h"
#include "engine/Terminal.h"
#include "engine/TerminalState.h"

namespace torva::soak {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int kBlock = 1920;
constexpr int kBits = 54;
constexpr double kBlockSeconds = kBlock / 48000.0;
constexpr int kNumberBits = 24;  // frame number; the other 30 bits check it

// Devices: input 0 the radio, 1 the microphone; output 0 the radio, 1 the
// headset. Indices beyond the lists open the default device (-1).
constexpr int kRadio = 0;
constexpr int kVoice = 1;

uint32_t checkPattern(uint32_t n) {
  uint64_t x = 0x9e3779b97f4a7c15ull * (n + 1);
  x ^= x >> 31;
  x *= 0xbf58476d1ce4e5b9ull;
  x ^= x >> 29;
  return static_cast<uint32_t>(x) & ((1u << (kBits - kNumberBits)) - 1);
}

// The transmit cycle's codec: frame n carries n and its check pattern, so
// a received frame tells which one it is and whether it arrived intact.
class NumberedCodec : public VoiceCodecPort {
 public:
  void codecEncode(const int16_t*, uint8_t* bits) override {
    const uint32_t n = next_.fetch_add(1);
    const uint32_t check = checkPattern(n);
    for (int i = 0; i < kNumberBits; ++i) bits[i] = (n >> i) & 1;
    for (int i = kNumberBits; i < kBits; ++i) bits[i] = (check >> (i - kNumberBits)) & 1;
  }
  void codecDecode(const uint8_t*, int16_t* out) override { std::fill(out, out + kBlock, int16_t(0)); }
  uint32_t encoded() const { return next_.load(); }

  // The frame's number, or -1 when its check pattern does not match.
  static long numberOf(const uint8_t* bits) {
    uint32_t n = 0, check = 0;
    for (int i = 0; i < kNumberBits; ++i) n |= uint32_t(bits[i] & 1) << i;
    for (int i = kNumberBits; i < kBits; ++i) check |= uint32_t(bits[i] & 1) << (i - kNumberBits);
    return check == checkPattern(n) ? long(n) : -1;
  }

 private:
  std::atomic<uint32_t> next_{0};
};

// The keying lines as levels, instead of a serial device.
class LineLevels : public SerialLineControl {
 public:
  int openDevice(const std::string&) override { return 7; }
  int setLines(int, int bits) override {
    levels_ |= bits;
    return 0;
  }
  int clearLines(int, int bits) override {
    levels_ &= ~bits;
    return 0;
  }
  void closeDevice(int) override {}
  bool keyed() const { return (levels_ & (TIOCM_RTS | TIOCM_DTR)) != 0; }

 private:
  std::atomic<int> levels_{0};
};

long residentKb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// The radio channel: what the radio output plays is queued and played
// back into the radio input (the receive cycle takes it later: the loop is
// half duplex), with noise always, and a loud noise burst on request.
class Channel {
 public:
  Channel(unsigned seed, double noiseRms) : rng_(seed), noise_(0.0, noiseRms) {}

  void record(int device, int16_t* block, int length) {
    std::lock_guard<std::mutex> g(lock_);
    ++inputBlocks_;
    std::array<int16_t, kBlock> air{};
    if (device == kRadio) {
      ++radioInputBlocks_;
      if (!queued_.empty()) {
        air = queued_.front();
        queued_.pop_front();
      } else if (noiseBurstBlocks_ > 0) {
        --noiseBurstBlocks_;
        for (auto& s : air) s = static_cast<int16_t>(std::clamp(noise_(rng_) * 100.0, -32768.0, 32767.0));
      }
    }
    for (int i = 0; i < length; ++i) {
      block[i] = static_cast<int16_t>(std::clamp(air[i] + noise_(rng_), -32768.0, 32767.0));
    }
  }

  void play(int device, const int16_t* block, int length) {
    std::lock_guard<std::mutex> g(lock_);
    if (device != kRadio) return;
    std::array<int16_t, kBlock> air{};
    std::copy(block, block + std::min(length, kBlock), air.begin());
    queued_.push_back(air);
    ++radioOutputBlocks_;
    // A silent block once the over is on air is the layer's filler after
    // the output ran dry: the processing thread fell behind the clock.
    const bool silent = std::all_of(air.begin(), air.end(), [](int16_t v) { return v == 0; });
    if (!silent) onAir_ = true;
    if (silent && onAir_) ++underrunBlocks_;
  }

  // From the start of an over: underrun blocks since.
  void startOver() {
    std::lock_guard<std::mutex> g(lock_);
    onAir_ = false;
    underrunBlocks_ = 0;
  }
  int underrunBlocks() {
    std::lock_guard<std::mutex> g(lock_);
    return underrunBlocks_;
  }

  void noiseBurst(int blocks) {
    std::lock_guard<std::mutex> g(lock_);
    noiseBurstBlocks_ = blocks;
  }
  bool drained() {
    std::lock_guard<std::mutex> g(lock_);
    return queued_.empty() && noiseBurstBlocks_ == 0;
  }
  long inputBlocks() {
    std::lock_guard<std::mutex> g(lock_);
    return inputBlocks_;
  }
  long radioInputBlocks() {
    std::lock_guard<std::mutex> g(lock_);
    return radioInputBlocks_;
  }
  long radioOutputBlocks() {
    std::lock_guard<std::mutex> g(lock_);
    return radioOutputBlocks_;
  }

 private:
  std::mutex lock_;
  std::mt19937 rng_;
  std::normal_distribution<double> noise_;
  std::deque<std::array<int16_t, kBlock>> queued_;
  int noiseBurstBlocks_ = 0;
  bool onAir_ = false;
  int underrunBlocks_ = 0;
  long inputBlocks_ = 0, radioInputBlocks_ = 0, radioOutputBlocks_ = 0;
};

template <typename Array>
bool finiteArray(const Array& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values.load(i))) return false;
  }
  return true;
}

// What the GUI reads must always be a number.
bool allFinite(const TerminalState& s) {
  return std::isfinite(s.centreFrequency.load()) && std::isfinite(s.phaseErrorPower.load()) &&
         std::isfinite(s.timingMarker.load()) && finiteArray(s.analysisWindow) && finiteArray(s.spectrumBins) &&
         finiteArray(s.constellationTraceRe) && finiteArray(s.constellationTraceIm) &&
         finiteArray(s.carrierPhaseErrors);
}

// The simulated port as the layer sees it, counting the input blocks that
// were recorded while the layer had no buffer queued: the ring ran full
// because the processing thread fell behind the clock, and the block was
// lost. (The simulated port records those into a scratch buffer.)
class LossCountingPort : public WavePort {
 public:
  explicit LossCountingPort(SimulatedPort& port) : port_(port) {}

  std::vector<std::string> deviceNames(WaveDirection direction) override { return port_.deviceNames(direction); }
  std::unique_ptr<WaveStream> open(WaveDirection direction, int device, int blockLength,
                                   std::function<void()> wake) override {
    auto inner = port_.open(direction, device, blockLength, std::move(wake));
    if (!inner || direction == WaveDirection::Output) return inner;
    return std::make_unique<Stream>(*this, std::move(inner));
  }

  // From the source callback: whether this recording goes into a buffer
  // the layer queued.
  void recorded(const int16_t* target) {
    std::lock_guard<std::mutex> g(lock_);
    const auto found = std::find(queued_.begin(), queued_.end(), target);
    if (found != queued_.end()) {
      queued_.erase(found);
    } else {
      ++lost_;
    }
  }
  long lostInputBlocks() {
    std::lock_guard<std::mutex> g(lock_);
    return lost_;
  }

 private:
  class Stream : public WaveStream {
   public:
    Stream(LossCountingPort& owner, std::unique_ptr<WaveStream> inner) : owner_(owner), inner_(std::move(inner)) {}
    ~Stream() override {
      inner_.reset();
      std::lock_guard<std::mutex> g(owner_.lock_);
      owner_.queued_.clear();
    }
    // The port's own locks are never held while calling into the stream:
    // its clock thread calls recorded() with the stream's lock held.
    void queue(WaveBuffer* buffer) override {
      {
        std::lock_guard<std::mutex> g(owner_.lock_);
        owner_.queued_.push_back(buffer->data);
      }
      inner_->queue(buffer);
    }
    void start() override { inner_->start(); }
    void reset() override {
      inner_->reset();
      std::lock_guard<std::mutex> g(owner_.lock_);
      owner_.queued_.clear();
    }
    bool failed() const override { return inner_->failed(); }

   private:
    LossCountingPort& owner_;
    std::unique_ptr<WaveStream> inner_;
  };

  SimulatedPort& port_;
  std::mutex lock_;
  std::vector<const int16_t*> queued_;
  long lost_ = 0;
};

struct Over {
  bool analog = false;
  bool burst = false;
  bool detect = false;
  uint32_t firstFrame = 0, endFrame = 0;  // numbers encoded: [first, end)
  int burstsDetected = 0;
  std::string callsign;
  // The processing thread fell behind the simulated clock (a loaded
  // machine): blocks were dropped by the ring or filled by the pool, and
  // frames with them.
  bool lagged = false;
};

const char* const kCallsigns[] = {"DL1ABC", "g4xyz", "OH2BH", "VK3AB/P", "JA1ZZZ", "W1AW", "ea8tl", "N0CALL"};
const int32_t kDisplayModes[] = {kDisplayScope,         kDisplaySpectrum,  kDisplayAcquisition,
                                 kDisplayConstellation, kDisplayPhaseError, kDisplayWaterfall,
                                 kDisplayScrollingWaterfall};

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

SoakReport runSoak(const SoakSettings& settings) {
  SoakReport report;
  const auto wallStart = Clock::now();
  std::mt19937 rng(settings.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  auto chance = [&](double p) { return unit(rng) < p; };
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };

  Channel channel(settings.seed * 7919u + 1u, settings.noiseRms);
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, settings.speed);
  LossCountingPort ports(port);
  port.setSource([&](int device, int16_t* block, int length) {
    if (device == kRadio) ports.recorded(block);  // a lost microphone block is silence, not lost frames
    channel.record(device, block, length);
  });
  port.setSink([&](int device, const int16_t* block, int length) { channel.play(device, block, length); });

  std::mutex messageLock;
  int openFailureMessages = 0;
  LineLevels lines;
  NumberedCodec codec;
  std::atomic<int> detections{0};
  std::mutex receivedLock;
  std::vector<long> received;  // numbers of intact frames, in arrival order
  received.reserve(static_cast<std::size_t>(settings.audioSeconds * 25 + 100));

  // The terminal as the desktop program runs it, on the simulated port.
  TerminalParts parts;
  parts.port = &ports;
  parts.serialLines = &lines;
  parts.serialDevices = {"/dev/ttySOAK0"};
  parts.loopDirectory = "/nonexistent";
  parts.deviceMessages = [&](const char* text) {
    std::lock_guard<std::mutex> g(messageLock);
    if (std::string(text).find("Open() failed") != std::string::npos) ++openFailureMessages;
  };
  parts.banner = [&](const std::string&) { ++detections; };
  parts.voiceCodec = &codec;
  auto owned = std::make_unique<Terminal>(std::move(parts));
  Terminal& terminal = *owned;
  TerminalState& state = terminal.state();
  std::string callsign = "NOCALL";
  StoredChoices stored;
  stored.rxInputDevice = kRadio;
  stored.txOutputDevice = kRadio;
  stored.voiceInputDevice = kVoice;
  stored.voiceOutputDevice = kVoice;
  stored.callsign = callsign;
  stored.keyingPort = '1';
  terminal.startUp(stored);
  terminal.setFrameListener([&](const uint8_t* bits) {
    const long n = NumberedCodec::numberOf(bits);
    if (n < 0) return;  // noise between overs, or a damaged frame
    std::lock_guard<std::mutex> g(receivedLock);
    received.push_back(n);
  });
  terminal.startProcessing();

  const auto tickPeriod = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(0.150 / settings.speed));
  // What the text line showed of the callsign: the last confirmed line (it
  // is cleared once the over has ended).
  std::string heard;
  auto tick = [&] {
    const Terminal::TickResult result = terminal.tick();
    if (result.text && result.textKind == Terminal::TickResult::Kind::Callsign && !result.text->empty()) {
      heard = *result.text;
    }
    terminal.renderer().paintGraph(state, terminal.displays());
    ++report.ticks;
    if (!report.nonNumberSeen && !allFinite(state)) {
      report.nonNumberSeen = true;
      report.problems.push_back("a value that is not a number reached the shared record");
    }
  };
  // Waits as the GUI does, repainting on its timer; false on a timeout.
  auto pump = [&](auto done, double audioSecondsLimit) {
    const auto limit = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
                                          audioSecondsLimit / settings.speed + 5.0));
    while (!done()) {
      if (Clock::now() > limit) return false;
      tick();
      std::this_thread::sleep_for(tickPeriod);
    }
    return true;
  };
  auto audioSeconds = [&] { return static_cast<double>(channel.inputBlocks()) * kBlockSeconds; };
  auto problem = [&](const std::string& text) {
    if (report.problems.size() < 50) report.problems.push_back(text);
  };

  std::vector<Over> overs;
  bool warmedUp = false;
  bool voiceOutputFails = false;
  int32_t alc = 0, split = 0;
  while (audioSeconds() < settings.audioSeconds) {
    if (settings.progress) settings.progress(audioSeconds());
    Over over;
    over.analog = chance(0.1);
    over.burst = !over.analog && chance(0.3);
    over.detect = chance(0.7);

    // The operator's changes, made while receiving.
    const int32_t displayMode = kDisplayModes[pick(7)];
    if (displayMode != state.displayMode) ++report.displayModeChanges;
    state.displayMode = displayMode;
    auto toggle = [&](SharedValue<int32_t>& option, int32_t value) {
      if (option != value) ++report.optionToggles;
      option = value;
    };
    if (chance(0.5)) alc = 1 - alc;
    split = state.centreFrequency == 1500.0 && chance(0.3) ? 1 : 0;
    toggle(state.analogMode, over.analog ? 1 : 0);
    toggle(state.alcEnabled, alc);
    toggle(state.splitMode, split);
    toggle(state.sendIdBurst, over.burst ? 1 : 0);
    toggle(state.detectIdBurst, over.detect ? 1 : 0);
    toggle(state.squelchThreshold, pick(16));
    toggle(state.selectedCarrier, std::array<int32_t, 3>{0, 7, 14}[pick(3)]);
    if (overs.empty() || chance(0.4)) {
      callsign = kCallsigns[pick(8)];
      terminal.setCallsign(callsign);
      ++report.callsignChanges;
    }
    over.callsign = upper(callsign);
    if (chance(0.3)) {
      // The Sound Card dialog: the voice devices, sometimes ones beyond the
      // lists (the default device); the radio devices stay.
      state.voiceInputDevice = chance(0.5) ? kVoice : 5;
      state.voiceOutputDevice = chance(0.5) ? kVoice : 7;
      terminal.devices().selectInputDevice(state.rxInputDevice, true, DeviceRole::RxInput);
      terminal.devices().selectOutputDevice(state.voiceOutputDevice, false, DeviceRole::VoiceOutput);
      ++report.reselections;
    }
    // The Set Comport dialog: the port reopened, or none.
    if (chance(0.1)) {
      const char choice = chance(0.7) ? '1' : '0';
      state.keyingPortChoice = choice;
      terminal.keying().openKeyingPort(choice);
      ++report.keyingPortChanges;
    }
    // Now and then the headset cannot be opened for a whole over.
    const bool fails = chance(0.1);
    if (fails) state.voiceOutputDevice = kVoice;
    if (fails != voiceOutputFails) port.setOpenFails(WaveDirection::Output, kVoice, fails);
    voiceOutputFails = fails;
    if (fails) ++report.failedOpens;

    // Transmit one over.
    const double overSeconds = settings.shortestOverSeconds +
                               unit(rng) * (settings.longestOverSeconds - settings.shortestOverSeconds);
    const long overBlocks = std::lround(overSeconds / kBlockSeconds);
    over.firstFrame = codec.encoded();
    const long sentBefore = channel.radioOutputBlocks();
    const long heardBefore = channel.radioInputBlocks();
    channel.startOver();
    // TX pressed, as the operator does; pressed again to end the over, after
    // which the terminal's own countdown ends the transmission.
    if (terminal.pressTx() != Terminal::TxPress::Started) problem("TX did not start a transmission");
    // A digital over lasts so many frames, whatever the burst and the
    // output pool's silence ahead of them take; an analog one so many blocks.
    auto overDone = [&] {
      return over.analog ? channel.radioOutputBlocks() >= sentBefore + overBlocks
                         : long(codec.encoded()) >= long(over.firstFrame) + overBlocks;
    };
    if (!pump(overDone, overSeconds + 10)) {
      problem("over " + std::to_string(overs.size()) + ": the transmit cycle stalled");
    }
    if (terminal.pressTx() != Terminal::TxPress::Ending) problem("TX did not end the transmission");
    if (!pump([&] { return state.txActive == 0 && state.rxActive == 1; }, 5)) {
      problem("over " + std::to_string(overs.size()) + ": the countdown did not end the transmission");
    }
    // Back in the receive cycle once the radio input records again.
    if (!pump([&] { return channel.radioInputBlocks() > heardBefore; }, 5)) {
      problem("over " + std::to_string(overs.size()) + ": the receive cycle did not come back");
    }
    over.endFrame = codec.encoded();
    if (over.burst) ++report.burstsSent;
    if (channel.underrunBlocks() > 0) over.lagged = true;
    const long lostAtStart = ports.lostInputBlocks();

    // Receive it back, then a second of noise to flush the receiver.
    const int detectionsBefore = detections;
    heard.clear();
    if (!pump([&] { return channel.drained(); }, overSeconds + 10)) {
      problem("over " + std::to_string(overs.size()) + ": the receive cycle stalled");
    }
    // The callsign the text line showed during a long digital over must be
    // the one sent; taken before the noise that follows can make up lines of
    // its own. With the squelch at 0 it never opens and shows nothing.
    const std::string line = heard;
    const long drained = channel.radioInputBlocks();
    pump([&] { return channel.radioInputBlocks() >= drained + 25; }, 5);
    over.burstsDetected = detections - detectionsBefore;
    if (ports.lostInputBlocks() > lostAtStart) over.lagged = true;
    const long overFrames = static_cast<long>(over.endFrame - over.firstFrame);
    if (!over.analog && !over.lagged && overFrames >= 125 && state.squelchThreshold > 0) {
      ++report.callsignChecks;
      if (over.callsign != line) {
        ++report.callsignMismatches;
        problem("over " + std::to_string(overs.size()) + ": callsign heard \"" + line +
                "\", sent \"" + over.callsign + "\"");
      }
    }

    // Between overs: a burst of loud noise, clicks into the display, a
    // retune; each taken while receiving.
    if (chance(0.2)) {
      channel.noiseBurst(5 + pick(20));
      pump([&] { return channel.drained(); }, 5);
    }
    // The receive step applies a retune only in digital mode.
    if (!over.analog && chance(0.2)) {
      if (chance(0.5)) {
        terminal.requestAcquisition();
      } else {
        terminal.tuneToColumn(pick(400));
      }
      ++report.clicks;
      pump([&] { return state.retunePending == 0; }, 5);
    }
    const double centre = std::array<double, 3>{1200.0, 1500.0, 1800.0}[pick(3)];
    if (!over.analog &&
        (centre != state.centreFrequency || state.centreFrequency != std::floor(state.centreFrequency))) {
      state.centreFrequency = centre;
      state.retunePending = 1;
      ++report.retunes;
      if (!pump([&] { return state.retunePending == 0; }, 5)) problem("a retune was never applied");
    }
    overs.push_back(over);

    const long rss = residentKb();
    report.peakRssKb = std::max(report.peakRssKb, rss);
    if (!warmedUp && audioSeconds() >= 0.1 * settings.audioSeconds) {
      warmedUp = true;
      report.rssAfterWarmUpKb = rss;
    }
    if (warmedUp) report.peakRssAfterWarmUpKb = std::max(report.peakRssAfterWarmUpKb, rss);
  }

  report.overs = static_cast<int>(overs.size());
  report.stoppedInTime = terminal.stop();
  report.keyedAtEnd = lines.keyed();
  report.audioSeconds = audioSeconds();
  report.rssEndKb = residentKb();
  report.peakRssKb = std::max(report.peakRssKb, report.rssEndKb);
  report.wallSeconds = std::chrono::duration<double>(Clock::now() - wallStart).count();
  if (openFailureMessages == 0 && report.failedOpens > 0) problem("no open failure was reported");

  // Match the frames received with the overs that sent them.
  std::lock_guard<std::mutex> g(receivedLock);
  for (std::size_t i = 1; i < received.size(); ++i) {
    if (received[i] <= received[i - 1]) ++report.framesOutOfOrder;
  }
  std::size_t at = 0;
  for (std::size_t k = 0; k < overs.size(); ++k) {
    const Over& o = overs[k];
    ++(o.analog ? report.analogOvers : report.digitalOvers);
    if (!o.lagged) {
      if (o.burst && o.detect) ++report.burstsExpected;
      report.burstsDetected += o.burstsDetected;
    }
    if (o.analog) continue;
    if (o.lagged) ++report.laggedOvers;
    report.framesEncoded += o.endFrame - o.firstFrame;
    while (at < received.size() && received[at] < long(o.firstFrame)) ++at;
    std::vector<long> mine;
    while (at < received.size() && received[at] < long(o.endFrame)) mine.push_back(received[at++]);
    if (mine.empty()) {
      problem("over " + std::to_string(k) + ": none of its " + std::to_string(o.endFrame - o.firstFrame) +
              " frames came back");
      continue;
    }
    report.framesReceived += static_cast<long>(mine.size());
    const int lead = static_cast<int>(mine.front() - long(o.firstFrame));
    report.lockInLosses += std::min<long>(lead, kLockInFrames);
    const int tail = static_cast<int>(long(o.endFrame) - 1 - mine.back());
    if (!o.lagged) {
      report.worstLead = std::max(report.worstLead, lead);
      report.worstTail = std::max(report.worstTail, tail);
    }
    // Inside the lock-in window a few frames may go while the receiver
    // settles; after it, every frame up to the last one heard must be there.
    const long settled = long(o.firstFrame) + kLockInFrames;
    for (std::size_t i = 1; i < mine.size(); ++i) {
      for (long n = mine[i - 1] + 1; n < mine[i]; ++n) {
        if (n < settled) {
          ++report.lockInLosses;
        } else if (o.lagged) {
          ++report.lagLosses;
        } else {
          ++report.gapFrames;
          problem("over " + std::to_string(k) + ": frame " + std::to_string(n) + " (" +
                  std::to_string(n - long(o.firstFrame)) + " into the over) missing");
        }
      }
    }
  }
  return report;
}

std::string describe(const SoakReport& r) {
  std::ostringstream s;
  s.setf(std::ios::fixed);
  s.precision(1);
  s << "audio " << r.audioSeconds << " s in " << r.wallSeconds << " s wall ("
    << (r.wallSeconds > 0 ? r.audioSeconds / r.wallSeconds : 0.0) << "x real time)\n"
    << "overs " << r.overs << ": " << r.digitalOvers << " digital, " << r.analogOvers << " analog\n"
    << "frames encoded " << r.framesEncoded << ", received back intact " << r.framesReceived
    << ", lost while locking in " << r.lockInLosses << ", missing after lock-in " << r.gapFrames << ", out of order " << r.framesOutOfOrder
    << ", worst lead-in " << r.worstLead << ", worst tail " << r.worstTail << "\n"
    << "overs where the processing thread fell behind the clock " << r.laggedOvers << ", frames lost there "
    << r.lagLosses << " (not counted above)\n"
    << "bursts sent " << r.burstsSent << ", expected to be heard " << r.burstsExpected << ", detected "
    << r.burstsDetected << "\n"
    << "callsign checks " << r.callsignChecks << ", mismatches " << r.callsignMismatches << "\n"
    << "callsign changes " << r.callsignChanges << ", reselections " << r.reselections << ", failed opens "
    << r.failedOpens << ", retunes " << r.retunes << ", clicks " << r.clicks << ", option toggles "
    << r.optionToggles << ", keying port changes " << r.keyingPortChanges << ", display modes "
    << r.displayModeChanges << ", ticks " << r.ticks << "\n"
    << "resident memory [kB]: after warm-up " << r.rssAfterWarmUpKb << ", peak after warm-up "
    << r.peakRssAfterWarmUpKb << ", at end " << r.rssEndKb << ", peak " << r.peakRssKb << "\n"
    << "stopped in time " << (r.stoppedInTime ? "yes" : "no") << ", keyed at end "
    << (r.keyedAtEnd ? "YES" : "no") << "\n";
  for (const auto& p : r.problems) s << "problem: " << p << "\n";
  return s.str();
}

}  // namespace torva::soak
