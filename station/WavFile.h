#pragma once
// A 48000/s mono 16-bit WAV written as the audio comes: samples are
// appended at the end and the header's sizes are brought up to date on
// request, so that the file reads as a whole WAV (up to its last update)
// while it is still being written.

#include <cstddef>
#include <cstdint>
#include <string>

namespace torva {

class WavFile {
 public:
  WavFile() = default;
  WavFile(const WavFile&) = delete;
  WavFile& operator=(const WavFile&) = delete;
  ~WavFile();  // finishes an open file, errors ignored

  // Creates path, which must not exist yet. On failure here and below:
  // false, with the reason in error.
  bool create(const std::string& path, std::string& error);
  bool write(const int16_t* samples, std::size_t count, std::string& error);
  // The header's sizes to the samples written so far.
  bool updateHeader(std::string& error);
  // Header, forced to disk, closed.
  bool finish(std::string& error);

  bool isOpen() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  long long samplesWritten() const { return samples_; }

  static constexpr std::size_t kHeaderBytes = 44;

 private:
  int fd_ = -1;
  std::string path_;
  long long samples_ = 0;
};

}  // namespace torva
