// The heard log: its ADIF text, the file as an independent ADIF reader
// sees it, failures that leave the file whole, a log that cannot be
// written at once (another program's lock, a name that is no regular file)
// and the writer that keeps its records, and the log that the terminal and
// `torva-modem rx --log` write from a received signal, neither of which
// waits on the file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <optional>
#include <string>
#include <thread>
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
#include "station/HeardLogWriter.h"
#include "station/WavFile.h"
#include "torva/Version.h"
#include "tools/ChannelSimulator.h"
#include "tools/ModemSession.h"
#include "tools/TransmitSession.h"

extern char** environ;

namespace torva {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::AdifContents;
using test::AdifReader;
using test::TempDir;

// Builds the fixed UTC instants that the tests compare against. The fields are converted to what
// std::tm counts (years from 1900, months from 0), and timegm reads them as UTC, so the machine's
// time zone has no influence as it would with mktime.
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

// Returns the file's bytes unchanged. A file that cannot be opened gives an empty string instead
// of an exception, so the failure messages below can call it without checking first.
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
  // The number in each tag is the length of the value that follows: "G4XYZ/P JOHN" is 7 + 1 + 4 =
  // 12. Frequencies are given in Hz and written in MHz with six decimals, so 144300125 keeps its
  // last hertz as 144.300125. The value 987.25 is an exact tie in binary and rounds to the even
  // digit, 987.2. Without a dial frequency the FREQ field is left out, not written as empty or
  // zero.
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
  // The length of the version is computed from the macro, so a new version number does not break
  // the test. The timestamp's 15 characters are eight digits of date, a space and six of time.
  EXPECT_EQ(HeardLog::header(utc(2026, 12, 22, 9, 5, 1)),
            "Torva heard log: callsigns received on digital voice\n<ADIF_VER:5>3.1.4\n<PROGRAMID:5>torva\n"
            "<PROGRAMVERSION:" + std::to_string(std::string(TORVA_VERSION).size()) + ">" TORVA_VERSION
            "\n<CREATED_TIMESTAMP:15>20261222 090501\n<EOH>\n");
}

TEST(HeardLog, SnrFigureFollowsThePhaseErrorPowerWithTheMetersFloor) {
  // The figures follow 10*log10(15 / power): 1.5 gives 10 dB and 30 gives -3.01 dB. Powers below
  // 0.01 count as 0.01, which caps the result at 10*log10(1500) = 31.76 dB. Zero and NaN give that
  // same cap, so neither infinity nor NaN reaches the log.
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
    const HeardEntry e = heardEntry(c.call, c.line, at, 20.0, 1234.5, 7074000.0);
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
// A log that cannot be written at once: held locks, files that are none.

// The log's lock held through an open file description of the test's own
// (flock locks belong to one, so the log's own open conflicts with it, as
// another program's would).
class HeldLock {
 public:
  explicit HeldLock(const std::string& path) : fd_(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644)) {
    locked_ = fd_ >= 0 && ::flock(fd_, LOCK_EX) == 0;
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  bool locked() const { return locked_; }
  // From any thread (a test's watchdog too).
  void release() {
    if (const int fd = fd_.exchange(-1); fd >= 0) ::close(fd);
  }

 private:
  std::atomic<int> fd_;
  bool locked_ = false;
};

// Runs work on a thread of its own and waits for it, with a generous limit
// (a guard against a hang, not a measure of speed); past the limit rescue
// frees what work waits on, and the result is false.
template <typename Work>
bool returnsWithin(std::chrono::seconds limit, Work work, const std::function<void()>& rescue) {
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    done = true;
  });
  const bool inTime = test::waitFor([&] { return done.load(); }, limit);
  if (!inTime) rescue();
  worker.join();
  return inTime;
}

