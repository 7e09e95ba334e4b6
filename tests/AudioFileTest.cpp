#include "tools/AudioFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <numbers>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"
#include "tools/AudioReader.h"
#include "base/OutputFile.h"
#include "tools/OutputSet.h"

namespace torva {
namespace {

namespace fs = std::filesystem;

using test::TempDir;

std::set<std::string> listing(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
  return names;
}

std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void spit(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

void putLe(std::string& out, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out += char((v >> (8 * i)) & 0xff);
}

uint32_t getLe(const std::string& in, std::size_t at, int bytes) {
  uint32_t v = 0;
  for (int i = 0; i < bytes; ++i) v |= uint32_t(uint8_t(in.at(at + std::size_t(i)))) << (8 * i);
  return v;
}

// Our own minimal 16-bit PCM WAV writer, so the reader is checked against
// files it did not produce itself.
void writePcmWav(const std::string& path, int rate, int channels, const std::vector<int16_t>& interleaved) {
  const auto dataBytes = uint32_t(interleaved.size() * 2);
  std::string file = "RIFF";
  putLe(file, 36 + dataBytes, 4);
  file += "WAVEfmt ";
  putLe(file, 16, 4);
  putLe(file, 1, 2);  // PCM
  putLe(file, uint32_t(channels), 2);
  putLe(file, uint32_t(rate), 4);
  putLe(file, uint32_t(rate * channels * 2), 4);
  putLe(file, uint32_t(channels * 2), 2);
  putLe(file, 16, 2);
  file += "data";
  putLe(file, dataBytes, 4);
  for (int16_t s : interleaved) putLe(file, uint16_t(s), 2);
  spit(path, file);
}

std::vector<int16_t> sineSamples(double hz, double amplitude, int rate, std::size_t n, double sign = 1.0) {
  std::vector<int16_t> x(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = int16_t(std::lround(sign * amplitude * std::sin(2.0 * std::numbers::pi * hz * double(i) / rate)));
  }
  return x;
}

TEST(AudioFile, SixteenBitWavRoundTripsExactlyAndReplacesTheOldFile) {
  TempDir dir;
  const std::string path = dir / "out.wav";
  spit(path, "an older file that must be replaced whole");
  std::vector<int16_t> samples = {0, 1, -1, 32767, -32768, 12345, -12345};
  for (int i = 0; i < 10000; ++i) samples.push_back(int16_t((i * 7919) % 65536 - 32768));

  std::string error;
  ASSERT_TRUE(writeWav48k(path, samples, error)) << error;
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"out.wav"});  // no temporary left

