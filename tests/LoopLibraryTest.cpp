/*
 * Drives LoopLibrary with small shared objects built for the tests and checks both its side and
 * the library's side of the calls. A test loads the library through LoopLibrary first and then
 * builds a TestLoopProbe, which attaches to that same loaded copy, scripts its answers and reads
 * back what reached it. Other tests expect a load to fail and ask isLoaded whether anything stayed
 * mapped. Loaded libraries, the working directory and the environment belong to the whole process,
 * so what one test leaves behind can change the result of the next.
 */
#include "audio/LoopLibrary.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "DeviceTestSupport.h"

// TORVA_TESTLOOP_DIR holds the test loop library (tests/loop/TestLoop.cpp),
// TORVA_TESTLOOP_INCOMPLETE_DIR the same without WriteTX; both are absolute
// build directories of their own, never the program's library directory.

namespace torva {
namespace {

namespace fs = std::filesystem;

const std::string kTestLoopDir = TORVA_TESTLOOP_DIR;
const std::string kIncompleteLoopDir = TORVA_TESTLOOP_INCOMPLETE_DIR;

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the six X characters in place, so the pattern has to be a writable
    // string; afterwards it holds the name of the directory created.
    std::string pattern = (fs::temp_directory_path() / "torva-loop-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor; at worst
    // a directory stays behind in the temporary directory.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Runs a test from another working directory and returns to the old one.
class WorkingDirectory {
 public:
  // The old directory is stored before the change. If the change throws, the destructor does not
  // run, and nothing needs undoing.
  explicit WorkingDirectory(const fs::path& directory) : previous_(fs::current_path()) {
    fs::current_path(directory);
  }
  ~WorkingDirectory() { fs::current_path(previous_); }

 private:
  fs::path previous_;
};

// Whether the library file at path is loaded in this process. glibc matches
// an already loaded object by file identity, so a copy is a different one.
bool isLoaded(const std::string& path) {
  // RTLD_NOLOAD loads nothing: it gives a handle only for an object that is already mapped. That
  // handle counts as one more reference, so it is closed again below; otherwise asking would
  // itself keep the library loaded and later checks would fail.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (handle == nullptr) return false;
  dlclose(handle);
  return true;
}

// The test library's own inspection functions, reached through a second
// reference to the library LoopLibrary loaded, so both see the same state.
class TestLoopProbe {
 public:
  // Throws unless a LoopLibrary already holds the library. The reset makes counts and recorded
  // calls start from nothing, so a test can compare exact totals even after other tests used the
  // library in this process.
  TestLoopProbe() : handle_(dlopen((kTestLoopDir + "/libloop.so").c_str(), RTLD_NOW | RTLD_NOLOAD)) {
    if (handle_ == nullptr) throw std::runtime_error("the test loop library is not loaded");
    call<void (*)()>("TestLoop_reset")();
  }
  ~TestLoopProbe() { dlclose(handle_); }
  // A copy would close the same handle a second time and drop a reference that belongs to someone
  // else.
  TestLoopProbe(const TestLoopProbe&) = delete;
  TestLoopProbe& operator=(const TestLoopProbe&) = delete;

  // The cast takes the caller's word for the signature. The compiler cannot compare it with the
  // library's function, so a change there has to be repeated by hand at the call here.
  template <typename Function>
  Function call(const char* name) const {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("no ") + name);
    return reinterpret_cast<Function>(symbol);
  }
  int value(const char* name) const { return call<int (*)()>(name)(); }

  std::vector<int> pttCalls() const {
    std::vector<int> calls;
    for (int i = 0; i < value("TestLoop_pttCallCount"); ++i) {
      calls.push_back(call<int (*)(int)>("TestLoop_pttCall")(i));
    }
    return calls;
  }
  // Samples pile up over successive writes until the next reset: two blocks of 1920 give 3840
  // values, the second block starting at index 1920.
  std::vector<double> written() const {
    std::vector<double> samples;
    for (int i = 0; i < value("TestLoop_writtenCount"); ++i) {
      samples.push_back(call<double (*)(int)>("TestLoop_written")(i));
    }
    return samples;
  }
  // A list shorter than the block is repeated to fill it: four values set for a block of 1920 come
  // back as sample i = value i % 4.
  void setReadValues(const std::vector<double>& values) const {
    call<void (*)(const double*, int)>("TestLoop_setReadValues")(values.data(),
                                                                 static_cast<int>(values.size()));
  }
  // With result 0 the library refuses the block, and refusedFill is what it leaves in its buffer
  // while doing so.
  void setReadResult(unsigned char result, double refusedFill) const {
    call<void (*)(unsigned char, double)>("TestLoop_setReadResult")(result, refusedFill);
  }
  void setWriteResult(unsigned char result) const {
    call<void (*)(unsigned char)>("TestLoop_setWriteResult")(result);
  }

 private:
  void* handle_;
};

TEST(LoopLibrary, ReleasesItsPttFromAnotherThreadWhileACallHangs) {
  // The processing thread held in ReadRX (for as long as the hang file
  // exists): the PTT is still released, from another thread, in time.
  TempDir directory;
  const std::string hang = (directory.path() / "hang").string();
  std::ofstream(hang) << "";
  // Set, with the file in place, before the library is loaded or called, so that the read below is
  // sure to find it.
  ASSERT_EQ(setenv("TESTLOOP_HANG_FILE", hang.c_str(), 1), 0);
  LoopLibrary loop;
  ASSERT_TRUE(loop.loadLoopLibrary(kTestLoopDir));
  TestLoopProbe probe;
  loop.initRxRecording(48000, 1920);
  std::thread stuck([&loop] {
    std::vector<int16_t> block(1920);
    loop.readRx(block.data(), 1920);
  });
  // Waits until the library itself counts a call inside; releasing earlier could pass without
  // anything hanging. The checks from here to the join are EXPECT, because an ASSERT would return
  // with the thread still joinable, and destroying it then ends the process.
  EXPECT_TRUE(test::waitFor([&] { return probe.value("TestLoop_callsHanging") == 1; }, std::chrono::seconds(10)));
  EXPECT_TRUE(loop.releasePttWithin(std::chrono::seconds(10)));
  // One entry, a 0: the PTT was never keyed here, yet the release still reaches the library, and
  // only once.
  EXPECT_EQ(probe.pttCalls(), (std::vector<int>{0}));
  EXPECT_EQ(probe.value("TestLoop_callsHanging"), 1) << "ReadRX returned meanwhile";
  // Removing the file is what lets ReadRX return, so it must come before the join, which would
  // otherwise wait for good.
  fs::remove(hang);
  stuck.join();
  unsetenv("TESTLOOP_HANG_FILE");
}

TEST(LoopLibrary, LoadsFromItsAbsoluteDirectoryAndPassesEveryCallThrough) {
  test::StatusText errors;
  LoopLibrary loop(errors.sink());
  ASSERT_TRUE(loop.loadLoopLibrary(kTestLoopDir));
  EXPECT_TRUE(loop.present());
  EXPECT_EQ(errors.str(), "");
  TestLoopProbe probe;

  // A transmit cycle: key, start playback, blocks, unkey.
  constexpr int kBlock = 1920;
  loop.setPtt(1);
  loop.initTxPlayback(48000, kBlock);
  std::vector<int16_t> block(kBlock);
  // Spreads the samples over the 16-bit range: i = 0 gives -32768, and i = 676 gives 65572 % 65536
  // - 32768 = -32732. 97 is odd, so no value of the formula repeats within the block and a shifted
  // or swapped sample shows. The next lines put in the other extreme, zero and -1.
  for (int i = 0; i < kBlock; ++i) block[i] = static_cast<int16_t>((i * 97 % 65536) - 32768);
  block[1] = 32767;
  block[2] = 0;
  block[3] = -1;
  EXPECT_TRUE(loop.writeTx(block.data(), kBlock));
  // The library now answers 0. The block still reaches it, which is why two writes and two full
  // blocks are expected below although the second call returns false.
  probe.setWriteResult(0);
  EXPECT_FALSE(loop.writeTx(block.data(), kBlock));
  loop.setPtt(0);

  EXPECT_EQ(probe.pttCalls(), (std::vector<int>{1, 0}));
  EXPECT_EQ(probe.value("TestLoop_txInitCalls"), 1);
  EXPECT_EQ(probe.value("TestLoop_txRate"), 48000);
  EXPECT_EQ(probe.value("TestLoop_txBlockLength"), kBlock);
  EXPECT_EQ(probe.value("TestLoop_writeCalls"), 2);
  const std::vector<double> written = probe.written();
  // Has to stop the test on failure, since the loop below indexes up to the last sample of the
  // second block.
  ASSERT_EQ(written.size(), 2u * kBlock);
  for (int i = 0; i < kBlock; ++i) {
    ASSERT_EQ(written[i], static_cast<double>(block[i])) << i;
    ASSERT_EQ(written[kBlock + i], static_cast<double>(block[i])) << i;
  }

  // A receive cycle: start recording, blocks.
  loop.initRxRecording(48000, kBlock);
  EXPECT_EQ(probe.value("TestLoop_rxInitCalls"), 1);
  EXPECT_EQ(probe.value("TestLoop_rxRate"), 48000);
  EXPECT_EQ(probe.value("TestLoop_rxBlockLength"), kBlock);
  probe.setReadValues({100.0, -200.5, 32767.0, -32768.0});
  // The 7 is not in the expected pattern, so a sample that readRx leaves out is noticed.
  std::vector<int16_t> received(kBlock, 7);
  EXPECT_TRUE(loop.readRx(received.data(), kBlock));
  EXPECT_EQ(probe.value("TestLoop_readCalls"), 1);
  const int16_t pattern[] = {100, -200, 32767, -32768};
  for (int i = 0; i < kBlock; ++i) ASSERT_EQ(received[i], pattern[i % 4]) << i;
}

TEST(LoopLibrary, ReadSaturatesEveryDoubleToASample) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double in;
    int16_t out;
  };
  // Fractions are cut toward zero (-2.7 gives -2), values out of range stop at the nearest limit,
  // and NaN of either sign becomes 0. The 65536.0 case tells saturation from wrapping, which would
  // give 0. A plain cast will not do: converting an out-of-range double or a NaN to an integer is
  // undefined in C++.
  const Case cases[] = {
      {1e300, 32767},        {-1e300, -32768},   {std::nan(""), 0}, {32767.9, 32767},
      {-2.7, -2},            {inf, 32767},       {-inf, -32768},    {32768.0, 32767},
      {-32769.0, -32768},    {-32768.9, -32768}, {0.9, 0},          {-0.9, 0},
      {12345.6, 12345},      {-12345.6, -12345}, {-0.0, 0},         {1e-300, 0},
      {-std::nan(""), 0},    {65536.0, 32767},   {-32768.0, -32768}};
  // Used as the block length too, so each case is read once and sample i belongs to case i.
  constexpr int kCount = sizeof(cases) / sizeof(cases[0]);

