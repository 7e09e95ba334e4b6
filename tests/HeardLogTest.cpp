// The heard log: its ADIF text, the file as an independent ADIF reader
// sees it, failures that leave the file whole, and the log that the
// terminal and `torva-modem rx --log` write from a received signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <vector>

#include "AdifReader.h"
#include "DeviceTestSupport.h"
#include "PulseServer.h"
#include "RigServer.h"
#include "TempDir.h"
#include "TestFrames.h"
#include "TestTerminal.h"
#include "audio/LoopLibrary.h"
#include "audio/PulsePort.h"
#include "audio/SimulatedPort.h"
#include "audio/SoundDeviceLayer.h"
#include "station/HeardLog.h"
#include "station/WavFile.h"
#include "torva/Version.h"
#include "tools/ModemSession.h"
#include "tools/TransmitSession.h"

namespace torva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AdifContents;
using test::AdifReader;
using test::TempDir;

std::chrono::system_clock::time_point utc(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return std::chrono::system_clock::from_time_t(timegm(&t));
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(HeardLog, RecordsAreAdifFieldsWithTheirLengths) {
  struct Case {
    const char* what;
    HeardEntry entry;
    const char* text;
  };
  const Case cases[] = {
      {"dial frequency known",
       {"N0CALL", utc(2026, 12, 22, 13, 50, 12), 14236000.0, 12.34, 1512.5, ""},
       "<CALL:6>N0CALL <QSO_DATE:8>20261222 <TIME_ON:6>135012 <FREQ:9>14.236000 <MODE:12>DIGITALVOICE "
       "<APP_TORVA_SNR:4:N>12.3 <APP_TORVA_AUDIO_FREQ:6:N>1512.5 <EOR>\n"},
      {"no dial frequency, a line with more than the call, just after midnight",
       {"G4XYZ/P", utc(2027, 1, 1, 0, 0, 7), std::nullopt, 3.06, 987.25, "G4XYZ/P JOHN"},
       "<CALL:7>G4XYZ/P <QSO_DATE:8>20270101 <TIME_ON:6>000007 <MODE:12>DIGITALVOICE "
       "<APP_TORVA_SNR:3:N>3.1 <APP_TORVA_AUDIO_FREQ:5:N>987.2 <COMMENT:12>G4XYZ/P JOHN <EOR>\n"},
      {"a 2 m dial frequency with Hz resolution",
       {"DL1ABC", utc(2026, 6, 30, 23, 59, 59), 144300125.0, 31.76, 1500.0, ""},
       "<CALL:6>DL1ABC <QSO_DATE:8>20260630 <TIME_ON:6>235959 <FREQ:10>144.300125 <MODE:12>DIGITALVOICE "
       "<APP_TORVA_SNR:4:N>31.8 <APP_TORVA_AUDIO_FREQ:6:N>1500.0 <EOR>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(HeardLog::record(c.entry), c.text);
  }
  EXPECT_EQ(HeardLog::header(utc(2026, 12, 22, 9, 5, 1)),
            "Torva heard log: callsigns received on digital voice\n<ADIF_VER:5>3.1.4\n<PROGRAMID:5>torva\n"
            "<PROGRAMVERSION:" + std::to_string(std::string(TORVA_VERSION).size()) + ">" TORVA_VERSION
            "\n<CREATED_TIMESTAMP:15>20261222 090501\n<EOH>\n");
}

TEST(HeardLog, SnrFigureFollowsThePhaseErrorPowerWithTheMetersFloor) {
  const std::pair<double, double> cases[] = {
      {15.0, 0.0}, {1.5, 10.0}, {0.15, 20.0}, {0.01, 31.76}, {0.001, 31.76}, {0.0, 31.76}, {NAN, 31.76}, {30.0, -3.01},
  };
  for (const auto& [power, db] : cases) EXPECT_NEAR(heardSnrDb(power), db, 0.01) << power;
}

TEST(HeardLog, AnEntryKeepsTheWholeLineAsCommentOnlyWhenItHoldsMore) {
  struct Case {
    const char* call;
    const char* line;
    const char* comment;
  };
  const Case cases[] = {
      {"N0CALL", "N0CALL", ""},
      {"N0CALL", "  N0CALL ", ""},
      {"DL1ABC", "DL1ABC JOHN", "DL1ABC JOHN"},
      {"DL1ABC", " DL1ABC  JOHN  ", "DL1ABC  JOHN"},
  };
  const auto at = utc(2026, 12, 22, 13, 50, 12);
  for (const Case& c : cases) {
    const HeardEntry e = heardEntry(c.call, c.line, at, 0.15, 1234.5, 7074000.0);
    EXPECT_EQ(e.call, c.call);
    EXPECT_EQ(e.comment, c.comment) << '"' << c.line << '"';
    EXPECT_EQ(e.heardAt, at);
    EXPECT_NEAR(e.snrDb, 20.0, 1e-9);
    EXPECT_EQ(e.audioFrequencyHz, 1234.5);
    EXPECT_EQ(e.dialFrequencyHz, std::optional<double>(7074000.0));
  }
}

// The entries of the round trip below and what the reader must find.
struct Logged {
  HeardEntry entry;
  std::map<std::string, std::string> fields;  // as the reader gives them, names in lower case
};

TEST(HeardLog, AnIndependentReaderReadsTheHeaderOnceAndEveryRecord) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "logs/heard.adi";  // the folder is made on the first append
  const Logged logged[] = {
      {{"N0CALL", utc(2026, 12, 22, 13, 50, 12), 7074000.0, 20.04, 1500.0, ""},
       {{"call", "N0CALL"}, {"qso_date", "20261222"}, {"time_on", "135012"}, {"freq", "7.074000"},
        {"mode", "DIGITALVOICE"}, {"app_torva_snr", "20.0"}, {"app_torva_audio_freq", "1500.0"}}},
      {{"G4XYZ/P", utc(2026, 12, 22, 13, 52, 0), std::nullopt, 8.0, 1237.5, "G4XYZ/P OP JOHN"},
       {{"call", "G4XYZ/P"}, {"qso_date", "20261222"}, {"time_on", "135200"}, {"mode", "DIGITALVOICE"},
        {"app_torva_snr", "8.0"}, {"app_torva_audio_freq", "1237.5"}, {"comment", "G4XYZ/P OP JOHN"}}},
      {{"DL1ABC", utc(2026, 12, 23, 0, 1, 2), 14236000.0, -1.5, 1812.0, ""},
       {{"call", "DL1ABC"}, {"qso_date", "20261223"}, {"time_on", "000102"}, {"freq", "14.236000"},
        {"mode", "DIGITALVOICE"}, {"app_torva_snr", "-1.5"}, {"app_torva_audio_freq", "1812.0"}}},
  };
  for (const Logged& l : logged) {
    // A fresh writer each time, as each run of the programs has.
    HeardLog log(path, [](const char* line) { ADD_FAILURE() << line; });
    EXPECT_EQ(log.append(l.entry), HeardLog::Result::Written);
  }
  AdifContents contents;
  std::string error;
  ASSERT_TRUE(AdifReader::read(path, contents, error)) << error << "\n" << slurp(path);
  EXPECT_EQ(contents.header["adif_ver"], "3.1.4");
  EXPECT_EQ(contents.header["programid"], "torva");
  EXPECT_EQ(contents.header["programversion"], TORVA_VERSION);
  EXPECT_EQ(contents.header["created_timestamp"].size(), 15u);
  ASSERT_EQ(contents.records.size(), std::size(logged)) << slurp(path);
  for (std::size_t i = 0; i < std::size(logged); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(contents.records[i], logged[i].fields);
  }
  const std::string text = slurp(path);
  EXPECT_EQ(text.find("<EOH>"), text.rfind("<EOH>")) << "a second header";
}

TEST(HeardLog, AFileThatCannotBeWrittenGivesOneLinePerRunOfFailuresAndNoException) {
  TempDir dir;
  const fs::path blocker = dir.path() / "blocker";
  std::ofstream(blocker) << "a file where the log's folder should be";
  std::vector<std::string> lines;
  HeardLog log((blocker / "heard.adi").string(), [&](const char* line) { lines.emplace_back(line); });
  const HeardEntry entry{"N0CALL", utc(2026, 12, 22, 13, 50, 12), std::nullopt, 10.0, 1500.0, ""};

  for (int i = 0; i < 3; ++i) EXPECT_EQ(log.append(entry), HeardLog::Result::Failed);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Heard log: cannot write " + (blocker / "heard.adi").string() + ": Not a directory");
  std::string reason;
  EXPECT_FALSE(log.writable(reason));

  fs::remove(blocker);  // the folder can be made now
  EXPECT_TRUE(log.writable(reason) || !fs::exists(blocker)) << reason;
  EXPECT_EQ(log.append(entry), HeardLog::Result::Written);
  EXPECT_EQ(lines.size(), 1u);

  fs::remove_all(blocker);
  std::ofstream(blocker) << "in the way again";
  EXPECT_EQ(log.append(entry), HeardLog::Result::Failed);
  EXPECT_EQ(log.append(entry), HeardLog::Result::Failed);
  EXPECT_EQ(lines.size(), 2u) << "a new run of failures is reported again, once";
}

// A record that does not fit (a full disk) is taken back whole: the file
// ends with the last complete record, and the next append is fine.
TEST(HeardLog, ARecordCutShortByAFullDiskIsTakenBack) {
  TempDir dir;
  const std::string path = dir / "heard.adi";
  const HeardEntry entry{"N0CALL", utc(2026, 12, 22, 13, 50, 12), 7074000.0, 10.0, 1500.0, "N0CALL SOME MORE TEXT"};
  ASSERT_EQ(HeardLog(path).append(entry), HeardLog::Result::Written);
  const std::string before = slurp(path);

  const pid_t child = fork();
  if (child == 0) {
    // Room for half a record more: the write stops part-way as on a full disk.
    signal(SIGXFSZ, SIG_IGN);
    const rlim_t limit = before.size() + HeardLog::record(entry).size() / 2;
    const rlimit r{limit, limit};
    setrlimit(RLIMIT_FSIZE, &r);
    const int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    _exit(HeardLog(path).append(entry) == HeardLog::Result::Written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1) << "the append reported success";
  EXPECT_EQ(slurp(path), before);
  ASSERT_EQ(HeardLog(path).append(entry), HeardLog::Result::Written);
  EXPECT_EQ(slurp(path), before + HeardLog::record(entry));
}

// ---------------------------------------------------------------------------
// The terminal's log from a received signal.

using test::randomFrames;

std::vector<int16_t> over(const std::string& callsign, double seconds, uint32_t seed) {
  TransmitSettings settings;
  settings.callsign = callsign;
  return transmitFrames(randomFrames(static_cast<int>(seconds * 25), seed), settings);
}

// Where the dial frequency comes from: given by the caller, or read from
// a CAT rig (a real rigctld running Hamlib's dummy rig).
enum class DialSource { Caller, CatRig };

class HeardLogTerminal : public ::testing::TestWithParam<DialSource> {};

TEST_P(HeardLogTerminal, EachOverOfAReceivedSignalIsLoggedOnceWithTheRigsDialFrequency) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  std::optional<test::RigServer> rig;
  if (GetParam() == DialSource::CatRig) {
    if (!test::RigServer::available()) GTEST_SKIP() << test::RigServer::unavailableReason();
    rig.emplace();
    ASSERT_TRUE(rig->running()) << rig->error();
    ASSERT_TRUE(rig->command({"F", "14236000"}));
  }
  TempDir dir;
  const std::string path = dir / "heard.adi";
  // Two overs back to back (the call changes), then silence: received at
  // four times real time, ticked in real time.
  std::vector<int16_t> signal = over("DL1ABC", 8, 1);
  const std::vector<int16_t> second = over("G4XYZ/P", 8, 2);
  signal.insert(signal.end(), second.begin(), second.end());
  std::atomic<std::size_t> played{0};
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 4.0);
  port.setSource([&](int device, int16_t* block, int length) {
    for (int i = 0; i < length; ++i) {
      const std::size_t at = played + static_cast<std::size_t>(i);
      block[i] = device == 0 && at < signal.size() ? signal[at] : int16_t(0);
    }
    if (device == 0) played += static_cast<std::size_t>(length);
  });
  test::RecordingLines lines;
  std::mutex messagesLock;
  std::vector<std::string> messages;
  test::TestTerminal terminal(port, lines, {.heardLogPath = path, .deviceMessages = [&](const char* line) {
                                              std::lock_guard<std::mutex> g(messagesLock);
                                              messages.emplace_back(line);
                                            }});
  terminal.startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  if (rig) {
    terminal->setKeyingChoice({PttMethod::Cat, RigChoice{2, rig->address(), 0}});
    // The rig's dial is read about once a second.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (!terminal->dialFrequencyHz() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
    ASSERT_EQ(terminal->dialFrequencyHz(), std::optional<double>(14236000.0));
  } else {
    terminal->setDialFrequency(14236000.0);
  }
  const auto from = std::chrono::system_clock::now();
  terminal->startProcessing();
  const auto limit = std::chrono::steady_clock::now() + 30s;
  while (played < signal.size() + 48000 && std::chrono::steady_clock::now() < limit) {
    terminal->tick();
    std::this_thread::sleep_for(150ms);
  }
  EXPECT_TRUE(terminal->stop());
  const auto to = std::chrono::system_clock::now();
  ASSERT_GE(played, signal.size()) << "the signal was not played";

  AdifContents contents;
  std::string error;
  ASSERT_TRUE(fs::exists(path)) << "nothing was logged";
  ASSERT_TRUE(AdifReader::read(path, contents, error)) << error;
  ASSERT_EQ(contents.records.size(), 2u) << slurp(path);
  const char* calls[] = {"DL1ABC", "G4XYZ/P"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(calls[i]);
    auto& r = contents.records[i];
    EXPECT_EQ(r["call"], calls[i]);
    EXPECT_EQ(r["mode"], "DIGITALVOICE");
    EXPECT_EQ(r["freq"], "14.236000");
    EXPECT_NEAR(std::stod(r["app_torva_audio_freq"]), 1500.0, 2.0);
    // A clean signal: the meter's top figure, or close to it.
    EXPECT_GT(std::stod(r["app_torva_snr"]), 20.0);
    // UTC, between the start and the end of the run.
    const std::string stamp = r["qso_date"] + r["time_on"];
    std::tm t{};
    ASSERT_NE(strptime(stamp.c_str(), "%Y%m%d%H%M%S", &t), nullptr) << stamp;
    const auto at = std::chrono::system_clock::from_time_t(timegm(&t));
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::seconds>(from));
    EXPECT_LE(at, to);
  }
  std::lock_guard<std::mutex> g(messagesLock);
  for (const auto& m : messages) EXPECT_EQ(m.find("Heard log"), std::string::npos) << m;
}

