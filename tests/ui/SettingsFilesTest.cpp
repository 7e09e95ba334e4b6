/*
 * Checks the settings files from both sides: first the text parsers on fixed strings, then the
 * save and load functions on real files in temporary directories. The parser tests run tables of
 * named cases and compare whole structs, so a field that must stay untouched is checked along with
 * those that change. The file tests read the saved bytes back with a reader of their own, which
 * pins the format independently of the load functions. Later tests cover where the settings
 * directory lies, the window size, and the pair sc.txt and devices.txt, whose modification times
 * decide whether the saved names still belong to the numbers.
 */
#include "ui/SettingsFiles.h"

#include "tests/TempDir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace torva {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

// Binary mode and an explicit length put the bytes on disk unchanged, control characters included.
// A failed open or write goes unreported, so the parent directory must exist beforehand.
void writeFile(const fs::path& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::optional<std::string> readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives nullopt, which compares unequal to any expected text, so a
  // missing file is told apart from an empty one.
  if (!in) return std::nullopt;
  std::ostringstream text;
  // For an empty file this insertion sets the fail bit on the string stream, but str() still
  // returns "", so the result stays right.
  text << in.rdbuf();
  return text.str();
}

// Every field starts at 7 so that "kept its previous value" is visible.
constexpr DeviceChoices kPrevious{7, 7, 7, 7};

// A 7 in expected means the parser must leave that field alone, because the test starts from
// kPrevious.
struct DeviceCase {
  const char* name;
  std::string content;
  DeviceChoices expected;
};

// Has no state of its own; it gives the suite its parameter type and the name that the
// instantiation below refers to.
class DeviceChoicesParse : public testing::TestWithParam<DeviceCase> {};

TEST_P(DeviceChoicesParse, ReadsPositionally) {
  DeviceChoices choices = kPrevious;
  parseDeviceChoices(GetParam().content, choices);
  EXPECT_EQ(choices, GetParam().expected);
}

// The reader takes pairs of a number and a label and stops at the first number it cannot read,
// leaving the later fields alone. "0 1 2 3" therefore gives 0 with label "1" and 2 with label "3",
// hence {0, 2, 7, 7}. "12abc SCouttx" gives 12 with label "abc", then stops because SCouttx is no
// number. A number beyond 32 bits counts as unreadable too: it is not clamped, and its field keeps
// the 7.
INSTANTIATE_TEST_SUITE_P(
    Contents, DeviceChoicesParse,
    testing::Values(
        DeviceCase{"FourLines", "0 SCouttx\n1 SCintx\n2 SCoutrx\n3 SCintx\n", {0, 1, 2, 3}},
        DeviceCase{"TwoLines", "4 SCouttx\n5 SCintx\n", {4, 5, 7, 7}},
        DeviceCase{"Empty", "", kPrevious},
        DeviceCase{"Garbage", "garbage\x01\xff", kPrevious},
        DeviceCase{"TruncatedAfterNumber", "0 SCouttx\n1", {0, 1, 7, 7}},
        DeviceCase{"TruncatedInNumber", "0 SCouttx\n-", {0, 7, 7, 7}},
        DeviceCase{"BadThirdNumber", "1 a\n2 b\nx c\n3 d\n", {1, 2, 7, 7}},
        DeviceCase{"NegativeStaysAsRead", "-1 SCouttx\n-1 SCintx\n0 SCoutrx\n+2 SCintx\n", {-1, -1, 0, 2}},
        DeviceCase{"WindowsLineEnds", "0 SCouttx\r\n1 SCintx\r\n2 SCoutrx\r\n3 SCintx\r\n", {0, 1, 2, 3}},
        // The pairs are not tied to lines: a missing label takes the next number.
        DeviceCase{"NumbersWithoutLabels", "0 1 2 3\n", {0, 2, 7, 7}},
        DeviceCase{"LabelGluedToNumber", "12abc SCouttx\n", {12, 7, 7, 7}},
        DeviceCase{"OverlongLabel", "1 " + std::string(5000, 'w') + "\n2 x\n3 y\n4 z\n", {1, 2, 3, 4}},
        DeviceCase{"OutOfRangeNumber", "0 a\n99999999999 b\n2 c\n3 d\n", {0, 7, 7, 7}},
        DeviceCase{"Int32Limits", "2147483647 a -2147483648 b 2147483648 c", {INT32_MAX, INT32_MIN, 7, 7}}),
    [](const auto& info) { return info.param.name; });

