#pragma once
// The heard log: one ADIF 3.1 record per callsign heard, appended to a file
// that other logging programs can import. Append-only: every append is
// written whole with O_APPEND under an advisory lock (a desktop terminal
// and torva-modem may share the file) and forced to disk before append
// returns. Only a regular file is written (a link to one is followed): a
// pipe, device or folder of that name is refused, never opened in a way
// that could wait. The lock is waited for a short while only; a log
// another program keeps locked is reported to the caller, who keeps the
// records (see HeardLogWriter). A file that cannot be written gives one
// status line per run of failures, never an exception.

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>

namespace torva {

struct HeardEntry {
  std::string call;                        // as received, capitals
  std::chrono::system_clock::time_point heardAt;  // logged as UTC
  std::optional<double> dialFrequencyHz;   // the rig's dial [Hz], when known
  double snrDb = 0.0;                      // the terminal's SNR figure [dB]
  double audioFrequencyHz = 0.0;           // the pilot's audio frequency [Hz]
  std::string comment;                     // the whole received line, when it is more than the call
};

// The entry for call, heard in the received line (which becomes the
// comment when it holds more than the call), with the over's SNR figure
// [dB] (OverTracker::overSnrDb) and the receiver's centre frequency [Hz].
HeardEntry heardEntry(const std::string& call, const std::string& line, std::chrono::system_clock::time_point at,
                      double snrDb, double audioFrequencyHz, std::optional<double> dialFrequencyHz);

class HeardLog {
 public:
  using Messages = std::function<void(const char* line)>;
  // True when a wait for the lock should end now (a stop was asked for).
  using Cancelled = std::function<bool()>;
  // How long an append tries for the lock another program holds, and how
  // often.
  static constexpr std::chrono::milliseconds kLockWait{2000};
  static constexpr std::chrono::milliseconds kLockStep{20};

  enum class Result {
    Written,
    Locked,  // another program held the lock throughout (or the wait was cancelled): nothing written
    Failed,  // the file cannot be written (a status line says why): nothing written
  };

  // path: the .adi file (created with its folders on the first append);
  // messages gets the status lines (standard error when empty); cancelled,
  // when given, is asked between tries for the lock.
  explicit HeardLog(std::string path, Messages messages = {}, Cancelled cancelled = {});

  // Appends the records in order (and the header first, to an empty file),
  // all or none of them.
  Result append(std::span<const HeardEntry> entries);
  Result append(const HeardEntry& entry) { return append(std::span<const HeardEntry>(&entry, 1)); }
  // Why the last append wrote nothing; empty after one that wrote.
  const std::string& failure() const { return failure_; }

  const std::string& path() const { return path_; }
  // Whether an append could write the file (an existing regular one, or a
  // new one in an existing folder), without creating it or waiting; the
  // reason when not.
  bool writable(std::string& reason) const;

  // $XDG_DATA_HOME/torva/heard.adi, ~/.local/share/torva/heard.adi without it.
  static std::string defaultPath();

  // The text written: the header of a new file, and one record.
  static std::string header(std::chrono::system_clock::time_point created);
  static std::string record(const HeardEntry& entry);

 private:
  Result fail(const std::string& reason);
  Result write(int fd, std::span<const HeardEntry> entries);
  // 0 once the lock is held, EWOULDBLOCK when it stayed taken, else errno.
  int lock(int fd) const;

  std::string path_;
  Messages messages_;
  Cancelled cancelled_;
  bool failing_ = false;  // a status line was given for the current run of failures
  std::string failure_;
};

// The standard receiver's SNR figure [dB]: 10 log10(15 / power) from its
// phaseErrorPower [quarter turns squared], the power taken as at least
// 0.01 as on the terminal's meter (so at most 31.8 dB).
double heardSnrDb(double phaseErrorPower);

// $XDG_DATA_HOME/torva (~/.local/share/torva without it): where the heard
// log and the recordings live.
std::string stationDataDirectory();

}  // namespace torva
