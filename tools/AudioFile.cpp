#include "tools/AudioFile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <soxr.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cmath>
#include <random>
#include <system_error>

namespace torva {

namespace {

// libsndfile's normalised doubles are the integer sample over 2^15 for 16-bit
// files (exact in binary), so this brings 16-bit files back bit for bit.
constexpr double kSampleUnits = 32768.0;
constexpr sf_count_t kReadChunkFrames = 4096;

std::string systemText(int error) { return std::system_category().message(error); }

// libsndfile's messages end in a full stop and may carry line breaks; ours
// are single lines without one.
std::string oneLine(const char* text) {
  std::string s = text ? text : "unknown error";
  for (char& c : s) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
  return s;
}

// A temporary file beside the target: written in full, flushed to disk and
// only then renamed over the target, so a reader (or a crash) sees either the
// old file or the complete new one. Removed again unless committed.
class TempFile {
 public:
  TempFile() = default;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!name_.empty() && !committed_) ::unlink(name_.c_str());
  }

  // path is what error messages name.
  bool create(const std::string& path, std::string& error) {
    path_ = path;
    if (!resolve(error)) return false;
    // Not mkstemp: its files are mode 0600, and the result should get the
    // usual permissions from the umask like any other new file.
    static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::random_device device;
    std::uniform_int_distribution<int> letter(0, int(sizeof(kLetters)) - 2);
    int lastError = EEXIST;
    for (int attempt = 0; attempt < 100 && lastError == EEXIST; ++attempt) {
      std::string name = target_ + ".tmp.";
      for (int i = 0; i < 8; ++i) name += kLetters[letter(device)];
      const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      if (fd >= 0) {
        fd_ = fd;
        name_ = std::move(name);
        return true;
      }
      lastError = errno;
    }
    return fail(systemText(lastError), error);
  }

  int fd() const { return fd_; }

  bool fail(const std::string& reason, std::string& error) const {
    error = "cannot write " + path_ + ": " + reason;
    return false;
  }

  bool commit(std::string& error) {
    if (::fsync(fd_) != 0) return fail(systemText(errno), error);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(systemText(errno), error);
    if (::rename(name_.c_str(), target_.c_str()) != 0) return fail(systemText(errno), error);
    committed_ = true;
    syncDirectory();
    return true;
  }

 private:
  // The file to replace: path itself or, for a symbolic link, the file it
  // points to (renaming over the link would cut it). Anything but a regular
  // file is refused: renaming over a device such as /dev/null or a pipe
  // would swap the node for a plain file.
  bool resolve(std::string& error) {
    target_ = path_;
    struct stat st {};
    if (::lstat(path_.c_str(), &st) != 0) {
      if (errno == ENOENT) return true;  // a new file; a missing directory shows on create
      return fail(systemText(errno), error);
    }
    if (S_ISLNK(st.st_mode)) {
      char* real = ::realpath(path_.c_str(), nullptr);
      if (!real) return fail(systemText(errno), error);
      target_ = real;
      std::free(real);
      if (::stat(target_.c_str(), &st) != 0) return fail(systemText(errno), error);
    }
    if (S_ISDIR(st.st_mode)) return fail(systemText(EISDIR), error);
    if (!S_ISREG(st.st_mode)) return fail("it exists and is not a regular file", error);
    return true;
  }

  // Makes the rename itself durable. Best effort: the new file is already in
  // place, so a failure here is no reason to report the write as failed.
  void syncDirectory() const {
    const auto slash = target_.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : target_.substr(0, slash);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    (void)::fsync(fd);
    ::close(fd);
  }

  std::string path_;    // as given
  std::string target_;  // the file actually replaced
  int fd_ = -1;
  std::string name_;
  bool committed_ = false;
};

bool resampleTo48k(const std::string& path, double rate, std::vector<double>& samples,
                   std::string& error) {
  const auto wanted = std::size_t(std::llround(double(samples.size()) * kDeviceRate / rate));
  // A few samples at a very high rate come to less than one at 48000/s;
  // soxr still needs a buffer to write into (it crashes on a null one).
  std::vector<double> out(std::max<std::size_t>(wanted, 1));
  // Doubles in and out: nothing is rounded here, so there is nothing to dither.
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT64_I, SOXR_FLOAT64_I);
  const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_HQ, 0);
  std::size_t used = 0, made = 0;
  const soxr_error_t failure = soxr_oneshot(rate, kDeviceRate, 1, samples.data(), samples.size(), &used,
                                            out.data(), out.size(), &made, &io, &quality, nullptr);
  if (failure) {
    error = "cannot convert " + path + " from " + std::to_string(std::lround(rate)) +
            "/s to 48000/s: " + oneLine(failure);
    return false;
  }
  if (made == 0) {
    error = path + " holds no audio";
    return false;
  }
  out.resize(made);
  samples.swap(out);
  return true;
}

}  // namespace