// Status lines from any thread.
class Lines {
 public:
  HeardLog::Messages sink() {
    return [this](const char* line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.emplace_back(line);
    };
  }
  std::vector<std::string> get() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }
  bool has(const std::string& line) const {
    const auto all = get();
    return std::find(all.begin(), all.end(), line) != all.end();
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

HeardEntry entryFor(const std::string& call, int minute = 0) {
  return {call, utc(2026, 12, 22, 13, minute % 60, 0), 7074000.0, 12.0, 1500.0, ""};
}

std::vector<std::string> loggedCalls(const std::string& path) {
  AdifContents contents;
  std::string error;
  EXPECT_TRUE(AdifReader::read(path, contents, error)) << error << "\n" << slurp(path);
  std::vector<std::string> calls;
  for (auto& r : contents.records) calls.push_back(r["call"]);
  return calls;
}

TEST(HeardLog, AHeldLockEndsTheAppendWithoutWritingAndTheNextOneWritesOnceItIsFree) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "heard.adi";
  HeldLock held(path);
  ASSERT_TRUE(held.locked());
  Lines lines;
  int asked = 0;
  HeardLog log(path, lines.sink(), [&] { return ++asked > 3; });
  HeardLog::Result result = HeardLog::Result::Written;
  ASSERT_TRUE(returnsWithin(30s, [&] { result = log.append(entryFor("DL1ABC")); }, [&] { held.release(); }))
      << "the append waited for the lock";
  EXPECT_EQ(result, HeardLog::Result::Locked);
  EXPECT_EQ(asked, 4) << "the cancel hook ends the wait";
  EXPECT_EQ(log.failure(), "locked by another program");
  EXPECT_TRUE(lines.get().empty()) << "a lock is the caller's to report";
  EXPECT_EQ(fs::file_size(path), 0u);

  // Without a hook the wait ends at its bound.
  HeardLog unhooked(path, lines.sink());
  ASSERT_TRUE(returnsWithin(30s, [&] { result = unhooked.append(entryFor("DL1ABC")); }, [&] { held.release(); }));
  EXPECT_EQ(result, HeardLog::Result::Locked);

  held.release();
  EXPECT_EQ(log.append(entryFor("DL1ABC")), HeardLog::Result::Written);
  EXPECT_EQ(log.failure(), "");
  EXPECT_EQ(loggedCalls(path), std::vector<std::string>{"DL1ABC"});
}

// What an append did in a child process, stopped by the test if it hangs.
struct ChildAppend {
  bool finished = false;
  int result = -1;  // a HeardLog::Result
  std::vector<std::string> lines;
};

ChildAppend appendInChild(const std::string& path) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  const pid_t child = fork();
  if (child == 0) {
    ::close(ends[0]);
    std::string text;
    HeardLog log(path, [&](const char* line) { text += std::string(line) + "\n"; });
    text = std::to_string(static_cast<int>(log.append(entryFor("DL1ABC")))) + "\n" + text;
    [[maybe_unused]] const ssize_t written = ::write(ends[1], text.data(), text.size());
    _exit(0);
  }
  ::close(ends[1]);
  ChildAppend outcome;
  int status = 0;
  outcome.finished = test::waitFor([&] { return waitpid(child, &status, WNOHANG) == child; }, 30000ms);
  if (!outcome.finished) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::string text;
  char chunk[512];
  for (ssize_t n; (n = ::read(ends[0], chunk, sizeof chunk)) > 0;) text.append(chunk, static_cast<std::size_t>(n));
  ::close(ends[0]);
  std::istringstream in(text);
  std::string line;
  if (std::getline(in, line)) outcome.result = std::stoi(line);
  while (std::getline(in, line)) outcome.lines.push_back(line);
  return outcome;
}