INSTANTIATE_TEST_SUITE_P(Dial, HeardLogTerminal, ::testing::Values(DialSource::Caller, DialSource::CatRig),
                         [](const auto& info) { return info.param == DialSource::Caller ? "Caller" : "CatRig"; });

// ---------------------------------------------------------------------------
// torva-modem rx --log.

struct ModemRun {
  int status = -1;
  std::string out, err;
};

ModemRun runModem(const std::vector<std::string>& args, const TempDir& dir) {
  std::string command = "'" + std::string(TORVA_MODEM_PATH) + "'";
  for (const auto& a : args) command += " '" + a + "'";
  command += " >'" + dir / "stdout" + "' 2>'" + dir / "stderr" + "'";
  ModemRun r;
  const int status = std::system(command.c_str());
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(dir / "stdout");
  r.err = slurp(dir / "stderr");
  return r;
}

TEST(HeardLogModem, RxLogAppendsTheOversOfARecordingTimedFromTheFile) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // A recording of two overs of the same call with a pause between them
  // longer than an over's gap, made by torva-modem tx from frame files.
  std::vector<int16_t> signal = over("PA3XYZ", 6, 3);
  signal.insert(signal.end(), 48000 * 8, int16_t(0));
  const std::vector<int16_t> again = over("PA3XYZ", 6, 4);
  signal.insert(signal.end(), again.begin(), again.end());
  {
    WavFile wav;
    std::string error;
    ASSERT_TRUE(wav.create(dir / "rec.wav", error)) << error;
    ASSERT_TRUE(wav.write(signal.data(), signal.size(), error)) << error;
    ASSERT_TRUE(wav.finish(error)) << error;
  }
  // Recorded from 10:00:00 UTC on: the file was last written when it ended.
  const auto start = utc(2026, 12, 21, 10, 0, 0);
  const auto end = start + std::chrono::milliseconds(signal.size() * 1000 / 48000);
  const timespec times[2] = {{std::chrono::system_clock::to_time_t(end), 0}, {std::chrono::system_clock::to_time_t(end), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "rec.wav").c_str(), times, 0), 0);

  const std::string log = dir / "heard.adi";
  const ModemRun r = runModem({"rx", "--log", log, dir / "rec.wav"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  AdifContents contents;
  std::string error;
  ASSERT_TRUE(AdifReader::read(log, contents, error)) << error;
  ASSERT_EQ(contents.records.size(), 2u) << slurp(log) << r.out;
  // Heard within each over: the first in its first 6 s, the second in the
  // 6 s after the 14 s mark.
  const int windows[2][2] = {{0, 6}, {14, 20}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    auto& rec = contents.records[i];
    EXPECT_EQ(rec["call"], "PA3XYZ");
    EXPECT_EQ(rec.count("freq"), 0u) << "no dial frequency is known here";
    EXPECT_EQ(rec["qso_date"], "20261221");
    const int seconds = std::stoi(rec["time_on"].substr(4, 2)) + 60 * std::stoi(rec["time_on"].substr(2, 2));
    EXPECT_GE(seconds, windows[i][0]) << rec["time_on"];
    EXPECT_LE(seconds, windows[i][1]) << rec["time_on"];
    EXPECT_EQ(rec["time_on"].substr(0, 2), "10");
  }

  // A second run appends; a log that cannot be written fails the command
  // with one line and leaves no file behind.
  ASSERT_EQ(runModem({"rx", "--log", log, dir / "rec.wav"}, dir).status, 0);
  ASSERT_TRUE(AdifReader::read(log, contents = {}, error)) << error;
  EXPECT_EQ(contents.records.size(), 4u);
  const ModemRun bad = runModem({"rx", "--log", dir / "rec.wav/heard.adi", dir / "rec.wav"}, dir);
  EXPECT_EQ(bad.status, 2);
  EXPECT_EQ(bad.err, "torva-modem: cannot write " + dir / "rec.wav/heard.adi" + ": Not a directory\n");
}

// A live input: torva-modem listens to the radio sink's monitor of a
// private sound server while another program plays two overs into it.
TEST(HeardLogModem, RxLogFromALiveInputLogsEachOverAtTheTimeOfDay) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  if (!test::PulseServer::available()) GTEST_SKIP() << test::PulseServer::unavailableReason();
  test::PulseServer server;
  if (!server.running()) GTEST_SKIP() << "no sound server could be started: " << server.error();
  TempDir dir;
  const std::string log = dir / "heard.adi";
  const auto from = std::chrono::system_clock::now();
  // Started first: it must be listening before the signal comes.
  std::string command = "'" + std::string(TORVA_MODEM_PATH) + "' rx --input-device 'Monitor of radio-link' --seconds 16 --log '" +
                        log + "' >'" + dir / "stdout" + "' 2>'" + dir / "stderr" + "'";
  std::thread modem([&] { EXPECT_EQ(std::system(command.c_str()), 0) << slurp(dir / "stderr"); });
  struct Joined {
    std::thread& thread;
    ~Joined() {
      if (thread.joinable()) thread.join();
    }
  } joined{modem};

  std::vector<int16_t> signal(48000, int16_t(0));
  for (const auto& part : {over("DL1ABC", 5, 5), over("G4XYZ/P", 5, 6)}) signal.insert(signal.end(), part.begin(), part.end());
  {
    PulsePort port;
    LoopLibrary loop;
    SoundDeviceLayer devices(port, loop, [](const char*) {});
    devices.enumerateSoundDevices(48000, "/nonexistent");
    const int sink = devices.deviceIndex(WaveDirection::Output, "radio-link");
    ASSERT_GE(sink, 0);
    devices.startOutput(kBlockLength);
    devices.selectOutputDevice(sink, true);
    // torva-modem's input is open when the server lists a third reader
    // (beside the two that keep the monitors quick).
    ASSERT_TRUE(test::waitFor(
        [&] {
          const auto readers = server.pactl({"list", "short", "source-outputs"});
          return readers && std::count(readers->begin(), readers->end(), '\n') >= 3;
        },
        10s))
        << "torva-modem did not open its input; " << slurp(dir / "stderr");
    signal.resize((signal.size() / kBlockLength + 1) * kBlockLength, 0);
    for (std::size_t at = 0; at < signal.size(); at += kBlockLength) devices.writeOutputBlock(signal.data() + at);
    devices.releaseSoundDevices();
  }
  modem.join();
  const auto to = std::chrono::system_clock::now();

  AdifContents contents;
  std::string error;
  ASSERT_TRUE(fs::exists(log)) << "nothing logged; " << slurp(dir / "stdout") << slurp(dir / "stderr");
  ASSERT_TRUE(AdifReader::read(log, contents, error)) << error;
  ASSERT_EQ(contents.records.size(), 2u) << slurp(log) << slurp(dir / "stdout");
  const char* calls[] = {"DL1ABC", "G4XYZ/P"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto& r = contents.records[i];
    EXPECT_EQ(r["call"], calls[i]);
    std::tm t{};
    const std::string stamp = r["qso_date"] + r["time_on"];
    ASSERT_NE(strptime(stamp.c_str(), "%Y%m%d%H%M%S", &t), nullptr) << stamp;
    const auto at = std::chrono::system_clock::from_time_t(timegm(&t));
    EXPECT_GE(at, std::chrono::time_point_cast<std::chrono::seconds>(from)) << stamp;
    EXPECT_LE(at, to) << stamp;
  }
}

}  // namespace
}  // namespace torva
