#pragma once
// An audio file (any format libsndfile reads) as a stream of 48000/s mono
// samples in 16-bit sample units (-32768..32767 scale), decoded, mixed down
// and resampled (libsoxr) a chunk at a time, so a recording of any length
// takes the same memory.
//
// A pipe, FIFO or other non-regular file is read by a helper thread that
// waits for data with a timeout and asks `cancelled` between waits: a FIFO
// that no writer ever opens, or one whose writer stalls, can still be given
// up. libsndfile itself would retry an interrupted read forever.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <sndfile.h>
#include <soxr.h>

namespace torva {

class AudioReader {
 public:
  // Input rates accepted: below, the converter would have to make dozens of
  // samples out of each one; above, no sound card records.
  static constexpr int kMinRate = 4000;
  static constexpr int kMaxRate = 384000;

  struct Options {
    // Asked (from the helper thread) while a non-regular input is waited for.
    std::function<bool()> cancelled;
    // A non-regular input is also copied to an unlinked temporary file, so
    // that rewind can read it again.
    bool rewindable = false;
  };

  AudioReader();
  AudioReader(const AudioReader&) = delete;
  AudioReader& operator=(const AudioReader&) = delete;
  ~AudioReader();

  // Opens path and reads ahead until its first sample. On failure (it does
  // not open, is no audio, holds none, has an unusable rate or channel count)
  // returns false with one line in error naming the path.
  bool open(const std::string& path, std::string& error, Options options);
  bool open(const std::string& path, std::string& error) { return open(path, error, Options()); }
  // Up to max samples; 0 at the end or on a failure, which error() then names.
  std::size_t read(double* out, std::size_t max);
  // count samples, fewer only at the end or on a failure.
  std::size_t readFully(double* out, std::size_t count);
  const std::string& error() const { return error_; }
  // Starts again from the first sample (the same samples again).
  bool rewind(std::string& error);

 private:
  struct Pump;
  bool openDescriptor(int fd, std::string& error);
  bool produce();  // decodes the next chunk (or flushes the converter) into pending_
  std::size_t available() const;
  void close();
  bool fail(const std::string& message);

  std::string path_;
  Options options_;
  std::unique_ptr<Pump> pump_;
  int fd_ = -1;  // what libsndfile reads
  bool ownsFd_ = false;
  int spool_ = -1;
  SNDFILE* file_ = nullptr;
  int channels_ = 0;
  int rate_ = 0;
  soxr_t converter_ = nullptr;
  std::vector<double> chunk_;    // interleaved frames as read
  std::vector<double> mono_;     // their channel mean
  std::vector<double> converted_;  // the converter's output, one call's worth
  std::vector<double> pending_;  // output not yet handed out, from pendingStart_
  std::size_t pendingStart_ = 0;
  std::size_t framesIn_ = 0;     // input frames decoded
  std::size_t produced_ = 0;     // output samples made
  std::size_t handedOut_ = 0;
  bool inputEnded_ = false;
  bool finished_ = false;        // no more output to make
  std::string error_;
};

}  // namespace torva