// Opening a FIFO for writing waits for a reader, and a device may act on
// being opened: only a regular file is opened, a link to one followed.
TEST(HeardLog, OnlyARegularFileIsWrittenAndNothingElseMakesItWait) {
  TempDir dir;
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }, "not a regular file"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "not a regular file"},
      {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); }, "not a regular file"},
      {"a link loop",
       [](const std::string& p) {
         fs::create_symlink(p + ".other", p);
         fs::create_symlink(p, p + ".other");
       },
       "Too many levels of symbolic links"},
      {"a link into a missing folder",
       [&](const std::string& p) { fs::create_symlink(dir / "missing/heard.adi", p); }, "No such file or directory"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / ("log" + std::to_string(n++) + ".adi");
    c.make(path);
    struct stat before {};
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    const ChildAppend outcome = appendInChild(path);
    ASSERT_TRUE(outcome.finished) << "the append hung";
    EXPECT_EQ(outcome.result, static_cast<int>(HeardLog::Result::Failed));
    EXPECT_EQ(outcome.lines, std::vector<std::string>{"Heard log: cannot write " + path + ": " + c.reason});
    std::string reason;
    EXPECT_FALSE(HeardLog(path).writable(reason));
    EXPECT_EQ(reason, c.reason);
    struct stat after {};
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode, before.st_mode) << "the node was replaced";
    EXPECT_FALSE(fs::exists(dir / "missing")) << "the link's folder was made";
  }
  // A FIFO with a reader is refused as well, and the reader gets nothing.
  const std::string fifo = dir / "read.adi";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const ChildAppend outcome = appendInChild(fifo);
  ASSERT_TRUE(outcome.finished);
  EXPECT_EQ(outcome.result, static_cast<int>(HeardLog::Result::Failed));
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0) << "something was written into the FIFO";
  ::close(reader);
}

TEST(HeardLog, ALinkToARegularFileIsFollowedAndStaysALink) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  fs::create_directory(dir.path() / "logs");
  const std::string target = dir / "logs/heard.adi";
  ASSERT_EQ(HeardLog(target).append(entryFor("DL1ABC")), HeardLog::Result::Written);
  fs::create_symlink("logs/heard.adi", dir.path() / "heard.adi");
  // A dangling link into an existing folder: the file it names is made.
  fs::create_symlink("logs/new.adi", dir.path() / "new.adi");
  for (const char* name : {"heard.adi", "new.adi"}) {
    SCOPED_TRACE(name);
    std::string reason;
    EXPECT_TRUE(HeardLog(dir / name).writable(reason)) << reason;
    EXPECT_EQ(HeardLog(dir / name).append(entryFor("G4XYZ")), HeardLog::Result::Written);
    EXPECT_TRUE(fs::is_symlink(dir.path() / name));
  }
  EXPECT_EQ(loggedCalls(target), (std::vector<std::string>{"DL1ABC", "G4XYZ"}));
  EXPECT_EQ(loggedCalls(dir / "logs/new.adi"), std::vector<std::string>{"G4XYZ"});
}

// The writer keeps what a held lock keeps out, in order, writes it once the
// lock goes, and says so, once each way.
TEST(HeardLogWriter, RecordsWaitForAHeldLockInOrderAndGoInOnceItIsFree) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "heard.adi";
  HeldLock held(path);
  ASSERT_TRUE(held.locked());
  Lines lines;
  HeardLogWriter writer(path, lines.sink());
  const std::string locked = "Heard log: " + path + " is locked by another program; the records wait until it is free";
  writer.add(entryFor("DL1ABC", 1));
  ASSERT_TRUE(test::waitFor([&] { return lines.has(locked); }, 30000ms)) << "no line about the lock";
  writer.add(entryFor("G4XYZ/P", 2));
  writer.add(entryFor("PA3XYZ", 3));
  // Through at least one more try at the lock.
  std::this_thread::sleep_for(HeardLogWriter::kRetryInterval + HeardLog::kLockWait);
  EXPECT_EQ(writer.waiting(), 3u);
  EXPECT_EQ(fs::file_size(path), 0u);
  EXPECT_EQ(lines.get(), std::vector<std::string>{locked}) << "said once";

  held.release();
  ASSERT_TRUE(test::waitFor([&] { return lines.get().size() == 2; }, 30000ms)) << "not written after the lock went";
  EXPECT_EQ(writer.waiting(), 0u);
  EXPECT_EQ(lines.get()[1], "Heard log: " + path + " is written again");
  EXPECT_EQ(loggedCalls(path), (std::vector<std::string>{"DL1ABC", "G4XYZ/P", "PA3XYZ"}));
  EXPECT_EQ(slurp(path).find("<EOH>"), slurp(path).rfind("<EOH>"));
  EXPECT_TRUE(writer.finish(HeardLogWriter::kFinishWait));
}

