/*
 * Streams samples through libsndfile onto the descriptor of an OutputFile, then checks the result
 * by reopening it. Call open() first, write() as often as needed, and finish() once; written_
 * carries the running total to that last check.
 */
#include "tools/WavWriter.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "tools/AudioFile.h"

namespace torva {

WavWriter::~WavWriter() {
  // Still set only when finish() was not reached.
  if (sound_) sf_close(sound_);
}

bool WavWriter::open(OutputFile& file, std::string& error) {
  file_ = &file;
  SF_INFO info{};
  info.samplerate = kDeviceRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  // SF_FALSE keeps the descriptor open after sf_close(), which finish() needs for reading back.
  sound_ = sf_open_fd(file.fd(), SFM_WRITE, &info, SF_FALSE);
  if (!sound_) return file.fail(oneLine(sf_strerror(nullptr)), error);
  return true;
}

bool WavWriter::write(const int16_t* samples, std::size_t count, std::string& error) {
  if (count == 0) return true;
  // Cleared so that an old errno is not blamed for a short write, and saved right after the call
  // before anything else can change it.
  errno = 0;
  const sf_count_t n = sf_write_short(sound_, samples, sf_count_t(count));
  const int writeErrno = errno;
  if (n != sf_count_t(count)) {
    return file_->fail(writeErrno ? systemText(writeErrno) : oneLine(sf_strerror(sound_)),
                       error);
  }
  written_ += n;
  return true;
}

bool WavWriter::updateHeader(std::string& error) {
  errno = 0;
  sf_command(sound_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
  if (sf_error(sound_) != SF_ERR_NO_ERROR) return file_->fail(oneLine(sf_strerror(sound_)), error);
  return true;
}

bool WavWriter::finish(std::string& error) {
  SNDFILE* sound = sound_;
  // Cleared before closing, so the destructor cannot close the handle a second time, even if this
  // close fails.
  sound_ = nullptr;
  if (sf_close(sound) != 0) return file_->fail(oneLine(sf_strerror(nullptr)), error);
  SF_INFO check{};
  SNDFILE* reread =
      ::lseek(file_->fd(), 0, SEEK_SET) == 0 ? sf_open_fd(file_->fd(), SFM_READ, &check, SF_FALSE) : nullptr;
  // In mono a frame is one sample, so 25 blocks of 1920 must read back as 48000 frames.
  const bool intact =
      reread && check.frames == written_ && check.channels == 1 && check.samplerate == kDeviceRate;
  if (reread) sf_close(reread);
  if (!intact) return file_->fail("the written file does not read back as the audio written", error);
  // Writes after this (none are expected) would go to the end.
  ::lseek(file_->fd(), 0, SEEK_END);
  return true;
}

}  // namespace torva
