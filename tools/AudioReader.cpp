#include "tools/AudioReader.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "tools/AudioFile.h"

namespace torva {

namespace {

// libsndfile's normalised doubles are the integer sample over 2^15 for 16-bit
// files (exact in binary), so this brings 16-bit files back bit for bit.
constexpr double kSampleUnits = 32768.0;
constexpr sf_count_t kReadChunkFrames = 4096;
constexpr std::size_t kConvertChunk = 16384;
// How long the helper thread waits before asking again whether to give up.
constexpr int kPollMilliseconds = 100;

std::string systemText(int error) { return std::system_category().message(error); }

// Output samples at 48000/s for frames input frames: the converter's own
// count is cut to the input's duration (and never to nothing: a few samples
// at a very high rate still make one).
std::size_t convertedLength(std::size_t frames, int rate) {
  const auto wanted = std::size_t(std::llround(double(frames) * kDeviceRate / double(rate)));
  return std::max<std::size_t>(wanted, 1);
}

bool writeAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

}  // namespace

// Copies a non-regular input into a pipe that libsndfile reads (in its pipe
// mode, as it would read the input itself), and into the spool file when
// there is one. Every wait has a timeout, after which it asks whether to
// stop; at the end, on an error or when told to stop it closes the pipe, so
// libsndfile sees the end of the input.
struct AudioReader::Pump {
  Pump(int sourceFd, int spoolFd, std::function<bool()> cancelledFn)
      : source(sourceFd), spool(spoolFd), cancelled(std::move(cancelledFn)) {}
  ~Pump() {
    stop.store(true);
    join();
    if (pipeWrite >= 0) ::close(pipeWrite);
    if (pipeRead >= 0) ::close(pipeRead);
    ::close(source);
  }

  bool start(std::string& reason) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      reason = systemText(errno);
      return false;
    }
    pipeRead = fds[0];
    pipeWrite = fds[1];
    ::fcntl(pipeWrite, F_SETFL, ::fcntl(pipeWrite, F_GETFL) | O_NONBLOCK);
    // Signals stay with the main thread: the new thread starts with all blocked.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    thread = std::thread([this] { run(); });
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return true;
  }

  void join() {
    if (thread.joinable()) thread.join();
  }

  // Told to stop by the reader, or given up by its caller (interrupted).
  bool stopping() {
    if (stop.load()) return true;
    if (cancelled && cancelled()) interrupted = true;
    return interrupted;
  }

  // false when told to stop.
  bool wait(int fd, short events) {
    for (;;) {
      if (stopping()) return false;
      pollfd p{fd, events, 0};
      const int r = ::poll(&p, 1, kPollMilliseconds);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) return true;  // the read or write shows the error
    }
  }

  void run() {
    std::vector<char> buffer(1 << 16);
    for (;;) {
      if (!wait(source, POLLIN)) break;
      const ssize_t n = ::read(source, buffer.data(), buffer.size());
      if (n == 0) break;
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        error = systemText(errno);
        break;
      }
      if (spool >= 0 && !writeAll(spool, buffer.data(), std::size_t(n))) {
        error = "cannot keep a copy: " + systemText(errno);
        break;
      }
      if (!deliver(buffer.data(), std::size_t(n))) break;
    }
    ::close(pipeWrite);
    pipeWrite = -1;
  }

  bool deliver(const char* data, std::size_t size) {
    while (size > 0) {
      if (!wait(pipeWrite, POLLOUT)) return false;
      const ssize_t n = ::write(pipeWrite, data, size);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        return false;  // the reader has gone
      }
      data += n;
      size -= std::size_t(n);
    }
    return true;
  }

  int source;
  int spool;
  std::function<bool()> cancelled;
  int pipeRead = -1;
  int pipeWrite = -1;
  std::atomic<bool> stop{false};
  std::thread thread;
  // Written by the thread before it ends; read after join.
  std::string error;
  bool interrupted = false;
};

AudioReader::AudioReader() = default;

