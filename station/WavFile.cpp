/*
 * Writes a mono 16-bit PCM WAV through a raw descriptor. create puts down a header for zero
 * samples, write appends converted blocks and counts them in samples_, and updateHeader rewrites
 * the header from that count. finish does so a last time, then syncs and closes. write,
 * updateHeader and finish need a successful create first, as they use fd_ unchecked.
 */
#include "station/WavFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <limits>

#include "base/SignalPlan.h"
#include "base/SystemText.h"

namespace torva {

namespace {

void put16(uint8_t* at, uint32_t v) {
  at[0] = static_cast<uint8_t>(v);
  at[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* at, uint32_t v) {
  put16(at, v & 0xffff);
  put16(at + 2, v >> 16);
}

std::array<uint8_t, WavFile::kHeaderBytes> header(long long samples) {
  // A RIFF file holds at most 4 GiB; a longer recording keeps the largest
  // sizes it can state (about 12 hours at 96000 bytes/s).
  const long long limit = (std::numeric_limits<uint32_t>::max() - 36) / 2;
  // Clamped before doubling, so the product fits 32 bits: the limit 2147483629 gives 4294967258
  // data bytes, and 36 more still fit.
  const auto dataBytes = static_cast<uint32_t>(2 * (samples < limit ? samples : limit));
  std::array<uint8_t, WavFile::kHeaderBytes> h{};
  auto text = [&h](std::size_t at, const char* four) {
    for (int i = 0; i < 4; ++i) h[at + static_cast<std::size_t>(i)] = static_cast<uint8_t>(four[i]);
  };
  text(0, "RIFF");
  // The RIFF size leaves out its own 8 bytes of tag and size: 44 - 8 = 36.
  put32(&h[4], 36 + dataBytes);
  text(8, "WAVE");
  text(12, "fmt ");
  put32(&h[16], 16);
  put16(&h[20], 1);  // PCM
  put16(&h[22], 1);  // mono
  put32(&h[24], kDeviceRate);
  put32(&h[28], kDeviceRate * 2);  // bytes per second
  put16(&h[32], 2);                // bytes per frame
  put16(&h[34], 16);               // bits per sample
  text(36, "data");
  put32(&h[40], dataBytes);
  return h;
}

// A negative offset appends at the file position. Otherwise pwrite leaves that position alone, so
// appending goes on at the end after a header update.
bool writeAt(int fd, const uint8_t* data, std::size_t size, off_t offset) {
  while (size > 0) {
    const ssize_t n = offset >= 0 ? ::pwrite(fd, data, size, offset) : ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A zero return sets no errno, yet callers build their message from it.
      if (n == 0) errno = EIO;
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
    if (offset >= 0) offset += n;
  }
  return true;
}

}  // namespace

WavFile::~WavFile() {
  std::string ignored;
  if (isOpen()) finish(ignored);
}

bool WavFile::create(const std::string& path, std::string& error) {
  path_ = path;
  samples_ = 0;
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd_ < 0) {
    error = systemText(errno);
    return false;
  }
  const auto h = header(0);
  if (!writeAt(fd_, h.data(), h.size(), -1)) {
    // Read before close, which may change errno.
    error = systemText(errno);
    ::close(fd_);
    fd_ = -1;
    return false;
  }
  return true;
}

bool WavFile::write(const int16_t* samples, std::size_t count, std::string& error) {
  // Little-endian on disk whatever the host.
  std::array<uint8_t, 2 * kBlockLength> bytes{};
  while (count > 0) {
    const std::size_t n = count < static_cast<std::size_t>(kBlockLength) ? count : kBlockLength;
    for (std::size_t i = 0; i < n; ++i) put16(&bytes[2 * i], static_cast<uint16_t>(samples[i]));
    if (!writeAt(fd_, bytes.data(), 2 * n, -1)) {
      error = systemText(errno);
      return false;
    }
    // Counted only once the whole block is written, so the header never claims samples from a
    // failed one.
    samples_ += static_cast<long long>(n);
    samples += n;
    count -= n;
  }
  return true;
}

bool WavFile::updateHeader(std::string& error) {
  const auto h = header(samples_);
  if (!writeAt(fd_, h.data(), h.size(), 0)) {
    error = systemText(errno);
    return false;
  }
  return true;
}

bool WavFile::finish(std::string& error) {
  bool ok = updateHeader(error);
  if (ok && ::fsync(fd_) != 0) {
    error = systemText(errno);
    ok = false;
  }
  // Closes even after an earlier failure, but keeps the first error.
  if (::close(fd_) != 0 && ok) {
    error = systemText(errno);
    ok = false;
  }
  fd_ = -1;
  return ok;
}

}  // namespace torva