struct CallsignCase {
  const char* name;
  std::string content;
  std::string expected;
};

class CallsignParse : public testing::TestWithParam<CallsignCase> {};

TEST_P(CallsignParse, ReadsOneBoundedLine) {
  // The parser changes this string in place; the start value shows in the Empty case, where
  // nothing is read and it must survive.
  std::string callsign = "NOCALL";
  parseCallsign(GetParam().content, callsign);
  EXPECT_EQ(callsign, GetParam().expected);
}

// At most 79 characters are taken, and a line end counts as one of them: "DL1ABC\n" keeps its line
// end, while 79 letters followed by one lose it. The embedded NUL case passes the length 5, as the
// string would otherwise end at "AB" before the parser ever saw the NUL.
INSTANTIATE_TEST_SUITE_P(
    Contents, CallsignParse,
    testing::Values(
        CallsignCase{"Plain", "DL1ABC", "DL1ABC"},
        // Folding to upper case is the callsign channel's job, not the reader's.
        CallsignCase{"LowerCaseKept", "dl1abc", "dl1abc"},
        CallsignCase{"LineEndKept", "DL1ABC\n", "DL1ABC\n"},
        CallsignCase{"SecondLineIgnored", "DL1ABC\nG4XYZ\n", "DL1ABC\n"},
        CallsignCase{"Overlong", std::string(100, 'K'), std::string(79, 'K')},
        CallsignCase{"LineEndPastLimit", std::string(79, 'K') + "\n", std::string(79, 'K')},
        CallsignCase{"Empty", "", "NOCALL"},
        CallsignCase{"EmbeddedNul", std::string("AB\0CD", 5), "AB"}),
    [](const auto& info) { return info.param.name; });

// The first byte is taken as it stands, with no skipping of blanks and no check for a digit: " 3
// comport" gives a blank, not '3'. An empty file gives '\0'.
TEST(KeyingPortParse, TakesTheFirstCharacter) {
  const struct {
    std::string content;
    char expected;
  } cases[] = {{"3 comport\n", '3'}, {"0 comport\n", '0'}, {"", '\0'}, {"9", '9'}, {" 3 comport", ' '},
               {"x" + std::string(3000, 'y'), 'x'}};
  // These cases have no names, so a failure prints the content instead.
  for (const auto& c : cases) EXPECT_EQ(parseKeyingPort(c.content), c.expected) << c.content;
}

// One bad line discards the whole file, the good lines before it included: "ptt cat", "model 2",
// "colour red" gives the serial default, not Cat with model 2. A line that is merely absent keeps
// its own default, and the order of lines is free.
TEST(RigControlParse, ReadsWholeFilesOrGivesTheDefaults) {
  const KeyingChoice defaults;  // serial lines, no rig
  // Leaves the time-out to the struct's default, so it also stands for files written without a
  // timeout line.
  const KeyingChoice netRig{PttMethod::Cat, {2, "127.0.0.1:4532", 0}};  // a 5-minute time-out
  const KeyingChoice tenMinutes{PttMethod::Cat, {2, "127.0.0.1:4532", 0}, 10};
  // Limits are tested from both sides where it matters: a timeout of 60 is accepted and 61
  // refused. A repeated line is refused even when both copies agree, as in TimeOutTwice. The port
  // is the rest of its line, so blanks belong to it, but a tab in it spoils the file.
  const struct {
    const char* name;
    std::string content;
    KeyingChoice expected;
  } cases[] = {
      {"Written", "ptt cat\nmodel 2\nport 127.0.0.1:4532\nspeed 0\ntimeout 10\n", tenMinutes},
      {"WrittenBeforeTheTimeOut", "ptt cat\nmodel 2\nport 127.0.0.1:4532\nspeed 0\n", netRig},
      {"TimeOutFirst", "timeout 10\nptt cat\nmodel 2\nport 127.0.0.1:4532\n", tenMinutes},
      {"TimeOutOff", "ptt none\ntimeout 0\n", {PttMethod::None, {}, 0}},
      {"TimeOutLongest", "timeout 60\n", {PttMethod::Serial, {}, 60}},
      {"AnyOrderWindowsLineEnds", "speed 0\r\nport 127.0.0.1:4532\r\nmodel 2\r\nptt cat\r\n", netRig},
      {"SerialRig", "ptt cat\nmodel 3073\nport /dev/ttyUSB0\nspeed 19200", {PttMethod::Cat, {3073, "/dev/ttyUSB0", 19200}}},
      {"PortWithBlanks", "ptt cat\nmodel 1\nport /dev/serial/by-id/usb-My Rig-if00\n",
       {PttMethod::Cat, {1, "/dev/serial/by-id/usb-My Rig-if00", 0}}},
      {"OnlyTheMethod", "ptt none\n", {PttMethod::None, {}}},
      {"BlankLinesIgnored", "\n\nptt serial\n\n", defaults},
      {"Empty", "", defaults},
      {"UnknownMethod", "ptt vox\nmodel 2\n", defaults},
      {"UnknownLine", "ptt cat\nmodel 2\ncolour red\n", defaults},
      {"TwiceTheSameLine", "ptt cat\nptt none\n", defaults},
      {"NegativeModel", "ptt cat\nmodel -2\n", defaults},
      {"ModelOutOfRange", "ptt cat\nmodel 99999999999\n", defaults},
      {"ModelWithJunk", "ptt cat\nmodel 2x\n", defaults},
      {"SpeedOutOfRange", "ptt cat\nmodel 2\nspeed 10000001\n", defaults},
      {"ControlCharacterInPort", std::string("ptt cat\nport 127.0.0.1\t4532\n"), defaults},
      {"OverlongPort", "ptt cat\nport " + std::string(kRigPortLength + 1, 'p') + "\n", defaults},
      {"Garbage", "garbage\x01\xff", defaults},
      {"TruncatedNumber", "ptt cat\nmodel ", defaults},
      {"TimeOutOutOfRange", "ptt cat\nmodel 2\ntimeout 61\n", defaults},
      {"TimeOutNegative", "ptt cat\nmodel 2\ntimeout -1\n", defaults},
      {"TimeOutWithUnit", "ptt cat\nmodel 2\ntimeout 5min\n", defaults},
      {"TimeOutEmpty", "ptt cat\nmodel 2\ntimeout\n", defaults},
      {"TimeOutTwice", "ptt cat\ntimeout 10\ntimeout 10\n", defaults},
  };
  for (const auto& c : cases) EXPECT_EQ(parseRigControl(c.content), c.expected) << c.name;
}

