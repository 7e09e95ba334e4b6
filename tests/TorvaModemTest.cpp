// torva-modem from the outside: the program run on real files in a
// temporary directory, its output, error lines and exit status.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "DeviceTestSupport.h"
#include "TempDir.h"
#include "tests/PulseServer.h"
#include "tests/RigServer.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Result {
  int status = -1;
  std::string out, err;
};

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A 16-bit mono WAV from torva-modem with its header's rate changed.
std::string withRate(std::string wav, uint32_t rate) {
  const auto put = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  put(24, rate);
  put(28, rate * 2);
  return wav;
}

// The same WAV cut to its first samples.
std::string withLength(std::string wav, uint32_t samples) {
  const auto put = [&](std::size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) wav.at(at + i) = static_cast<char>((v >> (8 * i)) & 0xff);
  };
  wav.resize(44 + 2 * samples);
  put(4, 36 + 2 * samples);
  put(40, 2 * samples);
  return wav;
}

// Every entry of a directory: name, kind, permission bits and a hash of
// the content.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    lstat(e.path().c_str(), &st);
    std::string what = std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) what += ":" + std::to_string(std::hash<std::string>{}(readFile(e.path())));
    if (S_ISLNK(st.st_mode)) what += ":" + fs::read_symlink(e.path()).string();
    entries[e.path().filename().string()] = what;
  }
  return entries;
}

// Whether the process has a handler for signal (its SigCgt mask in
// /proc), waited for up to 10 s.
bool catchesSignal(pid_t pid, int signal) {
  return torva::test::waitFor(
      [&] {
        std::ifstream status("/proc/" + std::to_string(pid) + "/status");
        for (std::string line; std::getline(status, line);) {
          if (line.rfind("SigCgt:", 0) != 0) continue;
          const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
          return ((mask >> (signal - 1)) & 1u) != 0;
        }
        return false;
      },
      std::chrono::seconds(10));
}

// Whether the rig's PTT reads state (as rigctl reads it) within limit.
bool pttBecomes(const torva::test::RigServer& rig, const char* state, std::chrono::seconds limit) {
  return torva::test::waitFor([&] { return rig.pttState() == state; }, limit);
}

class TorvaModem : public ::testing::Test {
 protected:

