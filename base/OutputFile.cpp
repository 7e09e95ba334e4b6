#include "base/OutputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <random>
#include <system_error>

#include "base/SystemText.h"

namespace torva {

namespace {


// Large enough that a long recording is written in few system calls.
constexpr std::size_t kBufferBytes = 1 << 16;

}  // namespace

OutputFile::~OutputFile() {
  if (fd_ >= 0) ::close(fd_);
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

bool OutputFile::fail(const std::string& reason, std::string& error) const {
  error = "cannot write " + path_ + ": " + reason;
  return false;
}

// The file to replace: path itself or, for a symbolic link, the file it
// points to (renaming over the link would cut it). Anything but a regular
// file is refused: renaming over a device such as /dev/null or a pipe would
// swap the node for a plain file. So is a file nobody may write: replacing
// it would go round its protection (root included, who may write anyway).
bool OutputFile::resolve(std::string& error) {
  if (path_.empty() || path_.back() == '/') return fail(systemText(path_.empty() ? ENOENT : EISDIR), error);
  struct stat st {};
  std::string file = path_;
  if (::lstat(path_.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      char* real = ::realpath(path_.c_str(), nullptr);
      if (!real) return fail(systemText(errno), error);
      file = real;
      std::free(real);
      if (::stat(file.c_str(), &st) != 0) return fail(systemText(errno), error);
    }
    if (S_ISDIR(st.st_mode)) return fail(systemText(EISDIR), error);
    if (!S_ISREG(st.st_mode)) return fail("it exists and is not a regular file", error);
    if ((st.st_mode & 0222) == 0) return fail("it is read-only", error);
    if (::access(file.c_str(), W_OK) != 0) return fail(systemText(errno), error);
    existed_ = true;
    device_ = st.st_dev;
    inode_ = st.st_ino;
    mode_ = st.st_mode;
  } else if (errno != ENOENT) {
    return fail(systemText(errno), error);
  }
  const auto slash = file.find_last_of('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : file.substr(0, slash);
  const std::string name = slash == std::string::npos ? file : file.substr(slash + 1);
  char* realDir = ::realpath(dir.c_str(), nullptr);
  if (!realDir) return fail(systemText(errno), error);
  const std::string absoluteDir = realDir;
  std::free(realDir);
  target_ = (absoluteDir == "/" ? "" : absoluteDir) + "/" + name;
  return true;
}

bool OutputFile::check(const std::string& path, std::string& error) {
  path_ = path;
  return resolve(error);
}

bool OutputFile::create(const std::string& path, std::string& error, mode_t newFileMode) {
  if (!check(path, error)) return false;
  // A short name of its own, not the target's name with a suffix: a name
  // near the file system's limit must still work.
  static constexpr char kLetters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  const std::string dir = target_.substr(0, target_.find_last_of('/') + 1);
  std::random_device device;
  std::uniform_int_distribution<int> letter(0, int(sizeof(kLetters)) - 2);
  // Not mkstemp: its files are mode 0600. A new file gets the umask's
  // permissions like any other; a replacement is never more open than the
  // file it replaces, not even for a moment.
  const mode_t mode = existed_ ? (mode_ & 0777) : newFileMode;
  int lastError = EEXIST;
  for (int attempt = 0; attempt < 100 && lastError == EEXIST; ++attempt) {
    std::string name = dir + ".torva-";
    for (int i = 0; i < 6; ++i) name += kLetters[letter(device)];
    const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd >= 0) {
      fd_ = fd;
      temp_ = std::move(name);
      if (existed_ && ::fchmod(fd_, mode_ & 0777) != 0) return fail(systemText(errno), error);
      return true;
    }
    lastError = errno;
  }
  return fail(systemText(lastError), error);
}

bool OutputFile::writeAll(const char* data, std::size_t size, std::string& error) {
  synced_ = false;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd_, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail(systemText(n < 0 ? errno : EIO), error);
    done += std::size_t(n);
  }
  return true;
}

bool OutputFile::append(const char* data, std::size_t size, std::string& error) {
  if (buffer_.size() + size > kBufferBytes && !flush(error)) return false;
  if (size >= kBufferBytes) return writeAll(data, size, error);
  buffer_.append(data, size);
  return true;
}

bool OutputFile::flush(std::string& error) {
  if (buffer_.empty()) return true;
  const bool ok = writeAll(buffer_.data(), buffer_.size(), error);
  buffer_.clear();
  return ok;
}

bool OutputFile::sync(std::string& error) {
  if (!flush(error)) return false;
  if (!synced_) {
    if (::fsync(fd_) != 0) return fail(systemText(errno), error);
    synced_ = true;
  }
  return true;
}

bool OutputFile::rename(std::string& error) {
  if (::rename(temp_.c_str(), target_.c_str()) != 0) return fail(systemText(errno), error);
  temp_.clear();
  syncDirectory();
  return true;
}

bool OutputFile::commit(std::string& error) {
  if (!sync(error)) return false;
  const int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) return fail(systemText(errno), error);
  return rename(error);
}

bool OutputFile::publish(std::string& error) { return flush(error) && rename(error); }

// Makes the rename itself durable. Best effort: the new file is already in
// place, so a failure here is no reason to report the write as failed.
void OutputFile::syncDirectory() const {
  const auto slash = target_.find_last_of('/');
  const std::string dir = slash == 0 ? "/" : target_.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace torva
