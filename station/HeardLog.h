#pragma once
// The heard log: one ADIF 3.1 record per callsign heard, appended to a file
// that other logging programs can import. Append-only: every record is
// written whole with O_APPEND under an advisory lock (a desktop terminal
// and torva-modem may share the file) and forced to disk before append
// returns. A file that cannot be written gives one status line per run of
// failures, never an exception.

#include <chrono>
#include <functional>
#include <optional>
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
// comment when it holds more than the call), with the receiver's
// phaseErrorPower [quarter turns squared] and centre frequency [Hz].
HeardEntry heardEntry(const std::string& call, const std::string& line, std::chrono::system_clock::time_point at,
                      double phaseErrorPower, double audioFrequencyHz, std::optional<double> dialFrequencyHz);

class HeardLog {
 public:
  using Messages = std::function<void(const char* line)>;

  // path: the .adi file (created with its folders on the first append);
  // messages gets the status lines (standard error when empty).
  explicit HeardLog(std::string path, Messages messages = {});

  // Appends one record (and the header first, to an empty file); false
  // when it could not be written whole.
  bool append(const HeardEntry& entry);

  const std::string& path() const { return path_; }
  // Whether an append could write the file (an existing one, or a new one
  // in an existing folder), without creating it; the reason when not.
  bool writable(std::string& reason) const;

  // $XDG_DATA_HOME/torva/heard.adi, ~/.local/share/torva/heard.adi without it.
  static std::string defaultPath();

  // The text written: the header of a new file, and one record.
  static std::string header(std::chrono::system_clock::time_point created);
  static std::string record(const HeardEntry& entry);

 private:
  bool fail(const std::string& reason);

  std::string path_;
  Messages messages_;
  bool failing_ = false;  // a status line was given for the current run of failures
};

// The SNR figure the log gives [dB]: 10 log10(15 / power) from the
// receiver's phaseErrorPower [quarter turns squared], the power taken as at
// least 0.01 as on the terminal's meter (so at most 31.8 dB).
double heardSnrDb(double phaseErrorPower);

// $XDG_DATA_HOME/torva (~/.local/share/torva without it): where the heard
// log and the recordings live.
std::string stationDataDirectory();

}  // namespace torva