  LoopLibrary loop;
  ASSERT_TRUE(loop.loadLoopLibrary(kTestLoopDir));
  TestLoopProbe probe;
  std::vector<double> values;
  for (const auto& c : cases) values.push_back(c.in);
  probe.setReadValues(values);
  loop.initRxRecording(48000, kCount);

  std::vector<int16_t> block(kCount, 1111);
  ASSERT_TRUE(loop.readRx(block.data(), kCount));
  for (int i = 0; i < kCount; ++i) EXPECT_EQ(block[i], cases[i].out) << "ReadRX gave " << cases[i].in;
}

TEST(LoopLibrary, ARefusedReadLeavesTheBlockAsItWas) {
  LoopLibrary loop;
  ASSERT_TRUE(loop.loadLoopLibrary(kTestLoopDir));
  TestLoopProbe probe;
  constexpr int kBlock = 1920;
  loop.initRxRecording(48000, kBlock);
  // The library writes into its buffer even while refusing the block.
  probe.setReadResult(0, -9999.0);
  std::vector<int16_t> block(kBlock, 4321);
  EXPECT_FALSE(loop.readRx(block.data(), kBlock));
  EXPECT_EQ(probe.value("TestLoop_readCalls"), 1);
  EXPECT_EQ(block, std::vector<int16_t>(kBlock, 4321));

  // The same object goes on working after a refusal, with no new start of the recording.
  probe.setReadResult(1, 0.0);
  probe.setReadValues({-5.5});
  EXPECT_TRUE(loop.readRx(block.data(), kBlock));
  EXPECT_EQ(block, std::vector<int16_t>(kBlock, -5));
}