  // Starts torva-modem with its output and errors going to files named tag.
  pid_t spawn(std::vector<std::string> args, const std::string& tag = "std") {
    args.insert(args.begin(), TORVA_MODEM_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string outPath = (dir / (tag + "out")).string();
    const std::string errPath = (dir / (tag + "err")).string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  Result finish(pid_t pid, const std::string& tag = "std") {
    Result r;
    if (pid <= 0) return r;
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    r.out = readFile(dir / (tag + "out"));
    r.err = readFile(dir / (tag + "err"));
    return r;
  }

  Result run(std::vector<std::string> args) { return finish(spawn(std::move(args))); }

  // Stops a live receiver (tag "rx", bits into got.bits) the normal way once
  // frame is in its bits, or a loaded machine has had its time.
  Result stopReceiverOnceIn(pid_t receiver, const std::string& frame) {
    torva::test::waitFor(
        [&] {
          const auto got = lines(readFile(path("got.bits")));
          return std::find(got.begin(), got.end(), frame) != got.end();
        },
        std::chrono::seconds(20));
    kill(receiver, SIGTERM);
    return finish(receiver, "rx");
  }

  std::string path(const std::string& name) const { return (dir / name).string(); }

  std::vector<std::string> writeBits(const std::string& name, int frames, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::string> lines;
    std::ofstream f(path(name));
    for (int i = 0; i < frames; ++i) {
      std::string line(54, '0');
      for (char& c : line) c = (rng() & 1) ? '1' : '0';
      f << line << "\n";
      lines.push_back(line);
    }
    return lines;
  }

  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  const torva::test::TempDir temp{"torva-modem-test"};
  const fs::path dir = temp.path();
};

TEST_F(TorvaModem, BitsGoThroughWavFilesAndComeBack) {
  const auto sent = writeBits("in.bits", 100, 5);
  for (const char* receiver : {"standard", "enhanced"})
  for (const char* freq : {"800", "1500", "2200"}) {
    SCOPED_TRACE(receiver);
    Result tx = run({"tx", "--bits", path("in.bits"), "--callsign", "g4xyz", "--freq", freq, "-",
                     path("tx.wav")});
    ASSERT_EQ(tx.status, 0) << tx.err;
    Result rx = run({"rx", "--receiver", receiver, "--freq", freq, "--bits-out", path("out.bits"), "--json",
                     path("tx.wav")});
    ASSERT_EQ(rx.status, 0) << rx.err;
    const auto received = lines(readFile(path("out.bits")));
    // The receiver settles during the first frames (see the loopback tests).
    std::size_t first = 0;
    while (first < received.size() && received[first] != sent[4]) ++first;
    ASSERT_LT(first, received.size()) << freq;
    for (int j = 4; j < 100; ++j) {
      ASSERT_LT(first + j - 4, received.size());
      EXPECT_EQ(received[first + j - 4], sent[j]) << freq << " frame " << j;
    }
    // The over's call, once confirmed: no partial first line, no repeats.
    std::vector<std::string> callsigns;
    for (const auto& l : lines(rx.out)) {
      if (l.rfind("callsign ", 0) == 0) callsigns.push_back(l);
    }
    EXPECT_EQ(callsigns, std::vector<std::string>{"callsign G4XYZ"}) << rx.out;
    EXPECT_NE(rx.out.find("\"frames\": "), std::string::npos);
    EXPECT_NE(rx.out.find("\"squelch_open_frames\": "), std::string::npos);
    const auto at = rx.out.find("\"centre_frequency_hz\": ");
    ASSERT_NE(at, std::string::npos) << rx.out;
    EXPECT_NEAR(std::atof(rx.out.c_str() + at + 22), std::atof(freq), 0.05) << rx.out;
    EXPECT_NE(rx.out.find("\"phase_error_power\": "), std::string::npos);
  }
}

TEST_F(TorvaModem, SimulatedChannelAndBitErrorRate) {
  writeBits("in.bits", 50, 6);
  ASSERT_EQ(run({"tx", "--bits", path("in.bits"), "-", path("tx.wav")}).status, 0);
  Result sim = run({"sim", "--snr", "10", "--channel", "poor", "--seed", "3", path("tx.wav"), path("rx.wav")});
  ASSERT_EQ(sim.status, 0) << sim.err;
  EXPECT_EQ(fs::file_size(path("rx.wav")), fs::file_size(path("tx.wav")));

  // A static offset through the simulator: the receiver pulls in to it.
  writeBits("long.bits", 250, 7);
  ASSERT_EQ(run({"tx", "--bits", path("long.bits"), "-", path("tx.wav")}).status, 0);
  ASSERT_EQ(run({"sim", "--offset", "-4", path("tx.wav"), path("shifted.wav")}).status, 0);
  Result rx = run({"rx", "--json", path("shifted.wav")});
  ASSERT_EQ(rx.status, 0) << rx.err;
  const auto at = rx.out.find("\"centre_frequency_hz\": ");
  ASSERT_NE(at, std::string::npos);
  EXPECT_NEAR(std::atof(rx.out.c_str() + at + 22), 1496.0, 0.05) << rx.out;

  Result clean = run({"ber", "--seconds", "4", "--json"});
  ASSERT_EQ(clean.status, 0) << clean.err;
  EXPECT_NE(clean.out.find("\"bit_errors\": 0,"), std::string::npos) << clean.out;
  EXPECT_NE(clean.out.find("\"slips\": 0,"), std::string::npos) << clean.out;
  Result enhanced = run({"ber", "--receiver", "enhanced", "--seconds", "4", "--json"});
  ASSERT_EQ(enhanced.status, 0) << enhanced.err;
  EXPECT_NE(enhanced.out.find("\"bit_errors\": 0,"), std::string::npos) << enhanced.out;
  Result noisy = run({"ber", "--seconds", "4", "--snr", "0", "--json"});
  ASSERT_EQ(noisy.status, 0) << noisy.err;
  EXPECT_EQ(noisy.out.find("\"bit_errors\": 0,"), std::string::npos) << noisy.out;
}

TEST_F(TorvaModem, BadInputGetsOneErrorLineAndStatusTwo) {
  writeBits("good.bits", 3, 1);
  {
    std::ofstream(path("bad.bits")) << std::string(54, '0') << "\n0101\n";
    std::ofstream(path("long.bits")) << std::string(54, '0') << "\n" << std::string(200, '1') << "\n";
    std::ofstream(path("text.wav")) << "this is not audio\n";
    std::ofstream(path("empty.bits"));
  }
  // An empty but valid WAV: a header and no samples.
  ASSERT_EQ(run({"tx", "--bits", path("good.bits"), "-", path("ok.wav")}).status, 0);
  {
    std::string wav = readFile(path("ok.wav")).substr(0, 44);
    std::ofstream(path("empty.wav"), std::ios::binary) << wav;
  }
  // Valid WAVs at rates no converter should be asked for: a 1/s file makes
  // 48000 samples of each one.
  for (const uint32_t rate : {1u, 3999u, 384001u}) {
    std::ofstream(path(std::to_string(rate) + "hz.wav"), std::ios::binary) << withRate(readFile(path("ok.wav")), rate);
  }
  fs::create_directory(path("folder"));
  const std::vector<std::vector<std::string>> cases = {
      {"rx", path("missing.wav")},
      {"rx", path("text.wav")},
      {"rx", path("empty.wav")},
      {"rx", "--squelch", "99", path("ok.wav")},
      {"rx", "--freq", "abc", path("ok.wav")},
      {"sim", "--channel", "bogus", path("ok.wav"), path("x.wav")},
      {"sim", "--snr", "loud", path("ok.wav"), path("x.wav")},
      {"tx", "--bits", path("bad.bits"), "-", path("x.wav")},
      {"tx", "--bits", path("empty.bits"), "-", path("x.wav")},
      {"tx", "--bits", path("missing.bits"), "-", path("x.wav")},
      {"tx", "--bits", path("good.bits"), "-", path("no/such/dir/x.wav")},
      {"ber", "--seconds", "0"},
      {"ber", "--receiver", "fancy"},
      {"rx", "--receiver", "", path("ok.wav")},
      {"rx", "--display", "2", path("ok.wav")},
      {"rx", "--waterfall", path("x.png"), "--display", "7", path("ok.wav")},
      {"frobnicate"},
      {},
      // Numbers that pass a range check without being numbers.
      {"tx", "--bits", path("good.bits"), "--freq", "nan", "-", path("x.wav")},
      {"rx", "--freq", "inf", path("ok.wav"), path("x.wav")},
      {"rx", "--input-device", "0", "--seconds", "nan", path("x.wav")},
      {"sim", "--snr", "nan", path("ok.wav"), path("x.wav")},
      {"sim", "--offset", "-inf", path("ok.wav"), path("x.wav")},
      {"ber", "--seconds", "nan"},
      {"ber", "--seconds", "1e999"},
      // Options that would be ignored, files that are none.
      {"tx", "--bits", path("good.bits"), "--ptt", "3", "-", path("x.wav")},
      {"tx", "--bits", path("folder"), "-", path("x.wav")},
      {"tx", "--bits", path("good.bits"), "-", ""},
      {"rx", "--bits-out", "", path("ok.wav"), path("x.wav")},
      {"sim", "", path("x.wav")},
      // A live device named "" is none: the file run would leave the keying unused.
      {"tx", "--rig", "2", "--output-device", "", path("ok.wav"), path("x.wav")},
      {"tx", "--ptt", "1", "--output-device", "", path("ok.wav"), path("x.wav")},
      {"rx", "--input-device", "", path("ok.wav"), path("x.wav")},
      // A line longer than a frame.
      {"tx", "--bits", path("long.bits"), "-", path("x.wav")},
      // Whole numbers out of range, in another base or wrapping past 2^32 or
      // 2^64 into range.
      {"sim", "--seed", "-1", path("ok.wav"), path("x.wav")},
      {"sim", "--seed", "18446744073709551616", path("ok.wav"), path("x.wav")},
      {"ber", "--seed", "0x10"},
      {"rx", "--squelch", "-1", path("ok.wav"), path("x.wav")},
      {"rx", "--squelch", "4294967303", path("ok.wav"), path("x.wav")},
      {"rx", "--squelch", "0x7", path("ok.wav"), path("x.wav")},
      {"rx", "--waterfall", path("x.png"), "--display", "4294967300", path("ok.wav")},
      {"tx", "--rig", "4294967298", "--output-device", "radio", path("ok.wav")},
      {"tx", "--rig", "2", "--rig-speed", "-9600", "--output-device", "radio", path("ok.wav")},
      {"tx", "--ptt", "-1", "--output-device", "radio", path("ok.wav")},
      {"tx", "--ptt", "4294967299", "--output-device", "radio", path("ok.wav")},
      // The transmit time-out: finite, 0..86400 s, and only for a live output.
      {"tx", "--tx-timeout", "-1", "--output-device", "radio", path("ok.wav")},
      {"tx", "--tx-timeout", "nan", "--output-device", "radio", path("ok.wav")},
      {"tx", "--tx-timeout", "86401", "--output-device", "radio", path("ok.wav")},
      {"tx", "--bits", path("good.bits"), "--tx-timeout", "10", "-", path("x.wav")},
      // Rates outside 4000..384000/s.
      {"rx", path("1hz.wav"), path("x.wav")},
      {"rx", path("3999hz.wav"), path("x.wav")},
      {"sim", path("384001hz.wav"), path("x.wav")},
  };
  for (const auto& args : cases) {
    Result r = run(args);
    std::string joined;
    for (const auto& a : args) joined += a + " ";
    EXPECT_EQ(r.status, 2) << joined;
    EXPECT_EQ(lines(r.err).size(), 1u) << joined << "\n" << r.err;
    EXPECT_EQ(r.err.rfind("torva-modem: ", 0), 0u) << r.err;
    EXPECT_FALSE(fs::exists(path("x.wav"))) << joined;
  }
  // The rate refusal names the file and the rate.
  EXPECT_NE(run({"rx", path("1hz.wav")}).err.find("1hz.wav: sample rate 1 Hz is outside 4000..384000 Hz"),
            std::string::npos);
}

// A bits line that never ends (a device, one endless line) is refused with
// its line number as soon as it is longer than a frame, not read whole;
// blanks and a CR after a frame are no error.
TEST_F(TorvaModem, BitsLinesAreCappedAtAFrame) {
  const pid_t pid = spawn({"tx", "--bits", "/dev/zero", "-", path("out.wav")});
  ASSERT_GT(pid, 0);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int wstatus = 0;
  while (waitpid(pid, &wstatus, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      FAIL() << "tx --bits /dev/zero did not end";
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(WIFEXITED(wstatus));
  EXPECT_EQ(WEXITSTATUS(wstatus), 2);
  EXPECT_EQ(readFile(path("stderr")), "torva-modem: /dev/zero:1: line longer than a frame\n");
  EXPECT_FALSE(fs::exists(path("out.wav")));

  const auto sent = writeBits("clean.bits", 20, 12);
  {
    std::ofstream blanks(path("blanks.bits"), std::ios::binary);
    for (std::size_t i = 0; i < sent.size(); ++i) blanks << sent[i] << std::string(i % 4, ' ') << "\t\r\n";
  }
  ASSERT_EQ(run({"tx", "--bits", path("clean.bits"), "-", path("clean.wav")}).status, 0);
  Result r = run({"tx", "--bits", path("blanks.bits"), "-", path("blanks.wav")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(readFile(path("blanks.wav")), readFile(path("clean.wav")));
}

// Width and height from a PNG's header chunk.
std::pair<uint32_t, uint32_t> pngSize(const std::string& png) {
  auto be32 = [&](std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png.at(at + i));
    return v;
  };
  EXPECT_EQ(png.substr(1, 3), "PNG");
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  return {be32(16), be32(20)};
}

TEST_F(TorvaModem, PicturesOfTheGraph) {
  writeBits("in.bits", 60, 8);
  ASSERT_EQ(run({"tx", "--bits", path("in.bits"), "-", path("tx.wav")}).status, 0);
  Result wf = run({"rx", "--waterfall", path("wf.png"), path("tx.wav")});
  ASSERT_EQ(wf.status, 0) << wf.err;
  // One line per 150 ms tick below the three rows of the band marker.
  const auto samples = (fs::file_size(path("tx.wav")) - 44) / 2;
  EXPECT_EQ(pngSize(readFile(path("wf.png"))), std::make_pair(400u, uint32_t(3 + samples / 7200)));
  for (const char* mode : {"1", "4", "10"}) {
    Result d = run({"rx", "--waterfall", path("d.png"), "--display", mode, path("tx.wav")});
    ASSERT_EQ(d.status, 0) << mode << d.err;
    EXPECT_EQ(pngSize(readFile(path("d.png"))), std::make_pair(400u, 260u)) << mode;
  }
}

TEST_F(TorvaModem, FailedRunLeavesAnExistingOutputAlone) {
  writeBits("good.bits", 3, 2);
  std::ofstream(path("bad.bits")) << "not bits\n";
  ASSERT_EQ(run({"tx", "--bits", path("good.bits"), "-", path("out.wav")}).status, 0);
  const std::string before = readFile(path("out.wav"));
  EXPECT_EQ(run({"tx", "--bits", path("bad.bits"), "-", path("out.wav")}).status, 2);
  EXPECT_EQ(readFile(path("out.wav")), before);
  // No temporary file is left behind either.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    files += name.find(".tmp") != std::string::npos || name.rfind(".torva", 0) == 0;
  }
  EXPECT_EQ(files, 0);
}

// A command that fails, at any point, replaces none of its outputs, and
// outputs that would replace an input or each other, or a heard log that
// is one of them, are refused before anything runs.
TEST_F(TorvaModem, FailedCommandReplacesNoneOfItsOutputs) {
  writeBits("in.bits", 40, 3);
  ASSERT_EQ(run({"tx", "--bits", path("in.bits"), "-", path("in.wav")}).status, 0);
  // 140 ms: a voice and frames to write, and less than one display tick,
  // found only once the whole input has been received.
  std::ofstream(path("short.wav"), std::ios::binary) << withLength(readFile(path("in.wav")), 6720);
  std::ofstream(path("b.txt")) << "earlier frames\n";
  std::ofstream(path("w.png")) << "earlier picture";
  std::ofstream(path("locked.wav")) << "a recording to keep";
  chmod(path("locked.wav").c_str(), 0444);
  fs::create_symlink("in.wav", path("link.wav"));
  fs::create_hard_link(path("in.wav"), path("hard.wav"));
  fs::create_hard_link(path("b.txt"), path("hard.txt"));

  struct Case {
    const char* what;
    std::vector<std::string> args;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"voice output in a missing directory",
       {"rx", "--bits-out", path("b.txt"), "--waterfall", path("w.png"), path("in.wav"), path("nodir/o.wav")},
       "No such file or directory"},
      {"recording too short for the picture, found at its end",
       {"rx", "--bits-out", path("b.txt"), "--waterfall", path("w.png"), path("short.wav"), path("o.wav")},
       "less than one 150 ms display tick"},
      {"read-only output", {"rx", "--bits-out", path("b.txt"), path("in.wav"), path("locked.wav")}, "read-only"},
      {"output is the input", {"rx", "--bits-out", path("in.wav"), path("in.wav")}, "is the input"},
      {"output is the input through a link", {"rx", "--bits-out", path("link.wav"), path("in.wav")}, "is the input"},
      {"output is the input by another name", {"sim", path("in.wav"), path("hard.wav")}, "is the input"},
      {"output is the bits input", {"tx", "--bits", path("in.bits"), "-", path("in.bits")}, "is the input"},
      {"two outputs are one file", {"rx", "--bits-out", path("b.txt"), "--waterfall", path("b.txt"), path("in.wav")},
       "is also the output"},
      {"two new outputs are one file",
       {"rx", "--bits-out", path("new.txt"), "--waterfall", (dir / "." / "new.txt").string(), path("in.wav")},
       "is also the output"},
      // The heard log is appended to in place: never one of the other files.
      {"heard log is the input", {"rx", "--log", path("in.wav"), path("in.wav")}, "is the input"},
      {"heard log is the input by another name", {"rx", "--log", path("hard.wav"), path("in.wav")}, "is the input"},
      {"heard log is the input through a link", {"rx", "--log", path("link.wav"), path("in.wav")}, "is the input"},
      {"heard log is the voice output", {"rx", "--log", path("o.wav"), path("in.wav"), path("o.wav")},
       "is also the output"},
      {"heard log is the bits output by another name",
       {"rx", "--bits-out", path("b.txt"), "--log", path("hard.txt"), path("in.wav")}, "is also the output"},
      {"heard log is the new bits output",
       {"rx", "--bits-out", path("new.txt"), "--log", (dir / "." / "new.txt").string(), path("in.wav")},
       "is also the output"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = snapshot(dir);
    Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    auto after = snapshot(dir);
    after.erase("stdout");
    after.erase("stderr");
    auto expected = before;
    expected.erase("stdout");
    expected.erase("stderr");
    EXPECT_EQ(after, expected) << "an output changed or a temporary was left";
  }
}

TEST_F(TorvaModem, ReplacedOutputsKeepTheirPermissionsAndLongNamesWork) {
  writeBits("in.bits", 10, 5);
  struct Case {
    std::string name;
    mode_t mode;  // of the existing file; 0: none exists
  };
  const std::vector<Case> cases = {
      {"private.wav", 0600}, {"shared.wav", 0664}, {"odd.wav", 0604}, {std::string(250, 'n') + ".wav", 0}};
  const mode_t mask = umask(0);
  umask(mask);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 20));
    if (c.mode != 0) {
      std::ofstream(path(c.name)) << "earlier";
      ASSERT_EQ(chmod(path(c.name).c_str(), c.mode), 0);
    }
    Result r = run({"tx", "--bits", path("in.bits"), "-", path(c.name)});
    ASSERT_EQ(r.status, 0) << r.err;
    struct stat st {};
    ASSERT_EQ(stat(path(c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode != 0 ? c.mode : 0666 & ~mask);
    EXPECT_EQ(readFile(path(c.name)).substr(0, 4), "RIFF");
  }
}

// SIGINT and SIGTERM stop a file command, also one waiting on a FIFO that
// no writer opens or whose writer stalls: exit status 128 + the signal,
// its outputs as they were, no temporary left.
TEST_F(TorvaModem, SignalsStopAFileCommandAndLeaveItsOutputs) {
  writeBits("in.bits", 20, 6);
  ASSERT_EQ(run({"tx", "--bits", path("in.bits"), "-", path("in.wav")}).status, 0);
  const std::string head = readFile(path("in.wav")).substr(0, 20000);
  std::ofstream(path("voice.wav")) << "an earlier voice";
  std::ofstream(path("b.txt")) << "earlier frames\n";
  struct Case {
    const char* what;
    int signal;
    bool writer;  // a writer sends the start of a recording and stalls
  };
  for (const Case& c : {Case{"FIFO never opened, SIGTERM", SIGTERM, false},
                        Case{"FIFO never opened, SIGINT", SIGINT, false},
                        Case{"writer stalls mid-recording, SIGINT", SIGINT, true},
                        Case{"writer stalls mid-recording, SIGTERM", SIGTERM, true}}) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(mkfifo(path("pipe.wav").c_str(), 0600), 0);
    const auto before = snapshot(dir);
    const pid_t rx = spawn({"rx", "--bits-out", path("b.txt"), path("pipe.wav"), path("voice.wav")}, "rx");
    ASSERT_GT(rx, 0);
    int writer = -1;
    if (c.writer) {
      writer = open(path("pipe.wav").c_str(), O_WRONLY);
      ASSERT_GE(writer, 0);
      ASSERT_EQ(write(writer, head.data(), head.size()), static_cast<ssize_t>(head.size()));
    }
    // Signalled once it catches the signal (a loaded machine may take a
    // while to get there), and a moment later, inside its wait.
    ASSERT_TRUE(catchesSignal(rx, c.signal)) << "rx never set up its signal handling";
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(kill(rx, c.signal), 0);
    // A guard against a hang, not a measure of speed (bench/modem_memory).
    int wstatus = 0;
    pid_t done = 0;
    for (int i = 0; i < 200 && (done = waitpid(rx, &wstatus, WNOHANG)) == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (done == 0) {
      kill(rx, SIGKILL);
      waitpid(rx, &wstatus, 0);
      ADD_FAILURE() << "rx did not stop";
    }
    if (writer >= 0) close(writer);
    EXPECT_TRUE(WIFEXITED(wstatus));
    EXPECT_EQ(WEXITSTATUS(wstatus), 128 + c.signal);
    auto after = snapshot(dir);
    for (const char* name : {"rxout", "rxerr"}) after.erase(name);
    auto expected = before;
    for (const char* name : {"rxout", "rxerr"}) expected.erase(name);
    EXPECT_EQ(after, expected);
    fs::remove(path("pipe.wav"));
  }
}

// Live devices on a private PulseAudio server: a receiver on the radio
// sink's monitor decodes what a transmitter plays into the radio sink.
TEST_F(TorvaModem, LiveDevicesThroughASoundServer) {
  if (!torva::test::PulseServer::available()) GTEST_SKIP() << torva::test::PulseServer::unavailableReason();
  torva::test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();

  Result devices = run({"devices"});
  ASSERT_EQ(devices.status, 0) << devices.err;
  for (const char* line : {"in 0 ", "out 0 ", "Monitor of radio-link\n", " radio-link\n", " headset-phones\n"}) {
    EXPECT_NE(devices.out.find(line), std::string::npos) << line << " in\n" << devices.out;
  }

  const auto sent = writeBits("live.bits", 75, 9);
  const pid_t receiver = spawn({"rx", "--input-device", "monitor of radio", "--bits-out", path("got.bits")}, "rx");
  ASSERT_GT(receiver, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  Result tx = run({"tx", "--bits", path("live.bits"), "--output-device", "radio", "-"});
  EXPECT_EQ(tx.status, 0) << tx.err;
  Result rx = stopReceiverOnceIn(receiver, sent.back());
  ASSERT_EQ(rx.status, 0) << rx.err;
  const auto received = lines(readFile(path("got.bits")));
  // From the first settled frame on, every frame comes back in order.
  std::size_t first = 0;
  while (first < received.size() && received[first] != sent[4]) ++first;
  ASSERT_LT(first, received.size()) << received.size() << " frames received";
  for (std::size_t j = 4; j < sent.size(); ++j) {
    ASSERT_LT(first + j - 4, received.size()) << "frame " << j;
    EXPECT_EQ(received[first + j - 4], sent[j]) << "frame " << j;
  }

  // Bad device choices: one error line each.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"rx", "--input-device", "9", "--seconds", "1"},
        std::vector<std::string>{"rx", "--input-device", "monitor", "--seconds", "1"},
        std::vector<std::string>{"tx", "--bits", path("live.bits"), "--output-device", "nothing-like-it", "-"},
        std::vector<std::string>{"tx", "--bits", path("live.bits"), "--output-device", "radio", "--ptt", "9", "-"},
        // An index past the list or the int range is no device, however it
        // would wrap (4294967297 is 1 modulo 2^32, and there are two sinks).
        std::vector<std::string>{"tx", "--bits", path("live.bits"), "--output-device", "4294967297", "-"},
        std::vector<std::string>{"tx", "--bits", path("live.bits"), "--output-device", "99999999999999999999", "-"},
        std::vector<std::string>{"rx", "--input-device", "4294967296", "--seconds", "1"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[2];
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
  EXPECT_EQ(run({"tx", "--bits", path("live.bits"), "--output-device", "4294967297", "-"}).err,
            "torva-modem: no output device 4294967297 (see torva-modem devices)\n");
}

// A live transmission keyed over CAT: a real rigctld with the dummy rig,
// reached as NET rigctl. Keyed while it plays, unkeyed when it ends or is
// stopped by a signal; a rig that does not answer costs one line on
// standard error and the transmission still runs to its end.
TEST_F(TorvaModem, LiveTransmitterKeysARigOverCat) {
  if (!torva::test::PulseServer::available()) GTEST_SKIP() << torva::test::PulseServer::unavailableReason();
  if (!torva::test::RigServer::available()) GTEST_SKIP() << torva::test::RigServer::unavailableReason();
  torva::test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();
  torva::test::RigServer rig;
  ASSERT_TRUE(rig.running()) << rig.error();
  auto waitForPtt = [&](const char* state) { return pttBecomes(rig, state, std::chrono::seconds(15)); };

  writeBits("live.bits", 100, 31);  // 4 s
  for (const bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "stopped by SIGTERM" : "to its end");
    const pid_t tx = spawn({"tx", "--bits", path("live.bits"), "--output-device", "radio", "--rig", "2",
                            "--rig-port", rig.address(), "-"},
                           "tx");
    ASSERT_GT(tx, 0);
    EXPECT_TRUE(waitForPtt("1")) << "not keyed";
    if (stopped) kill(tx, SIGTERM);
    Result r = finish(tx, "tx");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(rig.pttState(), "0") << "left keyed";
    EXPECT_EQ(r.err.find("CAT"), std::string::npos) << r.err;
  }

  torva::test::SilentRig silent;
  ASSERT_TRUE(silent.listening());
  writeBits("short.bits", 25, 32);  // 1 s
  for (const std::string& address : {silent.address(), torva::test::closedPort()}) {
    SCOPED_TRACE(address);
    const auto start = std::chrono::steady_clock::now();
    Result r = run({"tx", "--bits", path("short.bits"), "--output-device", "radio", "--rig", "2", "--rig-port",
                    address, "-"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
    EXPECT_NE(r.err.find("CAT PTT: cannot open the rig (Hamlib model 2) at " + address), std::string::npos) << r.err;
    // The second of signal and its play-out, plus at most the rig's bounded
    // close: nothing waited for the rig's many timeouts (each of a silent
    // rigctld's would hold an open for 20 s), with room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  }

  // Options that do not go together: one error line each.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"tx", "--bits", path("short.bits"), "--rig", "2", "-", path("out.wav")},
        std::vector<std::string>{"tx", "--bits", path("short.bits"), "--output-device", "radio", "--rig", "2",
                                 "--ptt", "1", "-"},
        std::vector<std::string>{"tx", "--bits", path("short.bits"), "--output-device", "radio", "--rig-port",
                                 rig.address(), "-"},
        std::vector<std::string>{"tx", "--bits", path("short.bits"), "--output-device", "radio", "--rig", "0", "-"}}) {
    Result r = run(args);
    EXPECT_EQ(r.status, 2) << args[3] << " " << args[4];
    EXPECT_EQ(lines(r.err).size(), 1u) << r.err;
  }
  EXPECT_FALSE(fs::exists(path("out.wav")));
}

// However a live transmission keyed over CAT ends, the radio ends unkeyed.
// The radio is a dummy rig behind a second rigctld, as a real rig keeps its
// PTT when the link in front of it goes. For each way out: the radio's PTT
// back to 0 soon after the event (SIGKILL through the keying guard), and an
// exit status that says whether the unkey was confirmed.
TEST_F(TorvaModem, ALiveTransmitterIsUnkeyedHoweverItEnds) {
  if (!torva::test::PulseServer::available()) GTEST_SKIP() << torva::test::PulseServer::unavailableReason();
  if (!torva::test::RigServer::available()) GTEST_SKIP() << torva::test::RigServer::unavailableReason();
  torva::test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();
  torva::test::RigServer radio;
  ASSERT_TRUE(radio.running()) << radio.error();
  torva::test::RigServer link(&radio);
  ASSERT_TRUE(link.running()) << link.error();
  const auto waitForPtt = [&](const char* state, std::chrono::seconds limit) { return pttBecomes(radio, state, limit); };
  // Well over the time an unkey takes (a few hundred ms) and a start takes,
  // for a loaded machine and a sanitized build.
  constexpr auto kUnkeyed = std::chrono::seconds(10);
  constexpr auto kKeyed = std::chrono::seconds(20);

  writeBits("long.bits", 1500, 41);  // 60 s, longer than any case
  enum class Event { Signal, LinkRestarted, TimeOut };
  const struct {
    const char* name;
    Event event;
    int signal;
    int status;       // -1: killed
    const char* line;  // on standard error
  } cases[] = {
      {"SIGHUP", Event::Signal, SIGHUP, 128 + SIGHUP, ""},
      {"SIGUSR1", Event::Signal, SIGUSR1, 128 + SIGUSR1, ""},
      {"SIGALRM", Event::Signal, SIGALRM, 128 + SIGALRM, ""},
      {"SIGQUIT", Event::Signal, SIGQUIT, 128 + SIGQUIT, ""},
      {"SIGTERM", Event::Signal, SIGTERM, 0, ""},
      {"SIGKILL", Event::Signal, SIGKILL, -1, "torva-keyguard: unkeyed the rig"},
      {"link restarted mid-over", Event::LinkRestarted, 0, 1, "CAT link lost while transmitting"},
      {"transmit time-out", Event::TimeOut, 0, 1, "Transmit time-out: unkeyed after 2 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"tx", "--bits", path("long.bits"), "--output-device", "radio", "--rig", "2",
                                  "--rig-port", link.address(), "-"};
    if (c.event == Event::TimeOut) args.insert(args.begin() + 1, {"--tx-timeout", "2"});
    const pid_t tx = spawn(args, "tx");
    ASSERT_GT(tx, 0);
    ASSERT_TRUE(waitForPtt("1", kKeyed)) << "not keyed";
    if (c.event == Event::Signal) {
      kill(tx, c.signal);
    } else if (c.event == Event::LinkRestarted) {
      link.stop();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(radio.pttState(), "1") << "the radio should keep its PTT while the link is down";
      ASSERT_TRUE(link.restart()) << link.error();
    }
    EXPECT_TRUE(waitForPtt("0", c.event == Event::TimeOut ? kUnkeyed + std::chrono::seconds(2) : kUnkeyed))
        << "left keyed";
    int wstatus = 0;
    waitpid(tx, &wstatus, 0);
    if (c.status < 0) {
      EXPECT_TRUE(WIFSIGNALED(wstatus));
    } else {
      EXPECT_TRUE(WIFEXITED(wstatus));
      EXPECT_EQ(WEXITSTATUS(wstatus), c.status);
    }
    // The guard's line comes when it is done, after our end.
    const auto err = [&] { return readFile(dir / "txerr"); };
    EXPECT_TRUE(torva::test::waitFor([&] { return err().find(c.line) != std::string::npos; }, kUnkeyed)) << err();
    if (c.event == Event::Signal && c.signal != SIGKILL) {
      EXPECT_EQ(err(), "");
    }
  }
}

// Keyed only with something to send: a bits FIFO that nobody writes keeps
// the radio unkeyed; once frames flow it is keyed, a writer that stalls
// unkeys it until frames flow again, and the end unkeys it.
TEST_F(TorvaModem, ALiveTransmitterIsKeyedOnlyWhileItsInputFlows) {
  if (!torva::test::PulseServer::available()) GTEST_SKIP() << torva::test::PulseServer::unavailableReason();
  if (!torva::test::RigServer::available()) GTEST_SKIP() << torva::test::RigServer::unavailableReason();
  torva::test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();
  torva::test::RigServer rig;
  ASSERT_TRUE(rig.running()) << rig.error();
  const auto waitForPtt = [&](const char* state) { return pttBecomes(rig, state, std::chrono::seconds(15)); };
  const auto frames = writeBits("frames.bits", 100, 42);
  ASSERT_EQ(mkfifo(path("input.bits").c_str(), 0600), 0);
  const pid_t tx = spawn({"tx", "--bits", path("input.bits"), "--output-device", "radio", "--rig", "2",
                          "--rig-port", rig.address(), "-"},
                         "tx");
  ASSERT_GT(tx, 0);
  // Longer than the stall limit: nothing to send yet, so never keyed.
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(rig.pttState(), "0") << "keyed before its input had anything";
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const int writer = open(path("input.bits").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  const auto send = [&](int from, int to) {
    std::string text;
    for (int i = from; i < to; ++i) text += frames[i] + "\n";
    ASSERT_EQ(write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  };
  send(0, 25);
  EXPECT_TRUE(waitForPtt("1")) << "not keyed once frames came";
  // The writer stalls with its end open.
  EXPECT_TRUE(waitForPtt("0")) << "kept keyed through a stalled input";
  send(25, 100);
  EXPECT_TRUE(waitForPtt("1")) << "not keyed again when frames flowed again";
  close(writer);
  Result r = finish(tx, "tx");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(rig.pttState(), "0");
  EXPECT_NE(r.err.find("no input for 2 s"), std::string::npos) << r.err;
}

// The sound server dies under a live receiver and comes back: no block is
// decoded twice, the receiver reopens its input by itself and decodes what
// is played after the restart, and the loss is reported on standard error
// only, so the JSON on standard output stays clean.
TEST_F(TorvaModem, LiveReceiverOutlivesTheSoundServer) {
  if (!torva::test::PulseServer::available()) GTEST_SKIP() << torva::test::PulseServer::unavailableReason();
  torva::test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();

  const auto before = writeBits("before.bits", 250, 21);
  const auto after = writeBits("after.bits", 75, 22);
  const pid_t receiver = spawn({"rx", "--input-device", "monitor of radio", "--bits-out", path("got.bits"), "--json"},
                               "rx");
  ASSERT_GT(receiver, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  // The server dies in the middle of a transmission, so the receiver's last
  // block holds the signal: were it processed again, its frames would repeat.
  const pid_t first = spawn({"tx", "--bits", path("before.bits"), "--output-device", "radio", "-"}, "tx1");
  ASSERT_GT(first, 0);
  // Well into the transmission (a loaded machine starts it late): the
  // receiver's live bits file has some 30 frames of it.
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (lines(readFile(path("got.bits"))).size() < 30 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  server.crash();
  kill(first, SIGKILL);
  finish(first, "tx1");
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  ASSERT_TRUE(server.start()) << server.error();
  EXPECT_TRUE(torva::test::waitFor(
      [&] { return readFile(path("rxerr")).find("Sound Interface, input device reopened.") != std::string::npos; },
      std::chrono::seconds(20)))
      << "the receiver did not reopen its input: " << readFile(path("rxerr"));
  Result tx = run({"tx", "--bits", path("after.bits"), "--output-device", "radio", "-"});
  EXPECT_EQ(tx.status, 0) << tx.err;
  Result rx = stopReceiverOnceIn(receiver, after.back());
  ASSERT_EQ(rx.status, 0) << rx.err;

  const auto received = lines(readFile(path("got.bits")));
  std::map<std::string, int> seen;
  for (const auto& frame : received) ++seen[frame];
  int beforeReceived = 0;
  for (const auto& frame : before) {
    EXPECT_LE(seen[frame], 1) << "a frame of the first transmission was decoded again";
    beforeReceived += seen[frame];
  }
  EXPECT_GE(beforeReceived, 20) << "too little received before the loss for the check to mean anything";
  // After the restart, every settled frame comes back in order.
  std::size_t start = 0;
  while (start < received.size() && received[start] != after[4]) ++start;
  ASSERT_LT(start, received.size()) << "nothing of the second transmission was decoded; " << rx.err;
  for (std::size_t j = 4; j < after.size(); ++j) {
    ASSERT_LT(start + j - 4, received.size()) << "frame " << j;
    EXPECT_EQ(received[start + j - 4], after[j]) << "frame " << j;
  }

  EXPECT_NE(rx.err.find("Sound Interface, input device lost.\n"), std::string::npos) << rx.err;
  EXPECT_NE(rx.err.find("Sound Interface, input device reopened.\n"), std::string::npos) << rx.err;
  // Standard output: the callsign lines, then the JSON object, nothing else.
  const auto out = lines(rx.out);
  ASSERT_FALSE(out.empty());
  for (std::size_t i = 0; i + 1 < out.size(); ++i) EXPECT_EQ(out[i].rfind("callsign ", 0), 0u) << out[i];
  EXPECT_EQ(out.back().front(), '{') << rx.out;
  EXPECT_EQ(out.back().back(), '}') << rx.out;
}

// The data chunk of a WAV: where its samples start and the size its header
// gives them; {0, 0} when there is none.
std::pair<std::size_t, uint32_t> wavData(const std::string& wav) {
  const auto le32 = [&](std::size_t at) {
    uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v |= uint32_t(static_cast<unsigned char>(wav.at(at + i))) << (8 * i);
    return v;
  };
  if (wav.size() < 12 || wav.compare(0, 4, "RIFF") != 0) return {0, 0};
  for (std::size_t at = 12; at + 8 <= wav.size(); at += 8 + le32(at + 4) + (le32(at + 4) & 1)) {
    if (wav.compare(at, 4, "data") == 0) return {at + 8, le32(at + 4)};
  }
  return {0, 0};
}

// A live recording is written as it goes: killed at any moment (SIGKILL),
// its WAV reads as a whole file that lacks at most the last second, and its
// bits file holds whole frames up to then. SIGTERM is the normal end of a
// live run: exit status 0 and complete outputs.
TEST_F(TorvaModem, LiveRecordingSurvivesAKill) {
  if (!torva::test::PulseServer::available()) GTEST_SKIP() << torva::test::PulseServer::unavailableReason();
  torva::test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();
  const auto sent = writeBits("live.bits", 150, 12);
  constexpr std::size_t kSecondBytes = 48000 * 2;

  for (const int stop : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(stop == SIGKILL ? "killed" : "terminated");
    // The last round's outputs would otherwise pass for this one's until
    // the receiver has started.
    fs::remove(path("got.bits"));
    fs::remove(path("voice.wav"));
    const pid_t receiver = spawn(
        {"rx", "--input-device", "monitor of radio", "--bits-out", path("got.bits"), "--json", path("voice.wav")},
        "rx");
    ASSERT_GT(receiver, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const pid_t tx = spawn({"tx", "--bits", path("live.bits"), "--output-device", "radio", "-"}, "tx");
    ASSERT_GT(tx, 0);
    const auto matchedFrames = [&] {
      const auto got = lines(readFile(path("got.bits")));
      int matched = 0;
      for (const auto& frame : sent) matched += std::count(got.begin(), got.end(), frame) > 0;
      return matched;
    };
    // A second of the transmission in the file (a loaded machine starts
    // either program late, and decodes slower).
    EXPECT_TRUE(torva::test::waitFor([&] { return matchedFrames() >= 25; }, std::chrono::seconds(30)))
        << "too little received for the check to mean anything";
    // What the file already holds: a kill must take none of it away.
    const int recorded = matchedFrames();
    ASSERT_EQ(kill(receiver, stop), 0);
    int wstatus = 0;
    ASSERT_EQ(waitpid(receiver, &wstatus, 0), receiver);
    EXPECT_EQ(finish(tx, "tx").status, 0);

    const std::string wav = readFile(path("voice.wav"));
    const auto [start, size] = wavData(wav);
    ASSERT_GT(start, 0u) << "no WAV header";
    ASSERT_GE(wav.size(), start + size);
    EXPECT_GT(size, kSecondBytes) << "a second and more ran";
    const auto received = lines(readFile(path("got.bits")));
    for (const auto& line : received) ASSERT_EQ(line.size(), 54u) << "not a whole frame: " << line;
    EXPECT_GE(matchedFrames(), recorded) << "frames already in the file were lost";
    if (stop == SIGKILL) {
      EXPECT_TRUE(WIFSIGNALED(wstatus));
      EXPECT_LE(wav.size() - (start + size), kSecondBytes) << "the header lags more than a second";
    } else {
      ASSERT_TRUE(WIFEXITED(wstatus));
      EXPECT_EQ(WEXITSTATUS(wstatus), 0) << readFile(path("rxerr"));
      EXPECT_EQ(wav.size(), start + size) << "the header counts every sample";
      EXPECT_NE(readFile(path("rxout")).find("\"frames\": "), std::string::npos);
    }
  }
}

TEST_F(TorvaModem, HelpGoesToStandardOutput) {
  Result r = run({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("tx"), std::string::npos);
  EXPECT_TRUE(r.err.empty());
}

}  // namespace
