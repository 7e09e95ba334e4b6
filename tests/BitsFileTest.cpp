#include "tools/BitsFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "TempDir.h"

namespace torva {
namespace {

using test::TempDir;

// A frame's line of alternating bits, shifted by seed.
std::string frameLine(int seed) {
  std::string line(kCodecBits, '0');
  for (int i = 0; i < kCodecBits; ++i) line[i] = ((i + seed) % 3 == 0) ? '1' : '0';
  return line;
}

struct ReadResult {
  std::vector<std::string> frames;  // as text
  std::string error;                // of open or of the read that ended it
};

ReadResult readAll(const std::string& path, std::function<bool()> cancelled = {}) {
  ReadResult r;
  BitsReader reader;
  if (!reader.open(path, r.error, std::move(cancelled))) return r;
  CodecFrame frame{};
  while (reader.next(frame, r.error)) r.frames.push_back(frameText(frame));
  return r;
}

TEST(BitsReader, LinesAreFramesWithTrailingBlanksAllowedAndLongLinesRefused) {
  const std::string a = frameLine(0), b = frameLine(1);
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> frames;
    std::string error;  // after "PATH:"; empty for none
  } cases[] = {
      {"plain", a + "\n" + b + "\n", {a, b}, ""},
      {"no last line end", a + "\n" + b, {a, b}, ""},
      {"CR LF", a + "\r\n" + b + "\r\n", {a, b}, ""},
      {"blanks and CR", a + " \t \r\n" + b + "\t\n", {a, b}, ""},
      {"all the room", a + std::string(8, ' ') + "\n" + b + "\n", {a, b}, ""},
      {"one past the room", a + "\n" + b + std::string(9, ' ') + "\n", {a}, "2: line longer than a frame"},
      {"a long line of bits", a + "\n" + a + b + "\n", {a}, "2: line longer than a frame"},
      {"a long last line", a + "\n" + b + "\n" + std::string(1000, '1'), {a, b}, "3: line longer than a frame"},
      {"one bit too many", a + "1\n", {}, "1: expected 54 characters, each 0 or 1"},
      {"one bit short", a + "\n" + b.substr(1) + "\n", {a}, "2: expected 54 characters, each 0 or 1"},
      {"blank inside", a.substr(0, 20) + " " + a.substr(20) + "\n", {}, "1: expected 54 characters, each 0 or 1"},
      {"leading blank", " " + a.substr(1) + "\n", {}, "1: expected 54 characters, each 0 or 1"},
      {"empty line", a + "\n\n" + b + "\n", {a}, "2: expected 54 characters, each 0 or 1"},
      {"not bits", std::string(54, '2') + "\n", {}, "1: expected 54 characters, each 0 or 1"},
  };
  const TempDir dir("bits-file-test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir / "frames.txt";
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    const ReadResult r = readAll(path);
    EXPECT_EQ(r.frames, c.frames);
    EXPECT_EQ(r.error, c.error.empty() ? "" : path + ":" + c.error);
  }
}

// A frame, then a line of zeros as long as a huge (sparse) file: refused at
// once, where reading the line whole would take that much memory and time.
TEST(BitsReader, EndlessLineInAHugeFileIsRefusedWithoutReadingIt) {
  const TempDir dir("bits-file-test");
  const std::string path = dir / "huge.txt";
  std::ofstream(path, std::ios::binary) << frameLine(0) << "\n";
  ASSERT_EQ(::truncate(path.c_str(), off_t{1} << 32), 0);
  const ReadResult r = readAll(path);
  EXPECT_EQ(r.frames, std::vector<std::string>{frameLine(0)});
  EXPECT_EQ(r.error, path + ":2: line longer than a frame");
}

// From a FIFO whose writer stays: the line is refused when it is too long,
// not when it ends (it never does while the writer waits for the reader).
TEST(BitsReader, LineFromAPipeIsRefusedBeforeItEnds) {
  const TempDir dir("bits-file-test");
  const std::string path = dir / "pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  std::promise<void> readerDone;
  std::thread writer([&path, done = readerDone.get_future()] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);  // waits for the reader
    if (fd < 0) return;
    // Under PIPE_BUF: written at once, so the reader never closes on a
    // write half done.
    const std::string text = frameLine(2) + "\n" + std::string(1000, '1');
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    done.wait();
    ::close(fd);
  });
  // Given up after a generous deadline, so a reader that waits for the line
  // end fails the test instead of hanging it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  const ReadResult r = readAll(path, [&] { return std::chrono::steady_clock::now() > deadline; });
  readerDone.set_value();
  // Releases a writer still waiting in open() if the reader never opened.
  const int release = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  writer.join();
  if (release >= 0) ::close(release);
  EXPECT_EQ(r.frames, std::vector<std::string>{frameLine(2)});
  EXPECT_EQ(r.error, path + ":2: line longer than a frame");
}

}  // namespace
}  // namespace torva