TEST(LoopLibrary, BlockLengthsBeyondTheBufferAreRefused) {
  test::StatusText errors;
  LoopLibrary loop(errors.sink());
  ASSERT_TRUE(loop.loadLoopLibrary(kTestLoopDir));
  TestLoopProbe probe;
  // The library fills as many doubles as it was told; more than the buffer
  // holds would overrun it.
  loop.initRxRecording(48000, LoopLibrary::kBufferLength + 1);
  loop.initTxPlayback(48000, 0);
  EXPECT_EQ(probe.value("TestLoop_rxInitCalls"), 0);
  EXPECT_EQ(probe.value("TestLoop_txInitCalls"), 0);
  // The limit in the text is kBufferLength, so changing that constant means changing these
  // strings.
  EXPECT_EQ(errors.str(),
            "SDR loop library: InitRXRecording not called, block length 20001 is outside "
            "1..20000\n"
            "SDR loop library: InitTXPlayback not called, block length 0 is outside 1..20000\n");

  // One sample longer than the limit, so the caller's own memory is large enough for the refused
  // length.
  std::vector<int16_t> block(LoopLibrary::kBufferLength + 1, 3);
  EXPECT_FALSE(loop.readRx(block.data(), LoopLibrary::kBufferLength + 1));
  EXPECT_FALSE(loop.writeTx(block.data(), LoopLibrary::kBufferLength + 1));
  EXPECT_EQ(probe.value("TestLoop_readCalls"), 0);
  EXPECT_EQ(probe.value("TestLoop_writeCalls"), 0);

  loop.initRxRecording(48000, LoopLibrary::kBufferLength);  // the largest block still fits
  EXPECT_EQ(probe.value("TestLoop_rxBlockLength"), LoopLibrary::kBufferLength);
  EXPECT_TRUE(loop.readRx(block.data(), LoopLibrary::kBufferLength));
}