TEST(HeardLogWriter, AtMostItsBoundOfRecordsWaitAndTheOldestGoFirst) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "heard.adi";
  HeldLock held(path);
  ASSERT_TRUE(held.locked());
  Lines lines;
  HeardLogWriter writer(path, lines.sink());
  constexpr std::size_t kExtra = 7;
  const std::size_t total = HeardLogWriter::kMaxWaiting + kExtra;
  for (std::size_t i = 0; i < total; ++i) writer.add(entryFor("K" + std::to_string(i)));
  const std::string dropped = "Heard log: 500 records already wait for " + path + "; the oldest are dropped";
  const std::string locked = "Heard log: " + path + " is locked by another program; the records wait until it is free";
  ASSERT_TRUE(test::waitFor([&] { return lines.has(dropped) && lines.has(locked); }, 30000ms));
  EXPECT_EQ(writer.waiting(), HeardLogWriter::kMaxWaiting);
  held.release();
  const std::string again = "Heard log: " + path + " is written again; 7 records could not wait and were dropped";
  ASSERT_TRUE(test::waitFor([&] { return lines.has(again); }, 30000ms)) << ::testing::PrintToString(lines.get());
  const std::vector<std::string> calls = loggedCalls(path);
  ASSERT_EQ(calls.size(), HeardLogWriter::kMaxWaiting);
  for (std::size_t i = 0; i < calls.size(); ++i) ASSERT_EQ(calls[i], "K" + std::to_string(i + kExtra)) << i;
  const std::vector<std::string> said = lines.get();
  EXPECT_EQ(std::count(said.begin(), said.end(), dropped), 1);
}

// Finishing waits for a held lock only so long, or until cancelled, and
// then says what is left.
TEST(HeardLogWriter, FinishingGivesUpOnAHeldLockAfterItsWaitOrWhenCancelled) {
  TempDir dir;
  const std::string path = dir / "heard.adi";
  HeldLock held(path);
  ASSERT_TRUE(held.locked());
  const std::string left = "Heard log: 1 record not written to " + path + ": locked by another program";
  {
    Lines lines;
    HeardLogWriter writer(path, lines.sink());
    writer.add(entryFor("DL1ABC"));
    bool written = true;
    ASSERT_TRUE(returnsWithin(30s, [&] { written = writer.finish(200ms); }, [&] { held.release(); }));
    EXPECT_FALSE(written);
    ASSERT_FALSE(lines.get().empty());
    EXPECT_EQ(lines.get().back(), left);
  }
  {
    Lines lines;
    std::atomic<bool> stop{false};
    HeardLogWriter writer(path, lines.sink(), [&] { return stop.load(); });
    writer.add(entryFor("DL1ABC"));
    ASSERT_TRUE(test::waitFor([&] { return !lines.get().empty(); }, 30000ms));
    stop = true;
    bool written = true;
    // Far longer than the guard: only the cancel ends it in time.
    ASSERT_TRUE(returnsWithin(30s, [&] { written = writer.finish(std::chrono::minutes(10)); }, [&] { held.release(); }));
    EXPECT_FALSE(written);
    EXPECT_EQ(lines.get().back(), left);
  }
  EXPECT_EQ(fs::file_size(path), 0u);
}

// ---------------------------------------------------------------------------
// The terminal's log from a received signal.

using test::randomFrames;

// Makes the samples of one over with the given callsign and random voice frames. It counts 25
// frames to the second, so 8 seconds are 200 frames; a fraction of a frame is cut off. Each over
// in these tests has a seed of its own.
std::vector<int16_t> over(const std::string& callsign, double seconds, uint32_t seed) {
  TransmitSettings settings;
  settings.callsign = callsign;
  return transmitFrames(randomFrames(static_cast<int>(seconds * 25), seed), settings);
}

// Where the dial frequency comes from: given by the caller, or read from
// a CAT rig (a real rigctld running Hamlib's dummy rig).
enum class DialSource { Caller, CatRig };

