#include "audio/KeyingPort.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>

namespace torva {
namespace {

// The number after a known prefix; -1 when the name is not prefix + digits.
struct SerialName {
  int group;           // 0 ttyUSB, 1 ttyACM, 2 ttyS
  std::string digits;  // without leading zeros, compared by length first
  std::string name;
};

bool parseSerialName(const std::string& name, SerialName& parsed) {
  static constexpr const char* kPrefixes[] = {"ttyUSB", "ttyACM", "ttyS"};
  for (int group = 0; group < 3; ++group) {
    const std::string prefix = kPrefixes[group];
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    const auto firstSignificant = digits.find_first_not_of('0');
    parsed = {group, firstSignificant == std::string::npos ? "" : digits.substr(firstSignificant),
              name};
    return true;
  }
  return false;
}

bool serialOrder(const SerialName& a, const SerialName& b) {
  if (a.group != b.group) return a.group < b.group;
  // Digit strings without leading zeros compare numerically by length, then
  // lexically, with no limit on their size.
  if (a.digits.size() != b.digits.size()) return a.digits.size() < b.digits.size();
  if (a.digits != b.digits) return a.digits < b.digits;
  return a.name < b.name;
}

// The errors with which a line ioctl says the device is gone (a USB adapter
// unplugged, a pty whose other side closed) or the descriptor is no longer
// ours. Others (ENOTTY on a pty, EINVAL) leave the port as it is.
bool portVanished(int error) {
  return error == EIO || error == ENXIO || error == ENODEV || error == EBADF;
}

constexpr int kLineOrder[] = {TIOCM_RTS, TIOCM_DTR};

}  // namespace

std::vector<std::string> enumerateSerialDevices(const std::string& devDirectory) {
  std::vector<SerialName> found;
  std::error_code error;
  std::filesystem::directory_iterator it(devDirectory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    SerialName parsed;
    if (parseSerialName(it->path().filename().string(), parsed)) found.push_back(parsed);
  }
  std::sort(found.begin(), found.end(), serialOrder);
  std::vector<std::string> paths;
  paths.reserve(found.size());
  for (const auto& entry : found) {
    paths.push_back((std::filesystem::path(devDirectory) / entry.name).string());
  }
  return paths;
}

std::string stableSerialName(const std::string& path, const std::string& byIdDirectory) {
  std::error_code error;
  const auto target = std::filesystem::canonical(path, error);
  if (error) return {};
  std::vector<std::string> names;
  std::filesystem::directory_iterator it(byIdDirectory, error);
  for (; !error && it != std::filesystem::directory_iterator(); it.increment(error)) {
    std::error_code linkError;
    if (!it->is_symlink(linkError)) continue;
    const auto resolved = std::filesystem::canonical(it->path(), linkError);
    if (!linkError && resolved == target) names.push_back(it->path().filename().string());
  }
  if (names.empty()) return {};
  // One adapter may carry several links; always show the same one.
  return *std::min_element(names.begin(), names.end());
}

int PosixSerialLineControl::openDevice(const std::string& path) {
  // O_NONBLOCK: do not wait for carrier detect; O_NOCTTY: a terminal with no
  // controlling tty must not adopt the port.
  const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  // A device that refuses TIOCEXCL is no terminal, so no serial port either.
  if (::ioctl(fd, TIOCEXCL) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  // With hardware flow control on, the driver raises and lowers RTS by
  // itself and would key the rig; HUPCL makes the kernel lower RTS and DTR
  // at the last close, also when we are killed. Everything else (baud
  // rate, framing) is left as the port had it. Done before the caller drops
  // the lines, so the drop sticks.
  termios settings{};
  if (::tcgetattr(fd, &settings) == 0) {
    const tcflag_t wanted = (settings.c_cflag & ~static_cast<tcflag_t>(CRTSCTS)) | HUPCL;
    if (wanted != settings.c_cflag) {
      settings.c_cflag = wanted;
      ::tcsetattr(fd, TCSANOW, &settings);
    }
  }
  return fd;
}

int PosixSerialLineControl::setLines(int fd, int bits) { return ::ioctl(fd, TIOCMBIS, &bits); }

int PosixSerialLineControl::clearLines(int fd, int bits) { return ::ioctl(fd, TIOCMBIC, &bits); }

// The last close of a serial port ends its exclusive use, and with HUPCL
// (set at open) lowers DTR and RTS as well.
void PosixSerialLineControl::closeDevice(int fd) { ::close(fd); }

KeyingPort::KeyingPort(std::vector<std::string> devicePaths, SerialLineControl& lines, StatusLines status)
    : devicePaths_(std::move(devicePaths)), lines_(lines), status_(status ? std::move(status) : printStatusLine) {}

KeyingPort::~KeyingPort() {
  const int fd = withdrawPort();
  if (fd >= 0) lines_.closeDevice(fd);
}

int KeyingPort::withdrawPort() {
  std::lock_guard lock(portMutex_);
  path_.clear();
  return std::exchange(fd_, -1);
}

void KeyingPort::openKeyingPort(char choice) {
  std::lock_guard reopen(reopenMutex_);
  // Withdrawn under the lock, closed after it: once the swap is done the
  // processing thread can no longer reach this descriptor, so its number may
  // be reused by any later open without a stale ioctl landing on it.
  const int previous = withdrawPort();
  if (previous >= 0) lines_.closeDevice(previous);
  if (choice < '1' || choice > '8') return;
  const auto index = static_cast<std::size_t>(choice - '1');
  if (index >= devicePaths_.size()) return;

  const std::string& path = devicePaths_[index];
  const int fd = lines_.openDevice(path);
  if (fd < 0) {
    if (errno == EACCES && !permissionReported_) {
      permissionReported_ = true;
      status_(("Cannot open " + path + ": permission denied (add the user to the dialout group)").c_str());
    }
    return;
  }
  // Linux raises DTR and RTS on open, which keys the rig: drop both in one
  // call, before anything else. The port's baud rate and framing stay as
  // they were, since only the modem-control lines matter here.
  if (lines_.clearLines(fd, TIOCM_RTS | TIOCM_DTR) != 0) {
    const int error = errno;
    if (portVanished(error)) {
      if (error != EBADF) lines_.closeDevice(fd);
      return;
    }
  }
  std::string publishedPath = path;  // copied before the lock: nothing slow under it
  std::lock_guard lock(portMutex_);
  fd_ = fd;
  path_.swap(publishedPath);
}

void KeyingPort::driveLines(LineOperation operation) {
  int vanished = -1;
  {
    std::lock_guard lock(portMutex_);
    if (fd_ < 0) return;
    // One line per call, RTS first, then DTR, as the terminal has always
    // keyed: an interface wired to either line sees the same sequence.
    for (const int line : kLineOrder) {
      if ((lines_.*operation)(fd_, line) == 0) continue;
      const int error = errno;
      if (!portVanished(error)) continue;  // e.g. ENOTTY: results are ignored
      // EBADF: the number is not ours any more, so it must not be closed.
      vanished = error == EBADF ? -1 : fd_;
      fd_ = -1;
      path_.clear();
      break;
    }
  }
  // Closing releases the device node, so a replugged adapter gets its old
  // name back.
  if (vanished >= 0) lines_.closeDevice(vanished);
}

void KeyingPort::raiseLines() {
  if (keyedListener_ && isOpen()) keyedListener_(true);
  driveLines(&SerialLineControl::setLines);
}

void KeyingPort::lowerLines() {
  driveLines(&SerialLineControl::clearLines);
  if (keyedListener_) keyedListener_(false);
}

bool KeyingPort::isOpen() const {
  std::lock_guard lock(portMutex_);
  return fd_ >= 0;
}

std::string KeyingPort::openPath() const {
  std::lock_guard lock(portMutex_);
  return path_;
}

}  // namespace torva
