// Faults injected into the running terminal with its real parts: the sound
// server killed under the processing thread, the keying adapter pulled out
// while keyed, loop libraries that must not be used, and torva-modem
// writing onto a full disk.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "DeviceTestSupport.h"
#include "PulseServer.h"
#include "TestTerminal.h"
#include "audio/KeyingPort.h"
#include "audio/LoopLibrary.h"
#include "audio/PulsePort.h"
#include "audio/SimulatedPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/TerminalState.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::RecordingLines;
using test::waitFor;

constexpr int kBlock = 1920;
constexpr const char* kInputLost = "Sound Interface, rx input device lost.";

// The layer's status texts, in order.
class Messages {
 public:
  std::function<void(const char*)> sink() {
    return [this](const char* text) {
      std::lock_guard<std::mutex> g(lock_);
      texts_.emplace_back(text);
    };
  }
  int count(const std::string& text) {
    std::lock_guard<std::mutex> g(lock_);
    return static_cast<int>(std::count(texts_.begin(), texts_.end(), text));
  }
  std::string all() {
    std::lock_guard<std::mutex> g(lock_);
    std::string joined;
    for (const auto& t : texts_) joined += "[" + t + "]";
    return joined;
  }

 private:
  std::mutex lock_;
  std::vector<std::string> texts_;
};

// ---------------------------------------------------------------------------
// The sound server dies under the running terminal.

// Plays a steady tone of a settable amplitude into one sink through a
// device layer of its own, on a thread, as another program would.
class TonePlayer {
 public:
  // signal, when given, is played in a loop in place of the tone.
  TonePlayer(WavePort& port, const std::string& sink, std::vector<int16_t> signal = {})
      : devices_(port, loop_, [](const char*) {}), signal_(std::move(signal)) {
    devices_.enumerateSoundDevices(48000, "/nonexistent");
    device_ = devices_.deviceIndex(WaveDirection::Output, sink);
    devices_.startOutput(kBlock);
    reselect();
    thread_ = std::thread([this] {
      std::array<int16_t, kBlock> block{};
      long n = 0;
      while (!done_) {
        const double a = amplitude_;
        for (auto& s : block) {
          s = signal_.empty() ? static_cast<int16_t>(a * std::sin(2 * M_PI * 1000.0 * double(n) / 48000.0))
                              : signal_[static_cast<std::size_t>(n) % signal_.size()];
          ++n;
        }
        devices_.writeOutputBlock(block.data());
      }
    });
  }
  ~TonePlayer() {
    done_ = true;
    devices_.abortWaits();
    thread_.join();
    devices_.releaseSoundDevices();
  }
  bool found() const { return device_ >= 0; }
  void setAmplitude(double a) { amplitude_ = a; }
  void reselect() { devices_.selectOutputDevice(device_, true); }

 private:
  LoopLibrary loop_;
  SoundDeviceLayer devices_;
  int device_ = -1;
  const std::vector<int16_t> signal_;
  std::atomic<double> amplitude_{0.0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

class FaultPulseServer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!test::PulseServer::available()) GTEST_SKIP() << test::PulseServer::unavailableReason();
    server_ = std::make_unique<test::PulseServer>();
    if (!server_->running()) GTEST_SKIP() << "no sound server could be started: " << server_->error();
  }
  std::unique_ptr<test::PulseServer> server_;
};

// The terminal on the private server, with a recording keying seam on one
// fake serial device: the radio is the radio-link sink and its monitor, the
// headset the headset-phones sink.
struct PulseTerminal {
  PulseTerminal() : terminal(port, lines, {.deviceMessages = messages.sink()}), state(terminal->state()) {
    terminal.startUp();
    complete = terminal.select("Monitor of radio-link", "Monitor of headset-phones", "radio-link", "headset-phones");
  }

  PulsePort port;
  Messages messages;
  RecordingLines lines;
  test::TestTerminal terminal;
  TerminalState& state;
  bool complete = false;
};