  // What other programs will see: a 48000/s mono 16-bit PCM WAV.
  const std::string bytes = slurp(path);
  ASSERT_GE(bytes.size(), 12u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  EXPECT_EQ(bytes.substr(8, 4), "WAVE");
  bool sawFormat = false, sawData = false;
  for (std::size_t at = 12; at + 8 <= bytes.size();) {
    const std::string id = bytes.substr(at, 4);
    const uint32_t size = getLe(bytes, at + 4, 4);
    if (id == "fmt ") {
      sawFormat = true;
      EXPECT_EQ(getLe(bytes, at + 8, 2), 1u);       // PCM
      EXPECT_EQ(getLe(bytes, at + 10, 2), 1u);      // channels
      EXPECT_EQ(getLe(bytes, at + 12, 4), 48000u);  // rate
      EXPECT_EQ(getLe(bytes, at + 22, 2), 16u);     // bits
    } else if (id == "data") {
      sawData = true;
      EXPECT_EQ(size, samples.size() * 2);
      ASSERT_EQ(at + 8 + size, bytes.size());
      for (std::size_t i = 0; i < samples.size(); ++i) {
        ASSERT_EQ(int16_t(getLe(bytes, at + 8 + 2 * i, 2)), samples[i]) << i;
      }
    }
    at += 8 + size + (size & 1);
  }
  EXPECT_TRUE(sawFormat);
  EXPECT_TRUE(sawData);

  std::vector<double> back;
  ASSERT_TRUE(readAudio48k(path, back, error)) << error;
  ASSERT_EQ(back.size(), samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i) ASSERT_EQ(back[i], double(samples[i])) << i;
}

TEST(AudioFile, TextWriteReplacesTheOldFileWithUsualPermissions) {
  // Through a symbolic link the file it points to is replaced and the link kept.
  for (const bool viaLink : {false, true}) {
    TempDir dir;
    const std::string real = dir / "report.txt";
    spit(real, std::string(5000, 'x'));  // longer than the new content: nothing of it may remain
    if (viaLink) fs::create_symlink("report.txt", dir / "link.txt");
    const std::string content = "frames 12\nerrors 0\n";
    std::string error;
    ASSERT_TRUE(writeFileAtomic(viaLink ? dir / "link.txt" : real, content, error)) << error;
    EXPECT_EQ(slurp(real), content);
    const std::set<std::string> expected =
        viaLink ? std::set<std::string>{"link.txt", "report.txt"} : std::set<std::string>{"report.txt"};
    EXPECT_EQ(listing(dir.path()), expected);
    if (viaLink) {
      EXPECT_TRUE(fs::is_symlink(dir / "link.txt"));
    }
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0666 & ~mask);  // as a plain new file, not a private temporary
  }
}

TEST(AudioFile, OtherLayoutsAndRatesComeBackAs48kMono) {
  struct Case {
    int rate;
    int channels;
  };
  const Case cases[] = {{48000, 2}, {44100, 1}, {8000, 1}, {44100, 2}, {22050, 3}};
  const double amplitude = 10000.0;
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "in.wav";
    const auto frames = std::size_t(c.rate);  // one second
    // Every channel carries the 1000 Hz tone; the first two also carry a
    // 1500 Hz tone of opposite signs, which averaging to mono must cancel.
    const std::vector<int16_t> wanted = sineSamples(1000.0, amplitude, c.rate, frames);
    const std::vector<int16_t> plus = sineSamples(1500.0, 4000.0, c.rate, frames, 1.0);
    const std::vector<int16_t> minus = sineSamples(1500.0, 4000.0, c.rate, frames, -1.0);
    std::vector<int16_t> interleaved;
    for (std::size_t i = 0; i < frames; ++i) {
      for (int ch = 0; ch < c.channels; ++ch) {
        const int extra = c.channels == 1 ? 0 : ch == 0 ? plus[i] : ch == 1 ? minus[i] : 0;
        interleaved.push_back(int16_t(wanted[i] + extra));
      }
    }
    writePcmWav(path, c.rate, c.channels, interleaved);

    std::vector<double> mono;
    std::string error;
    ASSERT_TRUE(readAudio48k(path, mono, error)) << error;
    // The duration is kept to the sample.
    EXPECT_NEAR(double(mono.size()), 48000.0, 1.0) << c.rate << "/s, " << c.channels << " channels";
    ASSERT_GE(mono.size(), 47999u);
    if (c.rate == 48000) {
      // No conversion: the mean of the channels, exactly.
      for (std::size_t i = 0; i < frames; ++i) {
        double sum = 0.0;
        for (int ch = 0; ch < c.channels; ++ch) sum += interleaved[i * std::size_t(c.channels) + std::size_t(ch)];
        ASSERT_EQ(mono[i], sum / c.channels) << i;
      }
    }
    // Fit the 1000 Hz tone over 0.8 s away from the ends (whole periods of
    // both tones, so the fit is exact for a clean signal).
    const std::size_t start = 4800, n = 38400;
    std::complex<double> sum = 0.0;
    for (std::size_t i = start; i < start + n; ++i) {
      sum += mono[i] * std::polar(1.0, -2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0);
    }
    const std::complex<double> fitted = 2.0 * sum / double(n);
    // Level within 0.5 %: the converter's passband ripple is below 0.01 dB
    // and 16-bit rounding of the source is 0.005 % of this amplitude.
    EXPECT_NEAR(std::abs(fitted), amplitude, 0.005 * amplitude) << c.rate << "/s";
    // In time with the source (a sine: phase -pi/2) to 0.01 rad, 1.6 us.
    EXPECT_NEAR(std::arg(fitted), -std::numbers::pi / 2.0, 0.01) << c.rate << "/s";
    // Nothing else: no 1500 Hz left over, no aliases or distortion (source
    // rounding alone is -88 dB).
    double residual = 0.0;
    for (std::size_t i = start; i < start + n; ++i) {
      const double model = std::real(fitted * std::polar(1.0, 2.0 * std::numbers::pi * 1000.0 * double(i) / 48000.0));
      residual += (mono[i] - model) * (mono[i] - model) / double(n);
    }
    EXPECT_LT(10.0 * std::log10(residual / (amplitude * amplitude / 2.0)), -60.0) << c.rate << "/s";
  }
}