AudioReader::~AudioReader() {
  close();
  pump_.reset();  // owns the pipe fd_ is then
  if (ownsFd_) ::close(fd_);
  if (spool_ >= 0) ::close(spool_);
}

void AudioReader::close() {
  if (file_) sf_close(file_);
  file_ = nullptr;
  if (converter_) soxr_delete(converter_);
  converter_ = nullptr;
}

bool AudioReader::fail(const std::string& message) {
  error_ = message;
  finished_ = true;
  return false;
}

bool AudioReader::open(const std::string& path, std::string& error, Options options) {
  path_ = path;
  options_ = std::move(options);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    error = "cannot open " + path + ": " + systemText(S_ISDIR(st.st_mode) ? EISDIR : errno);
    return false;
  }
  if (S_ISREG(st.st_mode)) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ownsFd_ = fd_ >= 0;
    if (fd_ < 0) {
      error = "cannot open " + path + ": " + systemText(errno);
      return false;
    }
  } else {
    // Does not wait for a FIFO's writer: the pump does, and can give up.
    const int source = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (source < 0) {
      error = "cannot open " + path + ": " + systemText(errno);
      return false;
    }
    if (options_.rewindable) {
      const char* dir = std::getenv("TMPDIR");
      std::string name = std::string(dir && *dir ? dir : "/tmp") + "/torva-input-XXXXXX";
      spool_ = ::mkostemp(name.data(), O_CLOEXEC);
      if (spool_ < 0) {
        error = "cannot keep a copy of " + path + ": " + systemText(errno);
        ::close(source);
        return false;
      }
      ::unlink(name.c_str());
    }
    pump_ = std::make_unique<Pump>(source, spool_, options_.cancelled);
    std::string reason;
    if (!pump_->start(reason)) {
      error = "cannot read " + path + ": " + reason;
      return false;
    }
    fd_ = pump_->pipeRead;
  }
  if (!openDescriptor(fd_, error)) return false;
  while (available() == 0 && !finished_) {
    if (!produce()) {
      error = error_;
      return false;
    }
  }
  if (produced_ == 0) {
    error = path + " holds no audio";
    return false;
  }
  return true;
}

bool AudioReader::openDescriptor(int fd, std::string& error) {
  SF_INFO info{};
  file_ = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!file_) {
    const std::string reason = oneLine(sf_strerror(nullptr));
    if (pump_) {
      pump_->stop.store(true);
      pump_->join();
      if (!pump_->error.empty()) {
        error = "cannot read " + path_ + ": " + pump_->error;
        return false;
      }
      if (pump_->interrupted) {
        error = "reading " + path_ + " was interrupted";
        return false;
      }
    }
    error = path_ + " is not an audio file: " + reason;
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    error = path_ + " has no usable sample rate or channel count";
    return false;
  }
  if (info.samplerate < kMinRate || info.samplerate > kMaxRate) {
    error = path_ + ": sample rate " + std::to_string(info.samplerate) + " Hz is outside " +
            std::to_string(kMinRate) + ".." + std::to_string(kMaxRate) + " Hz";
    return false;
  }
  sf_command(file_, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);
  channels_ = info.channels;
  rate_ = info.samplerate;
  chunk_.resize(std::size_t(kReadChunkFrames) * std::size_t(channels_));
  mono_.resize(std::size_t(kReadChunkFrames));
  if (rate_ != kDeviceRate) {
    // Doubles in and out: nothing is rounded here, so there is nothing to dither.
    const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
    const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
    soxr_error_t failure = nullptr;
    converter_ = soxr_create(rate_, kDeviceRate, 1, &failure, &io, &quality, nullptr);
    if (failure) {
      error = "cannot convert " + path_ + " from " + std::to_string(rate_) + "/s to 48000/s: " + oneLine(failure);
      return false;
    }
  }
  pending_.clear();
  pendingStart_ = 0;
  framesIn_ = produced_ = handedOut_ = 0;
  inputEnded_ = finished_ = false;
  error_.clear();
  return true;
}