TEST_F(FaultPulseServer, KilledUnderTheReceivingThreadNothingStaleIsProcessedAndTheInputComesBackByItself) {
  PulseTerminal t;
  ASSERT_TRUE(t.complete);

  // The radio plays a weak tone before the fault and a strong one after the
  // restart, so the peak level tells fresh audio from a stale block.
  constexpr double kBefore = 2000, kAfter = 20000;
  auto radio = std::make_unique<TonePlayer>(t.port, "radio-link");
  ASSERT_TRUE(radio->found());
  radio->setAmplitude(kBefore);
  // Counts the frames of the modem signal played after the second restart.
  std::vector<CodecFrame> frames(200);
  std::mt19937 rng(5);
  for (auto& f : frames) {
    for (auto& bit : f) bit = static_cast<uint8_t>(rng() & 1);
  }
  const std::set<CodecFrame> sent(frames.begin(), frames.end());
  std::atomic<int> decoded{0};
  t.terminal->setFrameListener([&](const uint8_t* bits) {
    CodecFrame f;
    std::copy(bits, bits + f.size(), f.begin());
    if (sent.count(f) != 0) ++decoded;
  });
  t.terminal->startProcessing();
  ASSERT_TRUE(waitFor([&] { return t.state.peakLevel > kBefore / 2; }, 10s)) << "no audio before the fault";

  server_->crash();
  ASSERT_TRUE(waitFor([&] { return t.messages.count(kInputLost) > 0; }, 10s)) << t.messages.all();
  // With the device gone no block is processed: the last one is not
  // analysed, demodulated or measured again.
  std::this_thread::sleep_for(200ms);
  const int spectraAtLoss = t.state.spectrumCount;
  t.state.peakLevel = 0;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t.state.spectrumCount, spectraAtLoss) << "a stale block was processed";
  EXPECT_EQ(t.state.peakLevel, 0);

  // The server returns; nobody selects anything.
  radio.reset();
  ASSERT_TRUE(server_->start()) << server_->error();
  const auto back = std::chrono::steady_clock::now();
  radio = std::make_unique<TonePlayer>(t.port, "radio-link");
  ASSERT_TRUE(radio->found());
  radio->setAmplitude(kAfter);
  EXPECT_TRUE(waitFor([&] { return t.state.peakLevel > kAfter / 2; }, 10s))
      << "the input was not reopened; peak " << t.state.peakLevel << " " << t.messages.all();
  std::printf("fresh audio %.2f s after the server returned\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - back).count());
  EXPECT_EQ(t.messages.count(kInputLost), 1) << t.messages.all();
  EXPECT_EQ(t.messages.count("Sound Interface, rx input device reopened."), 1) << t.messages.all();

  // Once more, with a modem signal waiting for the server's return: how long
  // until its first frame is decoded.
  radio.reset();
  server_->crash();
  ASSERT_TRUE(waitFor([&] { return t.messages.count(kInputLost) == 2; }, 10s)) << t.messages.all();
  std::this_thread::sleep_for(1500ms);
  ASSERT_TRUE(server_->start()) << server_->error();
  const auto returned = std::chrono::steady_clock::now();
  radio = std::make_unique<TonePlayer>(t.port, "radio-link", transmitFrames(frames, TransmitSettings{}));
  ASSERT_TRUE(waitFor([&] { return decoded > 0; }, 10s)) << t.messages.all();
  std::printf("first frame decoded %.2f s after the server returned\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - returned).count());
  radio.reset();
  EXPECT_TRUE(t.terminal->stop());
}

TEST_F(FaultPulseServer, KilledUnderTheTransmittingThreadTheTransmitterIsUnkeyedAtOnceAndKeyedWhenItsOutputIsBack) {
  PulseTerminal t;
  ASSERT_TRUE(t.complete);
  auto lastCall = [&] {
    const auto calls = t.lines.calls();
    return calls.empty() ? std::string() : calls.back();
  };
  t.terminal->startProcessing();
  t.state.rxActive = 0;
  t.state.txActive = 1;
  ASSERT_TRUE(waitFor([&] { return lastCall() == "set DTR"; }, 10s));
  std::this_thread::sleep_for(1s);  // on air

  const auto lost = std::chrono::steady_clock::now();
  server_->crash();
  ASSERT_TRUE(waitFor([&] { return lastCall() == "clear DTR"; }, 5s)) << t.messages.all();
  const auto unkeyed = std::chrono::steady_clock::now() - lost;
  std::printf("unkeyed %.1f ms after the server was killed\n",
              std::chrono::duration<double, std::milli>(unkeyed).count());
  EXPECT_LT(unkeyed, 100ms);
  const std::size_t callsWhileLost = t.lines.calls().size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(t.lines.calls().size(), callsWhileLost) << "keyed while the output was gone";
  EXPECT_EQ(t.messages.count("Sound Interface, tx output device lost."), 1) << t.messages.all();

  ASSERT_TRUE(server_->start()) << server_->error();
  EXPECT_TRUE(waitFor([&] { return lastCall() == "set DTR"; }, 10s)) << "not keyed again; " << t.messages.all();
  EXPECT_EQ(t.messages.count("Sound Interface, tx output device reopened."), 1) << t.messages.all();
  t.state.txActive = 0;
  t.state.rxActive = 1;
  EXPECT_TRUE(t.terminal->stop());
  EXPECT_EQ(lastCall(), "clear DTR");
}

// ---------------------------------------------------------------------------
// The keying adapter is pulled out while the transmitter is keyed.

TEST(FaultKeying, AnAdapterPulledOutWhileKeyedIsDroppedAndTheNextTransmitKeysNothing) {
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 4.0);
  std::atomic<long> toRadio{0};
  port.setSource([](int, int16_t* block, int length) { std::fill(block, block + length, int16_t(0)); });
  port.setSink([&](int device, const int16_t*, int length) {
    if (device == 0) toRadio += length;
  });
  RecordingLines lines;
  test::TestTerminal terminal(port, lines);
  terminal.startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  TerminalState& state = terminal->state();
  const KeyingPort& keying = terminal->keying();
  terminal->startProcessing();

  auto callCount = [&] { return lines.calls().size(); };
  auto transmitFor = [&](long samples) {
    const long before = toRadio;
    state.rxActive = 0;
    state.txActive = 1;
    const bool sent = waitFor([&] { return toRadio >= before + samples; }, 10s);
    state.txActive = 0;
    state.rxActive = 1;
    return sent;
  };

  state.rxActive = 0;
  state.txActive = 1;
  ASSERT_TRUE(waitFor([&] { return callCount() >= 4; }, 10s));  // open, drop, RTS, DTR: keyed
  lines.unplug();
  const long before = toRadio;
  EXPECT_TRUE(waitFor([&] { return toRadio >= before + 10 * kBlock; }, 10s)) << "transmit stalled";
  state.txActive = 0;
  state.rxActive = 1;
  // The port is marked closed before its descriptor is: wait for both.
  EXPECT_TRUE(waitFor([&] { return !keying.isOpen() && lines.calls().back() == "close"; }, 5s))
      << "the vanished port was kept";

  // The next transmission goes on air unkeyed, touching no lines.
  const auto callsAfterDrop = lines.calls();
  EXPECT_TRUE(transmitFor(10 * kBlock)) << "the next transmit did not run";
  EXPECT_TRUE(terminal->stop());
  const std::vector<std::string> expected = {"open /dev/ttyFAKE0", "clear RTS|DTR", "set RTS", "set DTR",
                                             "clear RTS (gone)", "close"};
  EXPECT_EQ(callsAfterDrop, expected);
  EXPECT_EQ(lines.calls(), expected) << "keying touched the lines after the port was dropped";
}