TEST(SettingsFiles, WriteTheExactFormats) {
  TempDir temp;
  // Two levels are missing here, so the first save has to create the parent as well.
  const fs::path dir = temp.path() / "nested" / "torva";  // created on first save
  ASSERT_TRUE(saveDeviceChoices(dir, {0, 1, 2, 3}));
  ASSERT_TRUE(saveCallsign(dir, "DL1ABC"));
  ASSERT_TRUE(saveKeyingPort(dir, '/'));
  EXPECT_EQ(readFile(dir / "sc.txt"), "0 SCouttx\n1 SCintx\n2 SCoutrx\n3 SCintx\n");
  EXPECT_EQ(readFile(dir / "cs.txt"), "DL1ABC");
  EXPECT_EQ(readFile(dir / "txport.bin"), "/ comport\n");
  ASSERT_TRUE(saveRigControl(dir, {PttMethod::Cat, {2, "localhost:4532", 0}}));
  // The time-out was not given above; the 5 written here is the default of KeyingChoice, made
  // explicit in the file.
  EXPECT_EQ(readFile(dir / "rig.txt"), "ptt cat\nmodel 2\nport localhost:4532\nspeed 0\ntimeout 5\n");
  // Nothing but the four files: the temporaries were renamed into place.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);

  ASSERT_TRUE(saveDeviceChoices(dir, {-1, 10, 0, 2}));
  EXPECT_EQ(readFile(dir / "sc.txt"), "-1 SCouttx\n10 SCintx\n0 SCoutrx\n2 SCintx\n");
  // This text is shorter than the one it replaces, so a save that failed to cut off the old
  // content would show a leftover tail. The empty port still gets its line, with the blank after
  // the keyword.
  ASSERT_TRUE(saveRigControl(dir, {PttMethod::None, {}, 0}));
  EXPECT_EQ(readFile(dir / "rig.txt"), "ptt none\nmodel 0\nport \nspeed 0\ntimeout 0\n");
}

