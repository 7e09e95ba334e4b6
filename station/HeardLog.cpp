/*
 * Turns heard callsigns into tagged text records and appends them to a file that several programs
 * may share. append() checks the path, opens it, checks the opened file again and takes the lock;
 * only then does write() look at the size, since that decides whether a header is needed and where
 * to cut back to after a partial write. Failures with a system reason go through fail(), which
 * shares its state with write() so that a run of them is announced once. writable() makes similar
 * checks without creating or locking anything.
 */
#include "station/HeardLog.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <thread>

#include "base/SystemText.h"
#include "torva/Version.h"

namespace torva {

namespace {

// One tagged field, the length being the value's size in bytes: PROGRAMID with "torva" gives
// <PROGRAMID:5>torva. A type adds a third part, as in <APP_TORVA_SNR:4:N>12.3. The length must
// match the value exactly, because a reader uses it to find the value's end.
std::string field(const char* name, const std::string& value, const char* type = nullptr) {
  std::string text = "<";
  text += name;
  text += ':';
  text += std::to_string(value.size());
  if (type != nullptr) {
    text += ':';
    text += type;
  }
  text += '>';
  text += value;
  return text;
}

std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// write() may take only part of the text, so this goes on from where it stopped. A return of 0
// counts as failure too, which keeps the loop from spinning.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr const char* kNotRegular = "not a regular file";
constexpr const char* kLocked = "locked by another program";

// Whether path is a regular file (a link followed) or nothing yet; the
// reason when it is something else. Asked before opening: opening a FIFO
// for writing waits for a reader, and a device may act on being opened.
bool regularOrMissing(const std::string& path, std::string& reason) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) return true;
    reason = kNotRegular;
    return false;
  }
  if (errno == ENOENT) return true;  // a dangling link too: opening tells
  reason = systemText(errno);
  return false;
}

// Non-blocking, so that a FIFO put there since the check above fails
// (ENXIO without a reader) instead of waiting.
int openForAppend(const std::string& path, int create) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | create, 0644);
}

// ENXIO is what the non-blocking open gives for a FIFO without a reader, so it is reported as the
// wrong kind of file.
std::string openError(int error) { return error == ENXIO ? kNotRegular : systemText(error); }

// The name a new file at path would get: path, or where the links it is
// (a dangling one) point.
std::filesystem::path newFileName(const std::filesystem::path& path) {
  std::filesystem::path name = path;
  std::error_code error;
  // The bound of 40 ends the walk when links point at each other in a circle.
  for (int link = 0; link < 40 && std::filesystem::is_symlink(name, error); ++link) {
    const std::filesystem::path to = std::filesystem::read_symlink(name, error);
    if (error) break;
    // A relative target counts from the link's own folder: /a/log.adi pointing to b/x.adi gives
    // /a/b/x.adi.
    name = to.is_absolute() ? to : name.parent_path() / to;
  }
  return name;
}

// Owns a file descriptor, so each early return closes it; closing also releases the flock taken on
// it. A negative value from a failed open is held but not closed.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

// A smaller phase error gives a higher figure: 0.15 gives 10 log10(100) = 20 dB, and 15 gives 0
// dB.
double heardSnrDb(double phaseErrorPower) {
  // Not a number (no symbol measured) gives the floor too.
  const double power = phaseErrorPower >= 0.01 ? phaseErrorPower : 0.01;
  return 10.0 * std::log10(15.0 / power);
}

HeardEntry heardEntry(const std::string& call, const std::string& line, std::chrono::system_clock::time_point at,
                      double snrDb, double audioFrequencyHz, std::optional<double> dialFrequencyHz) {
  HeardEntry entry;
  entry.call = call;
  entry.heardAt = at;
  entry.dialFrequencyHz = dialFrequencyHz;
  entry.snrDb = snrDb;
  entry.audioFrequencyHz = audioFrequencyHz;
  const std::size_t first = line.find_first_not_of(' ');
  const std::size_t last = line.find_last_not_of(' ');
  // Only spaces are trimmed, and a line of nothing but spaces gives an empty text. For "  AB1 QRV
  // " first is 2 and last is 8, so 7 characters are kept.
  const std::string trimmed = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  if (trimmed != call) entry.comment = trimmed;
  return entry;
}

std::string stationDataDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // A relative or empty XDG_DATA_HOME is passed over, so the log's place does not depend on the
  // working directory through it.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/torva";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/torva";
}

std::string HeardLog::defaultPath() { return stationDataDirectory() + "/heard.adi"; }

HeardLog::HeardLog(std::string path, Messages messages, Cancelled cancelled)
    : path_(std::move(path)), messages_(std::move(messages)), cancelled_(std::move(cancelled)) {}

std::string HeardLog::header(std::chrono::system_clock::time_point created) {
  const std::tm t = utc(created);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  // The free text before the first field must not start with '<'.
  return "Torva heard log: callsigns received on digital voice\n" + field("ADIF_VER", "3.1.4") + "\n" +
         field("PROGRAMID", "torva") + "\n" + field("PROGRAMVERSION", TORVA_VERSION) + "\n" +
         field("CREATED_TIMESTAMP", stamp) + "\n<EOH>\n";
}

