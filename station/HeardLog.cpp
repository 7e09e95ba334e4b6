/*
 * Turns a heard call into an ADIF text record and appends it to the log file. heardEntry gathers
 * the receiver's figures into a HeardEntry, and append formats it with record, putting header's
 * text in front when the file is empty. Opening, locking, sizing, writing and syncing happen in
 * that order on one descriptor, because the size decides both the header and where a failed write
 * is cut back. Failures in append go through fail, whose failing_ flag keeps repeats quiet until
 * an append succeeds.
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

#include "base/SystemText.h"
#include "torva/Version.h"

namespace torva {

namespace {

// The number in the tag is the byte count of value, which is how an ADIF reader finds its end, so
// value needs no escaping. CALL with DL1ABC gives <CALL:6>DL1ABC, and a type adds a third part, as
// in <APP_TORVA_SNR:4:N>31.8.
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

// gmtime_r fills the local struct, where gmtime would return a buffer shared between threads.
std::tm utc(std::chrono::system_clock::time_point t) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(t);
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  return parts;
}

// format must hold exactly one conversion for a double; text beyond 63 characters is cut off.
std::string formatted(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

// write may take fewer bytes than asked, so the loop goes on from done until all are out. An
// interrupted call is repeated, and a return of 0 counts as failure so that the loop cannot spin.
// On failure errno is left for the caller.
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

}  // namespace

double heardSnrDb(double phaseErrorPower) {
  // Not a number (no symbol measured) gives the floor too.
  const double power = phaseErrorPower >= 0.01 ? phaseErrorPower : 0.01;
  // A power of 1.5 gives 10 dB and 15 gives 0 dB; anything larger goes negative.
  return 10.0 * std::log10(15.0 / power);
}

HeardEntry heardEntry(const std::string& call, const std::string& line, std::chrono::system_clock::time_point at,
                      double phaseErrorPower, double audioFrequencyHz, std::optional<double> dialFrequencyHz) {
  HeardEntry entry;
  entry.call = call;
  entry.heardAt = at;
  entry.dialFrequencyHz = dialFrequencyHz;
  entry.snrDb = heardSnrDb(phaseErrorPower);
  entry.audioFrequencyHz = audioFrequencyHz;
  const std::size_t first = line.find_first_not_of(' ');
  const std::size_t last = line.find_last_not_of(' ');
  // A line of spaces only has no first character, and substr would throw on npos, so it becomes
  // empty here. With call DL1ABC, the line " DL1ABC TEST " has first 1 and last 11, and the 11
  // characters "DL1ABC TEST" become the comment.
  const std::string trimmed = first == std::string::npos ? std::string() : line.substr(first, last - first + 1);
  if (trimmed != call) entry.comment = trimmed;
  return entry;
}

std::string stationDataDirectory() {
  const char* data = std::getenv("XDG_DATA_HOME");
  // The XDG rules allow only absolute paths here, so a relative or empty value is passed over.
  if (data != nullptr && data[0] == '/') return std::string(data) + "/torva";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : "") + "/.local/share/torva";
}

std::string HeardLog::defaultPath() { return stationDataDirectory() + "/heard.adi"; }

HeardLog::HeardLog(std::string path, Messages messages) : path_(std::move(path)), messages_(std::move(messages)) {}

std::string HeardLog::header(std::chrono::system_clock::time_point created) {
  const std::tm t = utc(created);
  char stamp[80];
  // tm_year counts from 1900 and tm_mon from 0, hence the two additions.
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d %02d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                t.tm_hour, t.tm_min, t.tm_sec);
  // The free text before the first field must not start with '<'.
  return "Torva heard log: callsigns received on digital voice\n" + field("ADIF_VER", "3.1.4") + "\n" +
         field("PROGRAMID", "torva") + "\n" + field("PROGRAMVERSION", TORVA_VERSION) + "\n" +
         field("CREATED_TIMESTAMP", stamp) + "\n<EOH>\n";
}

std::string HeardLog::record(const HeardEntry& e) {
  const std::tm t = utc(e.heardAt);
  char date[48], time[48];
  std::snprintf(date, sizeof date, "%04d%02d%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday);
  std::snprintf(time, sizeof time, "%02d%02d%02d", t.tm_hour, t.tm_min, t.tm_sec);
  std::string text = field("CALL", e.call) + " " + field("QSO_DATE", date) + " " + field("TIME_ON", time);
  // ADIF wants the frequency in MHz; six decimals keep single hertz, so 14236000 Hz is written as
  // 14.236000. Without a known dial frequency the field is left out.
  if (e.dialFrequencyHz) text += " " + field("FREQ", formatted("%.6f", *e.dialFrequencyHz / 1e6));
  text += " " + field("MODE", "DIGITALVOICE");
  text += " " + field("APP_TORVA_SNR", formatted("%.1f", e.snrDb), "N");
  text += " " + field("APP_TORVA_AUDIO_FREQ", formatted("%.1f", e.audioFrequencyHz), "N");
  if (!e.comment.empty()) text += " " + field("COMMENT", e.comment);
  return text + " <EOR>\n";
}

// Opens without O_CREAT so that the question leaves no file behind. Only a missing file leads on
// to the folder test; any other error is already the answer.
bool HeardLog::writable(std::string& reason) const {
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != ENOENT) {
    reason = systemText(errno);
    return false;
  }
  const std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  // A bare file name has no parent path and lies in the working directory.
  const std::string folder = parent.empty() ? "." : parent.string();
  if (::access(folder.c_str(), W_OK | X_OK) != 0) {
    reason = systemText(errno);
    return false;
  }
  return true;
}

// Returns false in every case so that append can report and leave in one statement.
bool HeardLog::fail(const std::string& reason) {
  if (!failing_) {
    const std::string line = "Heard log: cannot write " + path_ + ": " + reason;
    if (messages_) {
      messages_(line.c_str());
    } else {
      std::fprintf(stderr, "%s\n", line.c_str());
    }
  }
  failing_ = true;
  return false;
}

bool HeardLog::append(const HeardEntry& entry) {
  const std::filesystem::path file(path_);
  std::error_code madeFolders;
  // An error here is not reported at once: if the folder is still missing, the open below fails
  // and gives the reason.
  if (file.has_parent_path()) std::filesystem::create_directories(file.parent_path(), madeFolders);
  const int fd = ::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail(systemText(errno));
  // One writer at a time, so that two programs' records never interleave
  // and only one of them writes the header of a new file.
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  struct stat st {};
  // Read after the lock is held: read earlier, two programs could both see an empty file and both
  // write a header.
  if (::fstat(fd, &st) != 0) {
    const int statError = errno;
    ::close(fd);
    return fail(systemText(statError));
  }
  std::string text;
  if (st.st_size == 0) text = header(std::chrono::system_clock::now());
  text += record(entry);
  // A write that returns 0 sets no errno; clearing it first lets that case show as 0 below and be
  // reported as EIO instead of some older error.
  errno = 0;
  const bool written = writeAll(fd, text);
  // Kept now because ftruncate, fsync and close may each change errno.
  const int writeError = errno;
  // A record cut short (a full disk) would spoil the next one: take it back.
  if (!written) [[maybe_unused]] const int ignored = ::ftruncate(fd, st.st_size);
  // A failed sync makes append return false, but the record is not cut off again, as it was
  // written whole.
  const bool synced = written && ::fsync(fd) == 0;
  const int syncError = errno;
  ::close(fd);
  if (!written) return fail(systemText(writeError != 0 ? writeError : EIO));
  if (!synced) return fail(systemText(syncError));
  failing_ = false;
  return true;
}

}  // namespace torva