TEST(SettingsFiles, LoadWhatWasSaved) {
  TempDir temp;
  ASSERT_TRUE(saveDeviceChoices(temp.path(), {3, -1, 2, 1}));
  ASSERT_TRUE(saveCallsign(temp.path(), "G4XYZ/P"));
  ASSERT_TRUE(saveKeyingPort(temp.path(), '5'));
  DeviceChoices choices;
  std::string callsign = "NOCALL";
  loadDeviceChoices(temp.path(), choices);
  loadCallsign(temp.path(), callsign);
  EXPECT_EQ(choices, (DeviceChoices{3, -1, 2, 1}));
  EXPECT_EQ(callsign, "G4XYZ/P");
  EXPECT_EQ(loadKeyingPort(temp.path()), '5');
  // Covers the three methods, each saved over the previous file. The first has an empty port,
  // which must load back as empty rather than spoil the file; the last uses the longest time-out,
  // so what may be saved at the limit must also be accepted on loading.
  for (const KeyingChoice& rig : {KeyingChoice{PttMethod::None, {}, 0}, KeyingChoice{PttMethod::Serial, {}},
                                  KeyingChoice{PttMethod::Cat, {3073, "/dev/ttyUSB1", 115200}, kMaxTxTimeoutMinutes}}) {
    ASSERT_TRUE(saveRigControl(temp.path(), rig));
    EXPECT_EQ(loadRigControl(temp.path()), rig);
  }
}

TEST(SettingsFiles, MissingOrUnreadableFilesKeepTheStartValues) {
  TempDir temp;
  const fs::path missing = temp.path() / "none";
  // Here the names exist but cannot be read as files, so a check for existence alone would not be
  // enough.
  const fs::path directories = temp.path() / "dirs";  // each name is a directory
  for (const char* name : {"sc.txt", "cs.txt", "txport.bin", "rig.txt"}) fs::create_directories(directories / name);
  // The empty path joined with a name would mean a file in the working directory; it must give the
  // start values as well.
  for (const fs::path& dir : {missing, directories, fs::path()}) {
    // Declared inside the loop so that a value changed in one round cannot hide in the next.
    DeviceChoices choices;
    std::string callsign = "NOCALL";
    loadDeviceChoices(dir, choices);
    loadCallsign(dir, callsign);
    EXPECT_EQ(choices, DeviceChoices{}) << dir;
    EXPECT_EQ(callsign, "NOCALL") << dir;
    EXPECT_EQ(loadKeyingPort(dir), '\0') << dir;
    EXPECT_EQ(loadRigControl(dir), KeyingChoice{}) << dir;
  }
}

TEST(SettingsFiles, UnwritableDirectoryFailsQuietlyAndKeepsOldFiles) {
  TempDir temp;
  // A regular file where the directory should be: nothing can be created.
  writeFile(temp.path() / "blocked", "x");
  // Blocking by a regular file rather than by permissions makes the failure hold for root too,
  // whom permissions would not stop.
  const fs::path blocked = temp.path() / "blocked" / "torva";
  EXPECT_FALSE(saveDeviceChoices(blocked, {1, 1, 1, 1}));
  EXPECT_FALSE(saveCallsign(blocked, "DL1ABC"));
  EXPECT_FALSE(saveKeyingPort(blocked, '1'));
  EXPECT_FALSE(saveRigControl(blocked, KeyingChoice{}));
  EXPECT_FALSE(saveCallsign(fs::path(), "DL1ABC"));

  // A directory in place of the file: the rename fails, the temporary goes.
  fs::create_directories(temp.path() / "d" / "cs.txt");
  EXPECT_FALSE(saveCallsign(temp.path() / "d", "DL1ABC"));
  // The one entry is the directory cs.txt itself; a temporary left behind would make it two.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path() / "d"), fs::directory_iterator()), 1);
}

// Keeps the two environment variables that the test changes and puts them back afterwards, since
// they belong to the whole process and other tests run in it.
class SettingsDirectory : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"XDG_CONFIG_HOME", "HOME"}) {
      const char* value = std::getenv(name);
      // The value is copied because a later setenv may invalidate the pointer from getenv. An
      // unset variable is stored as nullopt, distinct from one set to an empty text.
      saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
  }
  // Runs even when an assertion ended the test early. A variable that was unset is removed again,
  // not set to an empty text, as programs may treat the two differently.
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_F(SettingsDirectory, FollowsXdgConfigHomeElseHome) {
  ::setenv("HOME", "/home/op", 1);
  ::setenv("XDG_CONFIG_HOME", "/cfg", 1);
  EXPECT_EQ(settingsDirectory(), fs::path("/cfg/torva"));
  ::setenv("XDG_CONFIG_HOME", "relative/cfg", 1);
  // A relative XDG_CONFIG_HOME is ignored, not resolved against the working directory; the same
  // fallback to HOME applies when it is empty or unset.
  EXPECT_EQ(settingsDirectory(), fs::path("/home/op/.config/torva"));
  ::setenv("XDG_CONFIG_HOME", "", 1);
  EXPECT_EQ(settingsDirectory(), fs::path("/home/op/.config/torva"));
  ::unsetenv("XDG_CONFIG_HOME");
  EXPECT_EQ(settingsDirectory(), fs::path("/home/op/.config/torva"));
}