// The signal on the port's radio input (device 0), silence after it and on
// every other input; played counts the radio's samples handed out.
void playOnRadio(SimulatedPort& port, const std::vector<int16_t>& signal, std::atomic<std::size_t>& played) {
  port.setSource([&signal, &played](int device, int16_t* block, int length) {
    for (int i = 0; i < length; ++i) {
      const std::size_t at = played + static_cast<std::size_t>(i);
      block[i] = device == 0 && at < signal.size() ? signal[at] : int16_t(0);
    }
    if (device == 0) played += static_cast<std::size_t>(length);
  });
}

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
  // twice real time, ticked in real time.
  std::vector<int16_t> signal = over("DL1ABC", 8, 1);
  const std::vector<int16_t> second = over("G4XYZ/P", 8, 2);
  signal.insert(signal.end(), second.begin(), second.end());
  std::atomic<std::size_t> played{0};
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 2.0);
  playOnRadio(port, signal, played);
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
  while (played < signal.size() + 2 * 48000 && std::chrono::steady_clock::now() < limit) {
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

// The text line through two overs back to back and the silence after: each
// over's call once confirmed, nothing half heard, nothing made of the end
// of one over and the start of the next, and nothing once the signal ends.
TEST(CallsignTextLine, TwoQuickOversShowEachCallAloneThenNothing) {
  std::vector<int16_t> signal = over("DL1AB", 6, 3);
  const std::vector<int16_t> second = over("8G4XYZ/P", 6, 4);
  signal.insert(signal.end(), second.begin(), second.end());
  std::atomic<std::size_t> played{0};
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 2.0);
  playOnRadio(port, signal, played);
  test::RecordingLines lines;
  test::TestTerminal terminal(port, lines, {});
  terminal.startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  terminal->startProcessing();
  // Ticked at twice real time too, as the signal is played.
  std::vector<std::string> confirmed;  // in the order shown
  std::vector<std::string> shown;       // every callsign text, tentative or not
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (played < signal.size() + 3 * 48000 && std::chrono::steady_clock::now() < limit) {
    const Terminal::TickResult result = terminal->tick();
    if (result.text && result.textKind != Terminal::TickResult::Kind::Status) {
      shown.push_back(*result.text);
      if (result.textKind == Terminal::TickResult::Kind::Callsign) confirmed.push_back(*result.text);
    }
    std::this_thread::sleep_for(75ms);
  }
  EXPECT_TRUE(terminal->stop());
  ASSERT_GE(played, signal.size()) << "the signal was not played";
  for (const std::string& text : shown) {
    EXPECT_TRUE(text == "DL1AB" || text == "8G4XYZ/P" || text.empty()) << ::testing::PrintToString(shown);
  }
  EXPECT_EQ(confirmed, (std::vector<std::string>{"DL1AB", "8G4XYZ/P", ""})) << ::testing::PrintToString(shown);
}

// The terminal's timer goes on while the log cannot be written: a log kept
// locked by another program (the record follows once the lock goes) or a
// FIFO at its name (refused, said in the text line). A watchdog frees a
// tick stuck on the file, so that such a fault fails the test instead of
// hanging it.
enum class StuckLog { Locked, Fifo };

class HeardLogTerminalStuck : public ::testing::TestWithParam<StuckLog> {};