std::size_t AudioReader::available() const {
  // While the input goes on, its duration so far bounds what may be given
  // out; the rest waits for more input or the end.
  const std::size_t limit = converter_ ? std::min(produced_, convertedLength(framesIn_, rate_)) : produced_;
  return limit - handedOut_;
}

bool AudioReader::produce() {
  std::vector<double>& converted = converted_;
  auto convert = [&](const double* in, std::size_t n) {
    converted.resize(kConvertChunk);
    std::size_t used = 0;
    do {
      std::size_t taken = 0, made = 0;
      const soxr_error_t failure =
          soxr_process(converter_, in ? in + used : nullptr, in ? n - used : 0, &taken, converted.data(),
                       converted.size(), &made);
      if (failure) {
        return fail("cannot convert " + path_ + " from " + std::to_string(rate_) + "/s to 48000/s: " +
                    oneLine(failure));
      }
      used += taken;
      pending_.insert(pending_.end(), converted.begin(), converted.begin() + std::ptrdiff_t(made));
      produced_ += made;
      if (!in && made == 0) finished_ = true;  // flushed
      if (!in || (taken == 0 && made == 0)) break;
    } while (used < n);
    return true;
  };

  if (inputEnded_) {
    if (!converter_ || framesIn_ == 0) {
      finished_ = true;
      return true;
    }
    return convert(nullptr, 0);
  }
  const sf_count_t got = sf_readf_double(file_, chunk_.data(), kReadChunkFrames);
  if (got <= 0) {
    if (sf_error(file_) != SF_ERR_NO_ERROR) return fail("cannot read " + path_ + ": " + oneLine(sf_strerror(file_)));
    if (pump_) {
      pump_->join();
      if (!pump_->error.empty()) return fail("cannot read " + path_ + ": " + pump_->error);
      if (pump_->interrupted) return fail("reading " + path_ + " was interrupted");
    }
    inputEnded_ = true;
    return true;
  }
  const auto channels = std::size_t(channels_);
  for (sf_count_t f = 0; f < got; ++f) {
    const double* frame = chunk_.data() + std::size_t(f) * channels;
    double sum = 0.0;
    for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
    mono_[std::size_t(f)] = sum / double(channels) * kSampleUnits;
  }
  framesIn_ += std::size_t(got);
  if (!converter_) {
    pending_.insert(pending_.end(), mono_.begin(), mono_.begin() + got);
    produced_ += std::size_t(got);
    return true;
  }
  return convert(mono_.data(), std::size_t(got));
}

std::size_t AudioReader::read(double* out, std::size_t max) {
  while (available() == 0) {
    if (finished_ || !produce()) return 0;
  }
  const std::size_t n = std::min(max, available());
  std::copy_n(pending_.begin() + std::ptrdiff_t(pendingStart_), n, out);
  pendingStart_ += n;
  handedOut_ += n;
  if (pendingStart_ == pending_.size()) {
    pending_.clear();
    pendingStart_ = 0;
  } else if (pendingStart_ >= kConvertChunk) {
    pending_.erase(pending_.begin(), pending_.begin() + std::ptrdiff_t(pendingStart_));
    pendingStart_ = 0;
  }
  return n;
}

std::size_t AudioReader::readFully(double* out, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t n = read(out + done, count - done);
    if (n == 0) break;
    done += n;
  }
  return done;
}

bool AudioReader::rewind(std::string& error) {
  close();
  if (pump_) {
    pump_->join();
    if (spool_ < 0 || !pump_->error.empty() || pump_->interrupted) {
      error = "cannot read " + path_ + " again";
      return false;
    }
    pump_.reset();
    fd_ = spool_;
    ownsFd_ = true;
    spool_ = -1;
  }
  if (::lseek(fd_, 0, SEEK_SET) != 0) {
    error = "cannot read " + path_ + " again: " + systemText(errno);
    return false;
  }
  if (!openDescriptor(fd_, error)) return false;
  return true;
}

}  // namespace torva
