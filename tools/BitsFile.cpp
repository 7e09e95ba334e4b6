#include "tools/BitsFile.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "tools/AudioFile.h"

namespace torva {

namespace {

constexpr int kPollMilliseconds = 100;

}  // namespace

std::string frameText(const CodecFrame& frame) {
  std::string s(kCodecBits, '0');
  for (int i = 0; i < kCodecBits; ++i) s[i] = frame[i] ? '1' : '0';
  return s;
}

BitsReader::~BitsReader() {
  if (fd_ >= 0) ::close(fd_);
}

bool BitsReader::open(const std::string& path, std::string& error, std::function<bool()> cancelled) {
  path_ = path;
  cancelled_ = std::move(cancelled);
  // Non-blocking: a FIFO without a writer would hold open() for ever; the
  // reads wait in poll instead, where they can be given up.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd_ < 0 || ::fstat(fd_, &st) != 0 || S_ISDIR(st.st_mode)) {
    error = "cannot open " + path + ": " + systemText(fd_ >= 0 && S_ISDIR(st.st_mode) ? EISDIR : errno);
    return false;
  }
  buffer_.resize(1 << 16);
  line_.reserve(kMaxLineLength);
  if (!parse(pending_, error)) {
    if (error.empty()) error = path + " holds no frames";
    return false;
  }
  havePending_ = true;
  return true;
}

bool BitsReader::readLine(std::string& line, std::string& error) {
  line.clear();
  for (;;) {
    const auto from = buffer_.begin() + std::ptrdiff_t(start_);
    const auto to = buffer_.begin() + std::ptrdiff_t(end_);
    const auto newline = std::find(from, to, '\n');
    // Refused as soon as it is too long: the rest of an endless line (a
    // device, a huge file without line ends) is never read.
    if (line.size() + std::size_t(newline - from) > kMaxLineLength) {
      error = path_ + ":" + std::to_string(lineNumber_) + ": line longer than a frame";
      return false;
    }
    line.append(from, newline);
    if (newline != to) {
      start_ = std::size_t(newline - buffer_.begin()) + 1;
      return true;
    }
    start_ = end_ = 0;
    if (eof_) return !line.empty();  // a last line without its line end
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, kPollMilliseconds);
    if (cancelled_ && cancelled_()) {
      error = "reading " + path_ + " was interrupted";
      return false;
    }
    if (ready == 0 || (ready < 0 && errno == EINTR)) continue;
    const ssize_t n = ::read(fd_, buffer_.data(), buffer_.size());
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n < 0) {
      error = "cannot read " + path_ + ": " + systemText(errno);
      return false;
    }
    if (n == 0) {
      eof_ = true;
    } else {
      end_ = std::size_t(n);
    }
  }
}

bool BitsReader::parse(CodecFrame& frame, std::string& error) {
  error.clear();
  ++lineNumber_;
  if (!readLine(line_, error)) return false;
  // Blanks and a CR that an editor leaves at the end are no part of the frame.
  while (!line_.empty() && (line_.back() == ' ' || line_.back() == '\t' || line_.back() == '\r')) line_.pop_back();
  bool ok = line_.size() == kCodecBits;
  for (std::size_t i = 0; ok && i < line_.size(); ++i) {
    ok = line_[i] == '0' || line_[i] == '1';
    frame[i] = static_cast<uint8_t>(line_[i] == '1');
  }
  if (!ok) {
    error = path_ + ":" + std::to_string(lineNumber_) + ": expected 54 characters, each 0 or 1";
    return false;
  }
  return true;
}

bool BitsReader::next(CodecFrame& frame, std::string& error) {
  error.clear();
  if (havePending_) {
    frame = pending_;
    havePending_ = false;
    return true;
  }
  return parse(frame, error);
}

}  // namespace torva