TEST(AudioFile, UnreadableInputsGiveOneLineNamingTheFile) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* reason;
  };
  const Case cases[] = {
      {"missing.wav", [](const std::string&) {}, "No such file or directory"},
      {"notes.wav", [](const std::string& p) { spit(p, "73 de G4XYZ, see you on 14.230\n"); }, "is not an audio file"},
      {"zero-bytes.wav", [](const std::string& p) { spit(p, ""); }, "is not an audio file"},
      {"empty.wav", [](const std::string& p) { writePcmWav(p, 48000, 1, {}); }, "holds no audio"},
      {"folder.wav", [](const std::string& p) { fs::create_directory(p); }, "Is a directory"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / c.name;
    c.make(path);
    std::vector<double> samples = {1.0, 2.0, 3.0};
    std::string error;
    EXPECT_FALSE(readAudio48k(path, samples, error)) << c.name;
    EXPECT_NE(error.find(path), std::string::npos) << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << error;
    EXPECT_EQ(samples, (std::vector<double>{1.0, 2.0, 3.0})) << c.name;  // left as it was
  }
}

// While alive, files may not grow beyond limit bytes and writes past it fail
// with EFBIG instead of raising SIGXFSZ: a full disk, without one.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t limit) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lowered = saved_;
    lowered.rlim_cur = limit;
    ::setrlimit(RLIMIT_FSIZE, &lowered);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit saved_{};
  sighandler_t previousHandler_;
};

// Every entry under dir with its kind and, for files and links, what it holds.
std::map<std::string, std::string> snapshot(const std::string& dir) {
  std::map<std::string, std::string> entries;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    const auto status = entry.symlink_status();
    std::string what = std::to_string(int(status.type())) + ":";
    if (fs::is_symlink(status)) {
      what += fs::read_symlink(entry.path()).string();
    } else if (fs::is_regular_file(status)) {
      what += slurp(entry.path().string());
    }
    entries[fs::relative(entry.path(), dir).string()] = what;
  }
  return entries;
}

TEST(AudioFile, FailedWritesChangeNothingAndLeaveNoTemporary) {
  struct Writer {
    const char* what;
    std::function<bool(const std::string&, std::string&)> write;
  };
  const std::vector<int16_t> audio(50000, 1000);  // 100 kB
  const std::string text(100000, 't');
  const Writer writers[] = {
      {"wav", [&](const std::string& p, std::string& e) { return writeWav48k(p, audio, e); }},
      {"text", [&](const std::string& p, std::string& e) { return writeFileAtomic(p, text, e); }},
  };
  struct Case {
    const char* what;
    const char* target;  // relative to the test directory
    bool sizeLimit;
    const char* reason;
  };
  // Tests run as root, so a read-only directory would not stop the write;
  // these fail for root too.
  const Case cases[] = {
      {"missing directory", "no/such/dir/out", false, "No such file or directory"},
      {"target is a directory", "keep", false, "Is a directory"},
      {"target is a pipe, not to be swapped for a file", "pipe", false, "not a regular file"},
      {"disk full mid-write", "keep/old", true, "File too large"},
      {"disk full mid-write through a link", "link", true, "File too large"},
  };
  for (const auto& w : writers) {
    for (const auto& c : cases) {
      TempDir dir;
      fs::create_directory(dir / "keep");
      spit(dir / "keep/old", "the previous result, which must survive");
      ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0644), 0);
      fs::create_symlink("keep/old", dir / "link");
      const auto before = snapshot(dir.path());
      const std::string path = dir / c.target;
      std::string error;
      std::optional<FileSizeLimit> limit;
      if (c.sizeLimit) limit.emplace(4096);
      const bool written = w.write(path, error);
      limit.reset();
      EXPECT_FALSE(written) << w.what << ": " << c.what;
      EXPECT_EQ(error.rfind("cannot write " + path + ": ", 0), 0u) << error;
      EXPECT_NE(error.find(c.reason), std::string::npos) << error;
      EXPECT_EQ(error.find('\n'), std::string::npos) << error;
      EXPECT_EQ(snapshot(dir.path()), before) << w.what << ": " << c.what;
    }
  }
}

}  // namespace
}  // namespace torva