TEST(LoopLibrary, RefusesEmptyAndRelativeDirectories) {
  // From the build directory "testloop/lib" names the real test library, so
  // only the refusal of relative paths keeps it from loading.
  WorkingDirectory inBuild(fs::path(kTestLoopDir).parent_path().parent_path());
  ASSERT_TRUE(fs::exists("testloop/lib/libloop.so"));
  const std::string relativeToHere =
      fs::relative(kTestLoopDir, fs::current_path()).string();
  for (const std::string& directory :
       {std::string(""), std::string("."), std::string("testloop/lib"),
        std::string("./testloop/lib"), relativeToHere}) {
    SCOPED_TRACE(directory);
    test::StatusText errors;
    LoopLibrary loop(errors.sink());
    EXPECT_FALSE(loop.loadLoopLibrary(directory));
    EXPECT_FALSE(loop.present());
    EXPECT_EQ(errors.str(), "SDR loop library not loaded: library directory '" + directory +
                                "' is not an absolute path\n");
    // Holds only if no earlier test in this process still keeps the library loaded.
    EXPECT_FALSE(isLoaded(kTestLoopDir + "/libloop.so"));
  }
}

TEST(LoopLibrary, NeverPicksUpALibraryFromTheWorkingDirectory) {
  TempDir cwd;
  TempDir emptyLibraryDir;
  const fs::path planted = cwd.path() / "libloop.so";
  fs::copy_file(kTestLoopDir + "/libloop.so", planted);
  fs::create_directories(cwd.path() / "lib");
  fs::copy_file(kTestLoopDir + "/libloop.so", cwd.path() / "lib" / "libloop.so");
  // Declared after cwd and so destroyed before it: the process leaves the directory before it is
  // deleted.
  WorkingDirectory inPlantedDirectory(cwd.path());

  // The first directory is absolute but holds no library; the other two are relative names under
  // which a planted copy does exist.
  for (const std::string& directory :
       {emptyLibraryDir.path().string(), std::string("."), std::string("lib")}) {
    SCOPED_TRACE(directory);
    test::StatusText errors;
    LoopLibrary loop(errors.sink());
    EXPECT_FALSE(loop.loadLoopLibrary(directory));
    EXPECT_FALSE(loop.present());
    EXPECT_FALSE(isLoaded(planted.string()));
    EXPECT_FALSE(isLoaded((cwd.path() / "lib" / "libloop.so").string()));
  }
  // Absent from its directory is the normal case and says nothing.
  test::StatusText errors;
  // A fresh sink, because the relative names above are reported and would hide whether the absent
  // file stays silent.
  LoopLibrary loop(errors.sink());
  EXPECT_FALSE(loop.loadLoopLibrary(emptyLibraryDir.path().string()));
  EXPECT_EQ(errors.str(), "");
  // The planted copy is a loadable library: only the rule kept it out.
  EXPECT_TRUE(loop.loadLoopLibrary(cwd.path().string()));
}