bool readAudio48k(const std::string& path, std::vector<double>& samples, std::string& error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    error = "cannot open " + path + ": " + systemText(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    error = "cannot open " + path + ": " + systemText(S_ISDIR(st.st_mode) ? EISDIR : errno);
    ::close(fd);
    return false;
  }
  SF_INFO info{};
  SNDFILE* file = sf_open_fd(fd, SFM_READ, &info, SF_FALSE);
  if (!file) {
    error = path + " is not an audio file: " + oneLine(sf_strerror(nullptr));
    ::close(fd);
    return false;
  }
  if (info.channels < 1 || info.samplerate < 1) {
    error = path + " has no usable sample rate or channel count";
    sf_close(file);
    ::close(fd);
    return false;
  }
  sf_command(file, SFC_SET_NORM_DOUBLE, nullptr, SF_TRUE);

  const auto channels = std::size_t(info.channels);
  std::vector<double> mono;
  // The header's frame count is only a hint: a bogus one must not make us
  // reserve gigabytes up front.
  constexpr sf_count_t kReserveLimit = sf_count_t(1) << 26;
  if (info.frames > 0) mono.reserve(std::size_t(std::min(info.frames, kReserveLimit)));
  std::vector<double> chunk(std::size_t(kReadChunkFrames) * channels);
  for (;;) {
    const sf_count_t got = sf_readf_double(file, chunk.data(), kReadChunkFrames);
    if (got <= 0) break;
    for (sf_count_t f = 0; f < got; ++f) {
      const double* frame = chunk.data() + std::size_t(f) * channels;
      double sum = 0.0;
      for (std::size_t c = 0; c < channels; ++c) sum += frame[c];
      mono.push_back(sum / double(channels) * kSampleUnits);
    }
  }
  const bool readFailed = sf_error(file) != SF_ERR_NO_ERROR;
  if (readFailed) error = "cannot read " + path + ": " + oneLine(sf_strerror(file));
  sf_close(file);
  ::close(fd);
  if (readFailed) return false;
  if (mono.empty()) {
    error = path + " holds no audio";
    return false;
  }
  if (info.samplerate != kDeviceRate && !resampleTo48k(path, info.samplerate, mono, error)) return false;
  samples.swap(mono);
  return true;
}

bool writeWav48k(const std::string& path, const std::vector<int16_t>& samples, std::string& error) {
  TempFile temp;
  if (!temp.create(path, error)) return false;

  SF_INFO info{};
  info.samplerate = kDeviceRate;
  info.channels = 1;
  info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
  SNDFILE* file = sf_open_fd(temp.fd(), SFM_WRITE, &info, SF_FALSE);
  if (!file) return temp.fail(oneLine(sf_strerror(nullptr)), error);
  const auto count = sf_count_t(samples.size());
  if (count > 0) {
    errno = 0;
    const sf_count_t written = sf_write_short(file, samples.data(), count);
    const int writeErrno = errno;
    if (written != count) {
      const std::string reason = writeErrno ? systemText(writeErrno) : oneLine(sf_strerror(file));
      sf_close(file);
      return temp.fail(reason, error);
    }
  }
  if (sf_close(file) != 0) return temp.fail(oneLine(sf_strerror(nullptr)), error);

  // libsndfile rewrites the header on close without reporting every failure
  // of that; read it back so a bad header is caught before the rename.
  SF_INFO check{};
  SNDFILE* reread =
      ::lseek(temp.fd(), 0, SEEK_SET) == 0 ? sf_open_fd(temp.fd(), SFM_READ, &check, SF_FALSE) : nullptr;
  const bool intact =
      reread && check.frames == count && check.channels == 1 && check.samplerate == kDeviceRate;
  if (reread) sf_close(reread);
  if (!intact) return temp.fail("the written file does not read back as the audio written", error);
  return temp.commit(error);
}

bool writeFileAtomic(const std::string& path, const std::string& content, std::string& error) {
  TempFile temp;
  if (!temp.create(path, error)) return false;
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(temp.fd(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return temp.fail(systemText(n < 0 ? errno : EIO), error);
    done += std::size_t(n);
  }
  return temp.commit(error);
}

}  // namespace torva