namespace torva {
namespace {

// Every sample of a file through the stream, taken in pieces of `piece`.
std::vector<double> streamed(AudioReader& reader, std::size_t piece) {
  std::vector<double> all, chunk(piece);
  for (std::size_t n; (n = reader.read(chunk.data(), piece)) > 0;) all.insert(all.end(), chunk.begin(), chunk.begin() + std::ptrdiff_t(n));
  EXPECT_EQ(reader.error(), "");
  return all;
}

// Decoding, mixing and resampling keep no state that depends on how the
// caller takes the samples: any piece size, and a second pass, give the
// whole-file result exactly.
TEST(AudioReader, SamplesAreTheSameInAnyPiecesAndAgain) {
  struct Case {
    int rate;
    int channels;
  };
  for (const Case c : {Case{48000, 1}, Case{44100, 2}, Case{8000, 1}, Case{22050, 3}, Case{384000, 1}}) {
    SCOPED_TRACE(std::to_string(c.rate) + "/s x " + std::to_string(c.channels));
    TempDir dir;
    const std::string path = dir / "in.wav";
    std::vector<int16_t> interleaved;
    const std::vector<int16_t> tone = sineSamples(700.0, 9000.0, c.rate, std::size_t(c.rate) * 13 / 10);
    for (int16_t s : tone) interleaved.insert(interleaved.end(), std::size_t(c.channels), s);
    writePcmWav(path, c.rate, c.channels, interleaved);
    std::vector<double> whole;
    std::string error;
    ASSERT_TRUE(readAudio48k(path, whole, error)) << error;
    for (const std::size_t piece : {std::size_t(1), std::size_t(7), std::size_t(1920), std::size_t(1) << 20}) {
      AudioReader reader;
      ASSERT_TRUE(reader.open(path, error)) << error;
      EXPECT_EQ(streamed(reader, piece), whole) << "pieces of " << piece;
      ASSERT_TRUE(reader.rewind(error)) << error;
      EXPECT_EQ(streamed(reader, 1920), whole) << "after rewinding";
    }
  }
}

TEST(AudioReader, RatesOutsideTheConvertersRangeAreRefused) {
  struct Case {
    int rate;
    bool accepted;
  };
  for (const Case c : {Case{1, false}, Case{3999, false}, Case{4000, true}, Case{384000, true}, Case{384001, false},
                       Case{67108864, false}}) {
    SCOPED_TRACE(c.rate);
    TempDir dir;
    const std::string path = dir / "in.wav";
    writePcmWav(path, c.rate, 1, std::vector<int16_t>(4000, 100));
    AudioReader reader;
    std::string error;
    EXPECT_EQ(reader.open(path, error), c.accepted) << error;
    if (!c.accepted) {
      EXPECT_EQ(error, path + ": sample rate " + std::to_string(c.rate) + " Hz is outside 4000..384000 Hz");
    }
  }
}

// A FIFO is read like the file it carries, also twice when asked; one
// that no writer opens, or whose writer stalls, is given up when the
// caller says so.
TEST(AudioReader, AFifoIsReadLikeAFileOrGivenUp) {
  TempDir dir;
  const std::string file = dir / "in.wav", fifo = dir / "in.fifo";
  writePcmWav(file, 44100, 2, sineSamples(500.0, 8000.0, 44100, 88200));
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::vector<double> whole;
  std::string error;
  ASSERT_TRUE(readAudio48k(file, whole, error)) << error;
  {
    std::thread writer([&] { spit(fifo, slurp(file)); });
    AudioReader reader;
    AudioReader::Options options;
    options.rewindable = true;
    const bool opened = reader.open(fifo, error, options);
    std::vector<double> first = opened ? streamed(reader, 1920) : std::vector<double>{};
    writer.join();
    ASSERT_TRUE(opened) << error;
    EXPECT_EQ(first, whole);
    ASSERT_TRUE(reader.rewind(error)) << error;
    EXPECT_EQ(streamed(reader, 4096), whole);
  }
  for (const bool stalls : {false, true}) {
    SCOPED_TRACE(stalls ? "writer stalls" : "no writer");
    std::atomic<bool> giveUp{false};
    std::thread writer([&] {
      int fd = -1;
      if (stalls) {
        fd = ::open(fifo.c_str(), O_WRONLY);
        const std::string head = slurp(file).substr(0, 30000);
        EXPECT_EQ(::write(fd, head.data(), head.size()), ssize_t(head.size()));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      giveUp = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      if (fd >= 0) ::close(fd);
    });
    AudioReader reader;
    AudioReader::Options options;
    options.cancelled = [&] { return giveUp.load(); };
    bool ok = reader.open(fifo, error, options);
    if (ok) {
      std::vector<double> chunk(1 << 16);
      while (reader.read(chunk.data(), chunk.size()) > 0) {
      }
      ok = reader.error().empty();
      error = reader.error();
    }
    writer.join();
    EXPECT_FALSE(ok);
    EXPECT_NE(error.find("interrupted"), std::string::npos) << error;
  }
}

// Outputs replace what they name with the same permission bits, refuse
// what may not be written, and take names up to the file system's limit.
TEST(OutputFile, ReplacementKeepsPermissionsAndRefusesReadOnlyFiles) {
  struct Case {
    mode_t mode;
    bool viaLink;
    const char* refusal;  // nullptr: replaced
  };
  for (const Case c : {Case{0600, false, nullptr}, Case{0640, false, nullptr}, Case{0604, true, nullptr},
                       Case{0444, false, "it is read-only"}, Case{0, false, "it is read-only"},
                       Case{0400, true, "it is read-only"}}) {
    SCOPED_TRACE(std::to_string(c.mode) + (c.viaLink ? " via a link" : ""));
    TempDir dir;
    const std::string real = dir / "out.txt";
    spit(real, "earlier");
    ASSERT_EQ(::chmod(real.c_str(), c.mode), 0);
    if (c.viaLink) fs::create_symlink("out.txt", dir / "link.txt");
    const std::string path = c.viaLink ? dir / "link.txt" : real;
    std::string error;
    const bool written = writeFileAtomic(path, "new\n", error);
    struct stat st {};
    ASSERT_EQ(::stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    if (c.refusal) {
      EXPECT_FALSE(written);
      EXPECT_EQ(error, "cannot write " + path + ": " + c.refusal);
      EXPECT_EQ(slurp(real), "earlier");
    } else {
      EXPECT_TRUE(written) << error;
      EXPECT_EQ(slurp(real), "new\n");
    }
    EXPECT_EQ(listing(dir.path()).size(), c.viaLink ? 2u : 1u);  // no temporary left
  }
  TempDir dir;
  for (const std::size_t length : {std::size_t(200), std::size_t(255)}) {
    const std::string path = dir / std::string(length, 'n');
    std::string error;
    EXPECT_TRUE(writeFileAtomic(path, "long\n", error)) << length << ": " << error;
    EXPECT_EQ(slurp(path), "long\n");
  }
}

// A published output is in place at once and goes on growing there.
TEST(OutputFile, PublishedOutputIsInPlaceWhileItIsWritten) {
  TempDir dir;
  const std::string path = dir / "live.txt";
  spit(path, "an earlier recording");
  OutputFile out;
  std::string error;
  ASSERT_TRUE(out.create(path, error)) << error;
  EXPECT_EQ(slurp(path), "an earlier recording");
  ASSERT_TRUE(out.publish(error)) << error;
  ASSERT_TRUE(out.append("frame 1\n", error) && out.flush(error)) << error;
  EXPECT_EQ(slurp(path), "frame 1\n");
  ASSERT_TRUE(out.append("frame 2\n", error) && out.sync(error)) << error;
  EXPECT_EQ(slurp(path), "frame 1\nframe 2\n");
  EXPECT_EQ(listing(dir.path()), std::set<std::string>{"live.txt"});
}

// One command's outputs: refused when one is an input or two are one file,
// by any name; the refused one leaves nothing behind.
TEST(OutputSet, OutputsThatAreAnInputOrEachOtherAreRefused) {
  TempDir dir;
  spit(dir / "in.wav", "input");
  spit(dir / "old.txt", "earlier");
  fs::create_symlink("in.wav", dir / "in-link.wav");
  fs::create_hard_link(dir / "in.wav", dir / "in-hard.wav");
  fs::create_symlink("old.txt", dir / "old-link.txt");
  fs::create_directory(dir / "sub");
  struct Case {
    const char* what;
    std::vector<std::string> outputs;
    const char* refusal;  // of the last output; nullptr: all accepted
  };
  const std::vector<Case> cases = {
      {"the input", {dir / "in.wav"}, "it is the input"},
      {"the input through a link", {dir / "in-link.wav"}, "it is the input"},
      {"the input by a second name", {dir / "in-hard.wav"}, "it is the input"},
      {"one existing file twice", {dir / "old.txt", dir / "old-link.txt"}, "it is also the output"},
      {"one new file twice", {dir / "new.txt", dir.path().string() + "/sub/../new.txt"}, "it is also the output"},
      {"different files", {dir / "old.txt", dir / "new.txt", dir / "sub/new.txt"}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = listing(dir.path());
    {
      OutputSet outputs;
      outputs.addInput(dir / "in.wav");
      std::string error;
      for (std::size_t i = 0; i < c.outputs.size(); ++i) {
        const bool last = i + 1 == c.outputs.size();
        OutputFile* out = outputs.add(c.outputs[i], error);
        if (last && c.refusal) {
          EXPECT_EQ(out, nullptr);
          EXPECT_EQ(error, "cannot write " + c.outputs[i] + ": " + c.refusal + " " +
                               (std::string(c.refusal) == "it is the input" ? dir / "in.wav" : c.outputs[0]));
        } else {
          EXPECT_NE(out, nullptr) << error;
        }
      }
    }
    EXPECT_EQ(listing(dir.path()), before);
    EXPECT_EQ(slurp(dir / "old.txt"), "earlier");
  }
}

}  // namespace
}  // namespace torva