TEST(LoopLibrary, ALibraryMissingAnEntryPointIsTreatedAsAbsent) {
  const std::string path = kIncompleteLoopDir + "/libloop.so";
  ASSERT_TRUE(fs::exists(path));
  test::StatusText errors;
  LoopLibrary loop(errors.sink());
  EXPECT_FALSE(loop.loadLoopLibrary(kIncompleteLoopDir));
  EXPECT_FALSE(loop.present());
  EXPECT_EQ(errors.str(),
            "SDR loop library not loaded: " + path + " lacks the entry point WriteTX\n");
  EXPECT_FALSE(isLoaded(path)) << "the incomplete library was not closed again";

  // Every call on an absent library is harmless and reports failure.
  loop.setPtt(1);
  loop.initRxRecording(48000, 1920);
  loop.initTxPlayback(48000, 1920);
  std::vector<int16_t> block(1920, 5);
  EXPECT_FALSE(loop.readRx(block.data(), 1920));
  EXPECT_FALSE(loop.writeTx(block.data(), 1920));
  EXPECT_EQ(block, std::vector<int16_t>(1920, 5));
}

TEST(LoopLibrary, AFileThatIsNoLibraryIsReportedAndAbsent) {
  TempDir directory;
  std::ofstream(directory.path() / "libloop.so") << "not a shared object\n";
  test::StatusText errors;
  LoopLibrary loop(errors.sink());
  EXPECT_FALSE(loop.loadLoopLibrary(directory.path().string()));
  EXPECT_FALSE(loop.present());
  const std::string message = errors.str();
  // Only the prefix, the path and the single line are fixed; the rest of the wording is left open.
  EXPECT_EQ(message.rfind("SDR loop library not loaded: ", 0), 0u) << message;
  EXPECT_NE(message.find((directory.path() / "libloop.so").string()), std::string::npos) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1) << message;
}

TEST(LoopLibrary, ReloadingFromAnotherDirectoryDropsTheFirstLibrary) {
  test::StatusText errors;
  LoopLibrary loop(errors.sink());
  ASSERT_TRUE(loop.loadLoopLibrary(kTestLoopDir));
  EXPECT_TRUE(isLoaded(kTestLoopDir + "/libloop.so"));
  // A failed load does not fall back to the library loaded before: the object ends up absent and
  // the first library is unmapped.
  EXPECT_FALSE(loop.loadLoopLibrary(kIncompleteLoopDir));
  EXPECT_FALSE(loop.present());
  EXPECT_FALSE(isLoaded(kTestLoopDir + "/libloop.so"));
  EXPECT_NE(errors.str().find("lacks the entry point WriteTX"), std::string::npos);
}

TEST(ProgramLibraryDirectory, IsTheLibDirectoryBesideTheExecutablesOwn) {
  const std::string directory = programLibraryDirectory();
  EXPECT_EQ(directory, fs::path(TORVA_LIBRARY_OUTPUT_DIR).lexically_normal().string());
  EXPECT_EQ(directory,
            (fs::path(TORVA_RUNTIME_OUTPUT_DIR).parent_path() / "lib").lexically_normal().string());
  // Guards the substr below: for a shorter string, size() - 4 would wrap to a huge position and
  // substr would throw.
  ASSERT_GE(directory.size(), 4u);
  EXPECT_EQ(directory.substr(directory.size() - 4), "/lib");
  EXPECT_EQ(directory.front(), '/');
  // The test library is deliberately not there, so the real program never
  // picks it up.
  EXPECT_FALSE(fs::exists(directory + "/libloop.so"));
}

}  // namespace
}  // namespace torva
