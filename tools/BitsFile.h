#pragma once
// Codec bits as text: one line per frame, 54 characters 0/1, codec bit i =
// character i; spaces, tabs and a CR after them are allowed. Read a line at
// a time, and a line is given up once it is longer than a frame could be,
// so a file of any length, or one endless line, takes the same memory.

#include <functional>
#include <string>
#include <vector>

#include "tools/CodecFrame.h"

namespace torva {

// The line of a frame, without its line end.
std::string frameText(const CodecFrame& frame);

class BitsReader {
 public:
  BitsReader() = default;
  BitsReader(const BitsReader&) = delete;
  BitsReader& operator=(const BitsReader&) = delete;
  ~BitsReader();

  // Opens path (a FIFO is not waited for here) and reads its first frame.
  // cancelled is asked between waits for input of more than 100 ms. On
  // failure (it cannot be opened, is a directory, holds no frames, its first
  // line is not a frame) returns false with one line in error.
  bool open(const std::string& path, std::string& error, std::function<bool()> cancelled = {});
  // The next frame; false at the end (error empty) or on a failure.
  bool next(CodecFrame& frame, std::string& error);

  // The longest line taken [characters, without its line end]: a frame and
  // some room for the trailing blanks and CR an editor may leave.
  static constexpr std::size_t kMaxLineLength = kCodecBits + 8;

 private:
  bool readLine(std::string& line, std::string& error);  // false at the end or on a failure
  bool parse(CodecFrame& frame, std::string& error);

  std::string path_;
  std::function<bool()> cancelled_;
  int fd_ = -1;
  std::vector<char> buffer_;
  std::size_t start_ = 0, end_ = 0;
  bool eof_ = false;
  int lineNumber_ = 0;
  std::string line_;
  bool havePending_ = false;
  CodecFrame pending_{};
};

}  // namespace torva