// An expected nullopt means the content is refused as a whole; no case yields one side alone.
struct WindowSizeCase {
  const char* name;
  std::string content;
  std::optional<WindowSize> expected;
};

class WindowSizeParse : public testing::TestWithParam<WindowSizeCase> {};

TEST_P(WindowSizeParse, TakesOnlyTwoWholeSides) { EXPECT_EQ(parseWindowSize(GetParam().content), GetParam().expected); }

// The side limit is inclusive: 16384 passes and 16385 does not, and zero is refused as well as
// negative numbers. Anything after the second number other than the line end also refuses the
// file, as "900 600 7" shows.
INSTANTIATE_TEST_SUITE_P(
    Contents, WindowSizeParse,
    testing::Values(WindowSizeCase{"Plain", "900 600\n", WindowSize{900, 600}},
                    WindowSizeCase{"NoLineEnd", "526 333", WindowSize{526, 333}},
                    WindowSizeCase{"Largest", "16384 16384\n", WindowSize{16384, 16384}},
                    WindowSizeCase{"Empty", "", std::nullopt},
                    WindowSizeCase{"OneNumber", "900\n", std::nullopt},
                    WindowSizeCase{"ThreeNumbers", "900 600 7\n", std::nullopt},
                    WindowSizeCase{"Zero", "0 600\n", std::nullopt},
                    WindowSizeCase{"Negative", "-900 600\n", std::nullopt},
                    WindowSizeCase{"TooLarge", "16385 600\n", std::nullopt},
                    WindowSizeCase{"Huge", "99999999999 600\n", std::nullopt},
                    WindowSizeCase{"Truncated", "900 \n", std::nullopt},
                    WindowSizeCase{"Garbage", "\x01\xff 600", std::nullopt}),
    [](const testing::TestParamInfo<WindowSizeCase>& info) { return info.param.name; });

TEST(WindowSizeFile, RoundTripsAndADamagedFileGivesNone) {
  TempDir dir;
  EXPECT_EQ(loadWindowSize(dir.path()), std::nullopt);
  ASSERT_TRUE(saveWindowSize(dir.path(), {1024, 700}));
  EXPECT_EQ(readFile(dir.path() / kWindowSizeFile), std::optional<std::string>("1024 700\n"));
  EXPECT_EQ(loadWindowSize(dir.path()), (WindowSize{1024, 700}));
  // The first number is still good here, so this shows that a half-readable file is not used in
  // part.
  writeFile(dir.path() / kWindowSizeFile, "1024 x700\n");
  EXPECT_EQ(loadWindowSize(dir.path()), std::nullopt);
}