TEST(FaultKeying, EndingTheProgramWhileKeyedUnkeysEvenWhenTheOutputHasStalled) {
  struct Case {
    const char* what;
    double speed;
  };
  // One block per 400 s: the first write of the transmission never returns
  // until the stop releases the device waits, which it does at once, so the
  // thread answers the handshake either way.
  for (const Case c : {Case{"running", 4.0}, Case{"output stalled", 0.0001}}) {
    SCOPED_TRACE(c.what);
    SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, c.speed);
    RecordingLines lines;
    test::TestTerminal terminal(port, lines);
    terminal.startUp({.voiceInputDevice = 1, .voiceOutputDevice = 1});
    TerminalState& state = terminal->state();
    state.rxActive = 0;
    state.txActive = 1;
    terminal->startProcessing();
    ASSERT_TRUE(waitFor([&] { return lines.calls().size() >= 4; }, 10s));  // keyed
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(terminal->stop());
    const std::vector<std::string> expected = {"open /dev/ttyFAKE0", "clear RTS|DTR", "set RTS", "set DTR", "clear RTS",
                                               "clear DTR"};
    EXPECT_EQ(lines.calls(), expected);
  }
}

// ---------------------------------------------------------------------------
// Loop libraries the terminal must not use: it lists no loop devices.