// One record on one line. The dial frequency and the comment are left out when absent, not written
// empty. The dial goes from Hz to MHz with six decimals, which keeps single hertz: 14236000
// becomes <FREQ:9>14.236000.
std::string HeardLog::record(const HeardEntry& e) {
  const std::tm t = utc(e.heardAt);
  char date[48], time[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
  std::string text = field("CALL", e.call) + " " + field("QSO_DATE", date) + " " + field("TIME_ON", time);
  if (e.dialFrequencyHz) text += " " + field("FREQ", formatted("%.6f", *e.dialFrequencyHz / 1e6));
  text += " " + field("MODE", "DIGITALVOICE");
  text += " " + field("APP_TORVA_SNR", formatted("%.1f", e.snrDb), "N");
  text += " " + field("APP_TORVA_AUDIO_FREQ", formatted("%.1f", e.audioFrequencyHz), "N");
  if (!e.comment.empty()) text += " " + field("COMMENT", e.comment);
  return text + " <EOR>\n";
}

bool HeardLog::writable(std::string& reason) const {
  if (!regularOrMissing(path_, reason)) return false;
  // Opened without O_CREAT, so that asking leaves no empty file behind; ENOENT then leads on to
  // the folder check below.
  const Descriptor file(openForAppend(path_, 0));
  if (file.get() >= 0) {
    struct stat st {};
    // Checked again on the open descriptor, because the path may have come to name something else
    // since the first check.
    if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode)) return true;
    reason = kNotRegular;
    return false;
  }
  if (errno != ENOENT) {
    reason = openError(errno);
    return false;
  }
  // For a dangling link the folder that matters is the one the link points into, since that is
  // where the new file would appear.
  const std::filesystem::path parent = newFileName(path_).parent_path();
  const std::string folder = parent.empty() ? "." : parent.string();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    reason = systemText(errno);
    return false;
  }
  return true;
}

// failure_ takes the newest reason each time, but the status line is given only for the first
// failure of a run; a successful write() ends the run.
HeardLog::Result HeardLog::fail(const std::string& reason) {
  failure_ = reason;
  if (!failing_) {
    const std::string line = "Heard log: cannot write " + path_ + ": " + reason;
    if (messages_) {
      messages_(line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  failing_ = true;
  return Result::Failed;
}

// Polls with LOCK_NB, because a blocking flock could be neither timed nor cancelled here. At least
// one try is made before cancellation or the deadline is looked at; with 20 ms steps over 2000 ms
// that is about 100 tries.
int HeardLog::lock(int fd) const {
  const auto until = std::chrono::steady_clock::now() + kLockWait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return 0;
    if (errno != EWOULDBLOCK && errno != EINTR) return errno;
    if ((cancelled_ && cancelled_()) || std::chrono::steady_clock::now() >= until) return EWOULDBLOCK;
    std::this_thread::sleep_for(kLockStep);
  }
}

HeardLog::Result HeardLog::append(std::span<const HeardEntry> entries) {
  if (entries.empty()) return Result::Written;
  std::string reason;
  if (!regularOrMissing(path_, reason)) return fail(reason);
  const std::filesystem::path file(path_);
  std::error_code madeFolders;
  // The error is not looked at here: if the folder is still missing, the open below fails and
  // gives the reason.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), madeFolders);
  // This may create the file before the lock is held. If the lock is then not obtained, the file
  // stays empty, and a later append still finds size 0 and writes the header.
  const Descriptor fd(openForAppend(path_, O_CREAT));
  if (fd.get() < 0) return fail(openError(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(systemText(errno));
  if (!S_ISREG(st.st_mode)) return fail(kNotRegular);
  // One writer at a time, so that two programs' records never interleave
  // and only one of them writes the header of a new file.
  if (const int error = lock(fd.get()); error != 0) {
    if (error != EWOULDBLOCK) return fail(systemText(error));
    // Does not go through fail(): no status line is given and the run of failures is left as it
    // was, so the caller decides what to do with the records.
    failure_ = kLocked;
    return Result::Locked;
  }
  return write(fd.get(), entries);
}

HeardLog::Result HeardLog::write(int fd, std::span<const HeardEntry> entries) {
  struct stat st {};
  // The size must be read under the lock; before it, another program could still add a header or
  // records, and cutting back to an old size would remove them.
  if (::fstat(fd, &st) != 0) return fail(systemText(errno));
  std::string text;
  if (st.st_size == 0) text = header(std::chrono::system_clock::now());
  for (const HeardEntry& entry : entries) text += record(entry);
  // Cleared so that a write() returning 0, which sets no error, is reported as EIO below and not
  // with a stale code.
  errno = 0;
  const bool written = writeAll(fd, text);
  // Saved at once, because ftruncate may overwrite errno.
  const int writeError = errno;
  // Records cut short (a full disk) would spoil the next ones: take them back.
  if (!written) [[maybe_unused]] const int ignored = ::ftruncate(fd, st.st_size);
  const bool synced = written && ::fsync(fd) == 0;
  const int syncError = errno;
  if (!written) return fail(systemText(writeError != 0 ? writeError : EIO));
  if (!synced) return fail(systemText(syncError));
  // Ends the run of failures, so that the next one gives a status line again.
  failing_ = false;
  failure_.clear();
  return Result::Written;
}

}  // namespace torva