TEST_P(HeardLogTerminalStuck, TicksGoOnWhileTheLogCannotBeWrittenAndTheTextLineSaysSo) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  const std::string path = dir / "heard.adi";
  std::optional<HeldLock> held;
  if (GetParam() == StuckLog::Locked) {
    held.emplace(path);
    ASSERT_TRUE(held->locked());
  } else {
    ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  }
  std::atomic<bool> finished{false};
  std::atomic<bool> rescued{false};
  std::thread watchdog([&] {
    if (test::waitFor([&] { return finished.load(); }, 60000ms)) return;
    rescued = true;
    if (GetParam() == StuckLog::Locked) {
      held->release();
    } else {
      // A reader lets a writer's open go on. Left open: a writer to a FIFO
      // without a reader would be killed by SIGPIPE.
      ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
  });
  struct Joined {
    std::atomic<bool>& finished;
    std::thread& thread;
    ~Joined() {
      finished = true;
      thread.join();
    }
  } joined{finished, watchdog};

  const std::vector<int16_t> signal = over("DL1ABC", 8, 7);
  std::atomic<std::size_t> played{0};
  SimulatedPort port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, 4.0);
  playOnRadio(port, signal, played);
  test::RecordingLines keyingLines;
  Lines messages;
  std::optional<test::TestTerminal> terminal;
  terminal.emplace(port, keyingLines, test::TerminalSetUp{.heardLogPath = path, .deviceMessages = messages.sink()});
  (*terminal).startUp({.txOutputDevice = 0, .voiceInputDevice = 1, .voiceOutputDevice = 1, .rxInputDevice = 0});
  (*terminal)->startProcessing();
  std::vector<std::string> shown;  // what the text line was given
  int ticks = 0;
  const auto tickUntil = [&](const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + 30s;
    while (!done() && std::chrono::steady_clock::now() < limit) {
      const Terminal::TickResult result = (*terminal)->tick();
      ++ticks;
      if (result.text) shown.push_back(*result.text);
      std::this_thread::sleep_for(150ms);
    }
    return done();
  };
  const std::string said = GetParam() == StuckLog::Locked
                               ? "Heard log: " + path + " is locked by another program; the records wait until it is free"
                               : "Heard log: cannot write " + path + ": not a regular file";
  // The call is heard, queued and tried while the file is stuck; the timer
  // shows the line the writer gives, so ticks went on after the record.
  ASSERT_TRUE(tickUntil([&] { return played >= signal.size() + 48000 && std::count(shown.begin(), shown.end(), said) > 0; }))
      << "shown: " << ::testing::PrintToString(shown);
  EXPECT_FALSE(rescued) << "a tick waited on the log";
  EXPECT_TRUE(std::any_of(shown.begin(), shown.end(), [](const std::string& t) { return t.find("DL1ABC") != t.npos; }))
      << "the callsign reached the text line";
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  if (GetParam() == StuckLog::Fifo) {
    EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the FIFO was replaced";
    // Closing gives up on the record at once, with a line.
    EXPECT_TRUE((*terminal)->stop());
    terminal.reset();
    EXPECT_TRUE(messages.has("Heard log: 1 record not written to " + path + ": not a regular file"))
        << ::testing::PrintToString(messages.get());
    return;
  }
  EXPECT_EQ(st.st_size, 0) << "written under another program's lock";
  held->release();
  const std::string again = "Heard log: " + path + " is written again";
  EXPECT_TRUE(tickUntil([&] { return std::count(shown.begin(), shown.end(), again) > 0; }))
      << "shown: " << ::testing::PrintToString(shown);
  EXPECT_TRUE((*terminal)->stop());
  terminal.reset();
  EXPECT_EQ(loggedCalls(path), std::vector<std::string>{"DL1ABC"});
}

INSTANTIATE_TEST_SUITE_P(Log, HeardLogTerminalStuck, ::testing::Values(StuckLog::Locked, StuckLog::Fifo),
                         [](const auto& info) { return info.param == StuckLog::Locked ? "Locked" : "Fifo"; });

// ---------------------------------------------------------------------------
// torva-modem rx --log.

struct ModemRun {
  // Stays -1 when the command did not exit normally, so it cannot be confused with an exit status.
  int status = -1;
  std::string out, err;
};

// Runs the program through the shell and gathers its exit status and both output streams.
// Arguments are put in single quotes, so spaces are fine but an argument must not contain a single
// quote itself. Each run overwrites the stdout and stderr files in the folder, so they hold the
// latest run only.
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