class WorkingDirectory {
 public:
  explicit WorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

using test::TempDir;

TEST(FaultLoopLibrary, OnlyAWholeLibraryFromItsOwnDirectoryAddsTheLoopDevices) {
  TempDir cwd;
  fs::copy_file(std::string(TORVA_TESTLOOP_DIR) + "/libloop.so", cwd / "libloop.so");
  WorkingDirectory inPlantedDirectory(cwd.path());
  struct Case {
    const char* what;
    std::string directory;
    bool listed;
  };
  const Case cases[] = {
      {"complete library in its directory", TORVA_TESTLOOP_DIR, true},
      {"library lacking WriteTX", TORVA_TESTLOOP_INCOMPLETE_DIR, false},
      {"library in the working directory, asked for as .", ".", false},
      {"library in the working directory, asked for as empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SimulatedPort port({"radio-rx"}, {"radio-tx"});
    test::StatusText errors;
    LoopLibrary loop(errors.sink());
    SoundDeviceLayer devices(port, loop, [](const char*) {});
    devices.enumerateSoundDevices(48000, c.directory);
    EXPECT_EQ(devices.loopLibraryPresent(), c.listed);
    EXPECT_EQ(devices.inputDeviceCount(), c.listed ? 2 : 1);
    EXPECT_EQ(devices.outputDeviceCount(), c.listed ? 2 : 1);
    EXPECT_EQ(devices.inputDeviceName(1), c.listed ? SoundDeviceLayer::kLoopInName : "");
    // Keying and blocks then go to the serial port and the sound card.
    devices.selectOutputDevice(1, false);
    devices.startOutput(kBlock);
    EXPECT_EQ(devices.setLoopPtt(1), c.listed);
    devices.releaseSoundDevices();
  }
}

// ---------------------------------------------------------------------------
// torva-modem writing onto a full disk: the file size limit makes every
// write past it fail as on a full file system (SIGXFSZ ignored, as a
// write to a full disk raises no signal either).

struct ModemRun {
  int status = -1;
  std::string err;
};

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

ModemRun runModem(const std::vector<std::string>& args, const fs::path& errFile, rlim_t fileSizeLimit) {
  std::vector<std::string> all = {TORVA_MODEM_PATH};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  const std::string errPath = errFile.string();
  const pid_t pid = fork();
  if (pid == 0) {
    // Only async-signal-safe calls between fork and exec.
    const int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int null = ::open("/dev/null", O_WRONLY);
    if (err < 0 || null < 0) _exit(127);
    dup2(null, 1);
    dup2(err, 2);
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{fileSizeLimit, fileSizeLimit};
    setrlimit(RLIMIT_FSIZE, &limit);
    execv(argv[0], argv.data());
    _exit(127);
  }
  ModemRun r;
  int wstatus = 0;
  if (pid < 0 || waitpid(pid, &wstatus, 0) != pid) return r;
  r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  r.err = slurp(errFile);
  return r;
}

// Every file of a directory with its content.
std::vector<std::pair<std::string, std::string>> snapshot(const fs::path& dir) {
  std::vector<std::pair<std::string, std::string>> entries;
  for (const auto& e : fs::directory_iterator(dir)) {
    entries.emplace_back(e.path().filename().string(), slurp(e.path()));
  }
  std::sort(entries.begin(), entries.end());
  return entries;
}

TEST(FaultFullDisk, TorvaModemFailsWithOneLineAndLeavesTheOldOutputAndNoTemporary) {
  TempDir work;
  TempDir out;  // the outputs, each already holding an earlier result
  {
    std::ofstream bits(work / "frames.bits");
    std::mt19937 rng(9);
    for (int f = 0; f < 50; ++f) {
      std::string line(54, '0');
      for (char& c : line) c = (rng() & 1) ? '1' : '0';
      bits << line << "\n";
    }
  }
  const fs::path err = work.path() / "stderr";
  ASSERT_EQ(runModem({"tx", "--bits", work / "frames.bits", "-", work / "signal.wav"}, err, RLIM_INFINITY).status, 0);
  for (const char* name : {"tx.wav", "sim.wav", "voice.wav", "frames.out", "waterfall.png"}) {
    std::ofstream(out / name) << "an earlier result, which must survive " << name;
  }
  const auto before = snapshot(out.path());

  struct Case {
    const char* what;
    std::vector<std::string> args;
  };
  const std::string signal = work / "signal.wav";
  const Case cases[] = {
      {"tx output", {"tx", "--bits", work / "frames.bits", "-", out / "tx.wav"}},
      {"sim output", {"sim", "--snr", "20", signal, out / "sim.wav"}},
      {"rx voice output", {"rx", signal, out / "voice.wav"}},
      {"rx bits output", {"rx", "--bits-out", out / "frames.out", signal}},
      {"rx waterfall", {"rx", "--waterfall", out / "waterfall.png", signal}},
      // One command, three outputs: when any of them fills the disk, none
      // is replaced.
      {"rx with three outputs",
       {"rx", "--bits-out", out / "frames.out", "--waterfall", out / "waterfall.png", signal, out / "voice.wav"}},
  };
  // Large enough for nothing but a start: every output here is bigger.
  constexpr rlim_t kLimit = 1024;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const ModemRun r = runModem(c.args, err, kLimit);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
    EXPECT_EQ(r.err.rfind("torva-modem: ", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("File too large"), std::string::npos) << r.err;
    EXPECT_EQ(snapshot(out.path()), before) << "an output or a temporary file changed";
  }
  // The same commands succeed without the limit, so the limit was the cause.
  const ModemRun unlimited = runModem(cases[0].args, err, RLIM_INFINITY);
  EXPECT_EQ(unlimited.status, 0) << unlimited.err;
  EXPECT_EQ(slurp(out / "tx.wav"), slurp(work / "signal.wav"));
}

}  // namespace
}  // namespace torva
