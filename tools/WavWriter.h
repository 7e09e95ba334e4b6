#pragma once
// 48000/s mono 16-bit WAV, streamed into an OutputFile as it is produced.

#include <cstddef>
#include <cstdint>
#include <string>

#include <sndfile.h>

#include "base/OutputFile.h"

namespace torva {

class WavWriter {
 public:
  WavWriter() = default;
  WavWriter(const WavWriter&) = delete;
  WavWriter& operator=(const WavWriter&) = delete;
  ~WavWriter();

  // Starts the WAV in file (whose position is its start). On failure
  // returns false with one line in error, here and below.
  bool open(OutputFile& file, std::string& error);
  bool write(const int16_t* samples, std::size_t count, std::string& error);
  // Brings the header up to the samples written so far, so that the file
  // reads as a whole WAV even if the program is killed afterwards.
  bool updateHeader(std::string& error);
  // Completes the file and reads its header back: libsndfile rewrites the
  // header on close without reporting every failure of that.
  bool finish(std::string& error);

 private:
  OutputFile* file_ = nullptr;
  SNDFILE* sound_ = nullptr;
  sf_count_t written_ = 0;
};

}  // namespace torva