// torva-modem running on its own, stopped by the test (by its PID) if it
// does not end within a generous limit.
class ModemProcess {
 public:
  ModemProcess(const std::vector<std::string>& args, const TempDir& dir) : dir_(dir) {
    std::vector<std::string> all{TORVA_MODEM_PATH};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, (dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, (dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~ModemProcess() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  ModemProcess(const ModemProcess&) = delete;
  ModemProcess& operator=(const ModemProcess&) = delete;

  bool started() const { return pid_ > 0; }
  void signal(int number) const { kill(pid_, number); }
  // Its run once it has ended; status -1 (and the process killed) when it
  // had not within the limit.
  ModemRun finish(std::chrono::seconds limit = 60s) {
    ModemRun r;
    int status = 0;
    ended_ = test::waitFor([&] { return waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended_) return r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = slurp(dir_ / "stdout");
    r.err = slurp(dir_ / "stderr");
    return r;
  }

 private:
  const TempDir& dir_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

void writeRecording(const std::string& path, const std::vector<int16_t>& signal) {
  WavFile wav;
  std::string error;
  ASSERT_TRUE(wav.create(path, error)) << error;
  ASSERT_TRUE(wav.write(signal.data(), signal.size(), error)) << error;
  ASSERT_TRUE(wav.finish(error)) << error;
}

// Another program keeps the log locked while rx wants to write it: rx
// writes once the lock goes, gives up after its bounded wait with one line
// and status 2, and stops on SIGINT or SIGTERM (128 + the signal) while it
// waits. Its other outputs are in place before it writes the log, which is
// how the test knows it has come to the log.
TEST(HeardLogModem, RxLogWaitsForAHeldLockBoundedlyAndStopsOnASignal) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  writeRecording(dir / "rec.wav", over("PA3XYZ", 6, 8));
  const std::string log = dir / "heard.adi";
  const std::vector<std::string> args = {"rx", "--bits-out", dir / "b.txt", "--log", log, dir / "rec.wav"};
  struct Case {
    const char* what;
    int signal;     // sent once rx waits for the log; 0: none
    bool release;   // the lock goes once rx waits
    int status;
  };
  const Case cases[] = {
      {"the lock goes", 0, true, 0},
      {"SIGTERM while waiting", SIGTERM, false, 128 + SIGTERM},
      {"SIGINT while waiting", SIGINT, false, 128 + SIGINT},
      {"the lock stays", 0, false, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(log);
    fs::remove(dir / "b.txt");
    HeldLock held(log);
    ASSERT_TRUE(held.locked());
    ModemProcess rx(args, dir);
    ASSERT_TRUE(rx.started());
    ASSERT_TRUE(test::waitFor([&] { return fs::exists(dir / "b.txt"); }, 60000ms)) << slurp(dir / "stderr");
    if (c.signal != 0) rx.signal(c.signal);
    if (c.release) held.release();
    const ModemRun r = rx.finish();
    ASSERT_NE(r.status, -1) << "rx did not end";
    EXPECT_EQ(r.status, c.status) << r.err;
    if (c.release) {
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(loggedCalls(log), std::vector<std::string>{"PA3XYZ"});
    } else {
      EXPECT_EQ(fs::file_size(log), 0u) << "written under another program's lock";
    }
    if (c.status == 2) {
      EXPECT_EQ(r.err, "torva-modem: Heard log: 1 record not written to " + log + ": locked by another program\n");
    }
  }
}

// A log that is no regular file is refused before anything is read, with
// one line, and nothing waits on it.
TEST(HeardLogModem, RxLogRefusesWhatIsNoRegularFile) {
  TempDir dir;
  writeRecording(dir / "rec.wav", over("PA3XYZ", 2, 9));
  struct Case {
    const char* what;
    std::function<void(const std::string& path)> make;
    std::string reason;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "it exists and is not a regular file"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
      {"a link to a device", [](const std::string& p) { fs::create_symlink("/dev/null", p); },
       "it exists and is not a regular file"},
      {"a link loop",
       [](const std::string& p) {
         fs::create_symlink(p + ".other", p);
         fs::create_symlink(p, p + ".other");
       },
       "Too many levels of symbolic links"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string log = dir / ("log" + std::to_string(n++) + ".adi");
    c.make(log);
    ModemProcess rx({"rx", "--log", log, dir / "rec.wav"}, dir);
    ASSERT_TRUE(rx.started());
    const ModemRun r = rx.finish();
    ASSERT_NE(r.status, -1) << "rx hung";
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "torva-modem: cannot write " + log + ": " + c.reason + "\n");
    EXPECT_EQ(r.out, "") << "the recording was read";
  }
}

// A station 37 Hz off the frequency the receiver starts on: it is found,
// and the log holds where it was heard, not where the receiver started.
TEST(HeardLogModem, RxLogHoldsTheFrequencyTheSignalWasFoundOn) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  std::vector<double> air(48000, 0.0);
  for (const int16_t v : over("PA3XYZ", 8, 10)) air.push_back(v);
  ChannelSettings channel;
  channel.offsetHz = 37.0;
  channel.snrDb = 25.0;
  ChannelSimulator(channel, meanPower(air.data() + 48000, air.size() - 48000)).process(air.data(), air.data(), air.size());
  std::vector<int16_t> signal;
  for (const double v : air) signal.push_back(toBlockSample(v));
  writeRecording(dir / "rec.wav", signal);
  const std::string log = dir / "heard.adi";
  const ModemRun r = runModem({"rx", "--log", log, dir / "rec.wav"}, dir);
  ASSERT_EQ(r.status, 0) << r.err;
  AdifContents contents;
  std::string error;
  ASSERT_TRUE(AdifReader::read(log, contents, error)) << error;
  ASSERT_EQ(contents.records.size(), 1u) << slurp(log);
  EXPECT_EQ(contents.records[0]["call"], "PA3XYZ");
  EXPECT_NEAR(std::stod(contents.records[0]["app_torva_audio_freq"]), 1537.0, 1.0);
}

TEST(HeardLogModem, RxLogAppendsTheOversOfARecordingTimedFromTheFile) {
  if (const std::string why = AdifReader::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  TempDir dir;
  // A recording of two overs of the same call with a pause between them
  // longer than an over's gap, made by torva-modem tx from frame files.
  std::vector<int16_t> signal = over("PA3XYZ", 6, 3);
  // With 6 s of signal before it, these 8 s of silence put the start of the second over at about
  // 14 s, which the time windows below rely on.
  signal.insert(signal.end(), 48000 * 8, int16_t(0));
  const std::vector<int16_t> again = over("PA3XYZ", 6, 4);
  signal.insert(signal.end(), again.begin(), again.end());
  {
    WavFile wav;
    std::string error;
    ASSERT_TRUE(wav.create(dir / "rec.wav", error)) << error;
    ASSERT_TRUE(wav.write(signal.data(), signal.size(), error)) << error;
    // The file must be complete before its times are set, because a later write would move the
    // modification time again.
    ASSERT_TRUE(wav.finish(error)) << error;
  }
  // Recorded from 10:00:00 UTC on: the file was last written when it ended.
  const auto start = utc(2026, 12, 21, 10, 0, 0);
  // The length in milliseconds is samples * 1000 / 48000, so 960000 samples would put the end at
  // 10:00:20. The program has to work back from this end to the start to place each over.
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
    // Seconds since the full hour, from the HHMMSS text: "100014" gives 14 + 60 * 0 = 14. The hour
    // is checked separately below.
    const int seconds = std::stoi(rec["time_on"].substr(4, 2)) + 60 * std::stoi(rec["time_on"].substr(2, 2));
    EXPECT_GE(seconds, windows[i][0]) << rec["time_on"];
    EXPECT_LE(seconds, windows[i][1]) << rec["time_on"];
    EXPECT_EQ(rec["time_on"].substr(0, 2), "10");
  }

  // A second run appends; a log that cannot be written fails the command
  // with one line and leaves no file behind.
  ASSERT_EQ(runModem({"rx", "--log", log, dir / "rec.wav"}, dir).status, 0);
  // The assignment empties the contents and then passes the same object on to be filled, so the
  // four records expected next are all from this read: two from each run, with the same recording
  // logged again and not merged.
  ASSERT_TRUE(AdifReader::read(log, contents = {}, error)) << error;
  EXPECT_EQ(contents.records.size(), 4u);
  // The recording serves as the folder of the log's path, so creating the log fails with ENOTDIR
  // even for a user who may write anywhere.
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
  // A log that is the recording made is refused before the input opens.
  const ModemRun same = runModem(
      {"rx", "--input-device", "Monitor of radio-link", "--seconds", "1", "--log", dir / "v.wav", dir / "v.wav"}, dir);
  EXPECT_EQ(same.status, 2);
  EXPECT_EQ(same.err, "torva-modem: cannot write " + dir / "v.wav" + ": it is also the output " + dir / "v.wav" + "\n");
  EXPECT_FALSE(fs::exists(dir / "v.wav"));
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
