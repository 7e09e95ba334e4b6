// PNG files of the displays: what is written reads back pixel for pixel,
// an existing file is replaced whole or not at all, and every failure is one
// line naming the path.

#include "TempDir.h"
#include "tools/PngFile.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

namespace torva {
namespace {

namespace fs = std::filesystem;

class PngFileTest : public ::testing::Test {
 protected:
  // Includes subdirectories. The order of directory_iterator is unspecified, so compare the names
  // only when one entry is expected, and otherwise count them.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    return names;
  }
  // The fixed seed makes a failure repeatable, and random bytes make swapped rows, columns or
  // colour channels show up, which a flat picture would hide.
  static std::vector<uint8_t> noise(int width, int height, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<uint8_t> rgb(static_cast<std::size_t>(3 * width * height));
    for (auto& v : rgb) v = static_cast<uint8_t>(rng());
    return rgb;
  }
  const test::TempDir temp{"torva-png-test"};
  // Initialised from temp, so it must stay declared after it.
  const fs::path dir = temp.path();
};

TEST_F(PngFileTest, WhatIsWrittenReadsBackExactly) {
  struct Case {
    int width, height;
  };
  // The lopsided sizes catch a swap of width and height, and a width of 7 gives rows of 21 bytes,
  // not a multiple of four. All sizes use the same path, so from the second round on an existing
  // file is replaced.
  for (const Case& c : {Case{400, 260}, Case{1, 1}, Case{400, 3}, Case{7, 1000}}) {
    const std::vector<uint8_t> rgb = noise(c.width, c.height, static_cast<unsigned>(c.width * 31 + c.height));
    const std::string path = (dir / "picture.png").string();
    std::string error;
    ASSERT_TRUE(writePngAtomic(path, rgb.data(), c.width, c.height, error)) << error;
    std::vector<uint8_t> back;
    int width = 0, height = 0;
    ASSERT_TRUE(readPng(path, back, width, height, error)) << error;
    EXPECT_EQ(width, c.width);
    EXPECT_EQ(height, c.height);
    EXPECT_EQ(back, rgb) << c.width << " x " << c.height;
    EXPECT_EQ(entries(), std::vector<std::string>{"picture.png"}) << "no temporary file left";
  }
}

TEST_F(PngFileTest, NewFilesGetTheUsualPermissions) {
  const std::vector<uint8_t> rgb(3 * 4 * 4, 200);
  const std::string path = (dir / "p.png").string();
  // The umask belongs to the whole process and decides the result: 0666 without the bits of 022 is
  // 0644. It is put back before the first ASSERT, since a failed ASSERT leaves the function at
  // once and the changed mask would reach later tests.
  const mode_t old = ::umask(022);
  std::string error;
  const bool ok = writePngAtomic(path, rgb.data(), 4, 4, error);
  ::umask(old);
  ASSERT_TRUE(ok) << error;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The last four cases aim at a file that exists, so bad arguments must be refused before that file
// is touched. The too tall picture would need 3 x 1000001 bytes while the buffer holds 300, so its
// size must be refused before any pixel is read.
TEST_F(PngFileTest, FailuresAreOneLineAndLeaveTheOldFile) {
  const std::string existing = (dir / "old.png").string();
  {
    // The inner block closes the stream, so the content is on disk before the first case runs.
    std::ofstream out(existing, std::ios::binary);
    out << "previous content";
  }
  fs::create_directory(dir / "sub");
  const std::vector<uint8_t> rgb(3 * 10 * 10, 7);
  struct Case {
    const char* name;
    std::string path;
    const uint8_t* pixels;
    int width, height;
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {"missing directory", (dir / "no" / "such.png").string(), rgb.data(), 10, 10, "No such file"},
      {"a directory", (dir / "sub").string(), rgb.data(), 10, 10, "Is a directory"},
      {"zero width", existing, rgb.data(), 0, 10, "0 x 10"},
      {"negative height", existing, rgb.data(), 10, -1, "10 x -1"},
      {"too tall", existing, rgb.data(), 1, kPngMaxDimension + 1, "1 x 1000001"},
      {"no pixels", existing, nullptr, 10, 10, "no pixels"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_FALSE(writePngAtomic(c.path, c.pixels, c.width, c.height, error)) << c.name;
    // rfind with position 0 matches at the start only, so the message must begin with these words
    // and the path.
    EXPECT_EQ(error.rfind("cannot write " + c.path, 0), 0u) << c.name << ": " << error;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
  }
  // Read once after all the cases, so damage done by any one of them shows here.
  std::ifstream in(existing, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "previous content");
  // A temporary file left by a failed write would raise this count.
  EXPECT_EQ(entries().size(), 2u) << "only old.png and sub/";
}

TEST_F(PngFileTest, ReadingSomethingElseFailsWithOneLine) {
  const std::string text = (dir / "not.png").string();
  {
    std::ofstream out(text, std::ios::binary);
    out << "this is not a picture";
  }
  struct Case {
    const char* name;
    std::string path;
  };
  for (const Case& c : {Case{"not a PNG", text}, Case{"missing", (dir / "missing.png").string()}}) {
    // The outputs start with odd values so that the checks below can tell untouched from cleared:
    // a failed read must leave the caller's picture and size as they were.
    std::vector<uint8_t> rgb{9};
    int width = 3, height = 4;
    std::string error;
    EXPECT_FALSE(readPng(c.path, rgb, width, height, error)) << c.name;
    EXPECT_EQ(error.rfind("cannot read " + c.path + ": ", 0), 0u) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(rgb, std::vector<uint8_t>{9}) << c.name;
    EXPECT_EQ(width, 3);
    EXPECT_EQ(height, 4);
  }
}

}  // namespace
}  // namespace torva