// Sets a file's modification time [s since the epoch, ns].
void setModified(const fs::path& path, time_t seconds, long nanoseconds) {
  // utimensat takes the access time first and the modification time second; both get the same
  // value, though the tests depend on the second alone.
  const struct timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
  // A fatal failure leaves just this helper, not the calling test, which goes on with the file's
  // old time.
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// Uses EXPECT because the ASSERT macros need a void function. After a failed stat the zeroed
// struct gives the time 0.
struct timespec modified(const fs::path& path) {
  // The keyword struct is needed here: the function of the same name would otherwise hide the
  // type.
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
  return info.st_mtim;
}

// Seconds and nanoseconds are kept apart so that two files changed within the same second can be
// told in order.
struct NamesAgeCase {
  const char* name;
  time_t choicesSeconds;  // sc.txt
  long choicesNanoseconds;
  time_t namesSeconds;  // devices.txt
  long namesNanoseconds;
  bool namesKept;
};

// The names go with the numbers unless sc.txt was changed after them.
TEST(SettingsFiles, TheNewerOfTheDeviceFilesWins) {
  const time_t t = 1'700'000'000;
  // With equal seconds the nanoseconds decide: numbers at 500 ms and names at 100 ms drop the
  // names, the reverse keeps them. Equal times keep them too, which matters because saving both
  // files together gives them one time.
  const NamesAgeCase cases[] = {
      {"NumbersEditedLater", t + 60, 0, t, 0, false},
      {"NumbersEditedWithinTheSecond", t, 500'000'000, t, 100'000'000, false},
      {"NamesNewer", t, 0, t + 60, 0, true},
      {"NamesNewerWithinTheSecond", t, 100'000'000, t, 500'000'000, true},
      {"SameTime", t, 250'000'000, t, 250'000'000, true},
  };
  const DeviceNames names{"radio-link", "Built-in Audio Analog Stereo", "headset-phones", "radio-link Monitor"};
  for (const auto& c : cases) {
    TempDir temp;
    writeFile(temp.path() / "sc.txt", "0 SCouttx\n1 SCintx\n2 SCoutrx\n3 SCintx\n");
    writeFile(temp.path() / "devices.txt", formatDeviceNames(names));
    // The times are set after both files are written, since writing would move them to the
    // present.
    setModified(temp.path() / "sc.txt", c.choicesSeconds, c.choicesNanoseconds);
    setModified(temp.path() / "devices.txt", c.namesSeconds, c.namesNanoseconds);
    EXPECT_EQ(loadDeviceNames(temp.path()), c.namesKept ? names : DeviceNames{}) << c.name;
    // The numbers are read whatever the age of the names; only the names can be dropped.
    DeviceChoices choices = kPrevious;
    EXPECT_TRUE(loadDeviceChoices(temp.path(), choices)) << c.name;
    EXPECT_EQ(choices, (DeviceChoices{0, 1, 2, 3})) << c.name;
  }
}

TEST(SettingsFiles, DeviceChoicesAndNamesAreSavedWithOneTime) {
  TempDir temp;
  const fs::path dir = temp.path() / "torva";
  // The names file is one name per line, so a line end inside a name would push the later names
  // down by one. It is saved as a blank, and the empty name keeps its own empty line for the same
  // reason.
  const DeviceNames names{"radio-link", "", "headset\nphones", "radio-link Monitor"};
  ASSERT_TRUE(saveDeviceSettings(dir, {2, -1, 1, 0}, names));
  EXPECT_EQ(readFile(dir / "sc.txt"), "2 SCouttx\n-1 SCintx\n1 SCoutrx\n0 SCintx\n");
  EXPECT_EQ(readFile(dir / "devices.txt"), "radio-link\n\nheadset phones\nradio-link Monitor\n");
  // Saved over an sc.txt edited "in the future" and an old names file: the
  // two get one time, and the names are read with the numbers.
  setModified(dir / "sc.txt", 4'000'000'000, 0);
  setModified(dir / "devices.txt", 1'000'000'000, 0);
  // Free of line ends, so that the names loaded below can be compared exactly.
  const DeviceNames again{"radio-link", "mic", "headset-phones", "radio-link Monitor"};
  ASSERT_TRUE(saveDeviceSettings(dir, {0, 1, 2, 3}, again));
  const struct timespec a = modified(dir / "sc.txt"), b = modified(dir / "devices.txt");
  EXPECT_EQ(a.tv_sec, b.tv_sec);
  EXPECT_EQ(a.tv_nsec, b.tv_nsec);
  // Shows that the common time is a new one, not taken over from the old sc.txt.
  EXPECT_LT(a.tv_sec, 4'000'000'000);
  EXPECT_EQ(loadDeviceNames(dir), again);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 2);  // no temporaries left
}

// The two files are replaced together or not at all: new numbers beside old names would pair
// devices wrongly.
TEST(SettingsFiles, DeviceSettingsNotWrittenReplaceNeitherFile) {
  TempDir temp;
  ASSERT_TRUE(saveDeviceSettings(temp.path(), {0, 1, 2, 3}, {"a", "b", "c", "d"}));
  // devices.txt cannot be replaced (a directory of that name): sc.txt is
  // left as it was too.
  fs::remove(temp.path() / "devices.txt");
  fs::create_directories(temp.path() / "devices.txt");
  std::string error;
  EXPECT_FALSE(saveDeviceSettings(temp.path(), {3, 2, 1, 0}, {"d", "c", "b", "a"}, &error));
  // The message has to name the file that could not be replaced.
  EXPECT_NE(error.find("devices.txt"), std::string::npos) << error;
  EXPECT_EQ(readFile(temp.path() / "sc.txt"), "0 SCouttx\n1 SCintx\n2 SCoutrx\n3 SCintx\n");
  // An empty directory path is refused, and the error argument may be left out.
  EXPECT_FALSE(saveDeviceSettings(fs::path(), {3, 2, 1, 0}, {}));
}

}  // namespace
}  // namespace torva
