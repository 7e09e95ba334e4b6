/*
 * Turns the small per-user settings files into values and back. Loads pass the bytes from readFile
 * to a parse function, and what cannot be read or understood ends in a default or leaves the
 * caller's value alone. Single-file saves hand their text to replaceFile, which renames a finished
 * temporary file into place, while saveDeviceSettings does the same for two files at once. The
 * functions share no state in memory, but the modification times of the two device files carry
 * meaning: loadDeviceNames compares them to decide whether the names still belong to the numbers.
 */
#include "ui/SettingsFiles.h"

#include "base/OutputFile.h"
#include "base/SystemText.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <system_error>

namespace torva {

namespace {

// A settings file is a few dozen bytes; anything past this is garbage and
// is not read (it could only add more ignored words).
constexpr std::size_t kReadLimit = 1 << 20;

// A fixed list instead of isspace, so the locale has no say and a char with a negative value needs
// no cast.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Cursor over a file's content with the two conversions the formats use.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  void skipBlanks() {
    while (pos_ < text_.size() && isBlank(text_[pos_])) ++pos_;
  }

  // A signed decimal integer after optional blanks. A number that does not
  // fit 32 bits counts as unreadable.
  bool readInt(int32_t& out) {
    // Line ends count as blanks too, so a number may stand on a later line than the word before
    // it.
    skipBlanks();
    std::size_t p = pos_;
    bool negative = false;
    if (p < text_.size() && (text_[p] == '+' || text_[p] == '-')) {
      negative = text_[p] == '-';
      ++p;
    }
    // pos_ has not moved past the sign yet, so a lone "-" fails with the cursor still in front of
    // it.
    if (p >= text_.size() || !isDigit(text_[p])) return false;
    int64_t value = 0;
    bool tooLarge = false;
    for (; p < text_.size() && isDigit(text_[p]); ++p) {
      // Digits past the limit are still consumed but no longer added, so value cannot overflow 64
      // bits however long the number is. The limit is one above INT32_MAX to let the digits of
      // INT32_MIN through: "-2147483648" is accepted, while "2147483648" is refused by the range
      // check after the sign is applied.
      if (!tooLarge) {
        value = value * 10 + (text_[p] - '0');
        if (value > int64_t{INT32_MAX} + 1) tooLarge = true;
      }
    }
    pos_ = p;
    if (negative) value = -value;
    if (tooLarge || value > INT32_MAX || value < INT32_MIN) return false;
    out = static_cast<int32_t>(value);
    return true;
  }

  // One word of non-blank characters after optional blanks; it is only
  // consumed, never kept, so its length does not matter.
  bool skipWord() {
    skipBlanks();
    const std::size_t start = pos_;
    while (pos_ < text_.size() && !isBlank(text_[pos_])) ++pos_;
    return pos_ > start;
  }

 private:
  // Only a view: the content must outlive the scanner.
  std::string_view text_;
  std::size_t pos_ = 0;
};

// Whole content of a regular file, up to kReadLimit bytes; false when it
// cannot be opened or is not a regular file (a FIFO would block the start).
bool readFile(const std::filesystem::path& path, std::string& content) {
  if (path.empty()) return false;
  // O_NONBLOCK lets the open of a FIFO return at once instead of waiting for a writer, and
  // O_NOCTTY keeps a terminal device from becoming the controlling terminal. The type is then
  // checked on the open descriptor, so it describes the very file that is read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(fd);
    return false;
  }
  content.clear();
  char chunk[4096];
  while (content.size() < kReadLimit) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    content.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(fd);
  // A short read can put the chunks out of step with the limit, so the last one may reach past it
  // by up to 4095 bytes.
  if (content.size() > kReadLimit) content.resize(kReadLimit);
  return true;
}

// Replaces dir/name with content: a temporary file in the same directory,
// flushed to disk, then renamed over the old file. A new file is the
// user's alone (0600). On failure error, when given, says what failed, in
// one line.
bool makeDirectory(const std::filesystem::path& dir, std::string& message) {
  // With an empty directory, dir / name would be a bare file name and the save would land in the
  // working directory.
  if (dir.empty()) {
    message = "no settings directory (neither XDG_CONFIG_HOME nor a home)";
    return false;
  }
  // The error_code overload reports failure without throwing; a directory that already exists is
  // no error.
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) {
    message = "cannot create " + dir.string() + ": " + systemText(ec.value());
    return false;
  }
  return true;
}

bool replaceFile(const std::filesystem::path& dir, const char* name, std::string_view content,
                 std::string* error) {
  // Gives the calls below a string to write to even when the caller wants no message.
  std::string ignored;
  std::string& message = error != nullptr ? *error : ignored;
  if (!makeDirectory(dir, message)) return false;
  OutputFile file;
  // The chain stops at the first failure, so commit is reached only after the whole content was
  // appended.
  return file.create((dir / name).string(), message, 0600) &&
         file.append(content.data(), content.size(), message) && file.commit(message);
}

// Whether a's file was modified after b's; false when either is missing.
bool modifiedAfter(const std::filesystem::path& a, const std::filesystem::path& b) {
  struct stat first {}, second {};
  if (::stat(a.c_str(), &first) != 0 || ::stat(b.c_str(), &second) != 0) return false;
  // Nanoseconds decide only within the same second. Equal times give false in both directions,
  // which is what saveDeviceSettings relies on when it stamps both files alike.
  if (first.st_mtim.tv_sec != second.st_mtim.tv_sec) return first.st_mtim.tv_sec > second.st_mtim.tv_sec;
  return first.st_mtim.tv_nsec > second.st_mtim.tv_nsec;
}

}  // namespace

std::filesystem::path settingsDirectory() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Relative values are to be ignored, so the directory never depends on
  // where the program was started.
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "torva";
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') {
    // The account database is asked only when HOME is unset or not absolute; its answer must pass
    // the same absolute-path test.
    const passwd* account = ::getpwuid(::getuid());
    home = account != nullptr ? account->pw_dir : nullptr;
  }
  if (home == nullptr || home[0] != '/') return {};
  return std::filesystem::path(home) / ".config" / "torva";
}

void parseDeviceChoices(std::string_view content, DeviceChoices& choices) {
  Scanner scan(content);
  // The order of these pointers is the file format: it must match the order in which
  // formatDeviceChoices writes the lines.
  int32_t* const fields[] = {&choices.txOutputDevice, &choices.voiceInputDevice,
                             &choices.voiceOutputDevice, &choices.rxInputDevice};
  for (int32_t* field : fields) {
    // Each number is stored as soon as it is read. With "3 a\nx", txOutputDevice becomes 3, the
    // second read fails at "x", and the other three fields keep the caller's values.
    if (!scan.readInt(*field)) return;
    // The word must be there but its text is not compared. A number without one is kept, yet ends
    // the reading.
    if (!scan.skipWord()) return;
  }
}

// Blanks at both ends are dropped by narrowing the view, then the word must match exactly: "
// enhanced\n" gives Enhanced, "Enhanced" gives Default.
StoredReceiver parseReceiver(std::string_view content) {
  while (!content.empty() && isBlank(content.back())) content.remove_suffix(1);
  while (!content.empty() && isBlank(content.front())) content.remove_prefix(1);
  if (content == "standard") return StoredReceiver::Standard;
  if (content == "enhanced") return StoredReceiver::Enhanced;
  return StoredReceiver::Default;
}

std::string formatReceiver(StoredReceiver receiver) {
  switch (receiver) {
    case StoredReceiver::Standard:
      return "standard\n";
    case StoredReceiver::Enhanced:
      return "enhanced\n";
    case StoredReceiver::Default:
      break;
  }
  return "";
}

StoredReceiver loadReceiver(const std::filesystem::path& dir) {
  std::string content;
  // A missing file and an unknown word give the same result, so the caller cannot tell them apart.
  return readFile(dir / kReceiverFile, content) ? parseReceiver(content) : StoredReceiver::Default;
}

bool saveReceiver(const std::filesystem::path& dir, StoredReceiver receiver, std::string* error) {
  return replaceFile(dir, kReceiverFile, formatReceiver(receiver), error);
}

// An empty line still uses up its place, so later names stay with their devices: "A\r\n\nB" gives
// "A", "", "B" and "". Lines after the fourth are ignored.
DeviceNames parseDeviceNames(std::string_view content) {
  DeviceNames names;
  for (std::string& name : names) {
    if (content.empty()) break;
    const std::size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    name.assign(line);
    // Without a line end this was the last line; end + 1 would wrap round to 0 and read the same
    // line again.
    content = end == std::string_view::npos ? std::string_view() : content.substr(end + 1);
  }
  return names;
}

void parseCallsign(std::string_view content, std::string& callsignText) {
  if (content.empty()) return;
  std::size_t length = content.size() < kCallsignReadLength ? content.size() : kCallsignReadLength;
  // The search covers only the bounded part, so a line end beyond 79 characters is not seen and
  // the text is cut there. Within it the line end is kept: "ABC\nxyz" gives the four characters
  // "ABC\n".
  const std::size_t lineEnd = content.substr(0, length).find('\n');
  if (lineEnd != std::string_view::npos) length = lineEnd + 1;
  std::string_view line = content.substr(0, length);
  // The text is a C string: an embedded NUL ends it.
  const std::size_t nul = line.find('\0');
  if (nul != std::string_view::npos) line = line.substr(0, nul);
  callsignText.assign(line);
}

char parseKeyingPort(std::string_view content) { return content.empty() ? '\0' : content[0]; }

namespace {

// A plain decimal number 0..limit: no sign, no blanks, no leading junk.
bool parseBounded(std::string_view text, int limit, int& out) {
  // Ten digits at most keep the sum below far inside 64 bits, so the limit can be tested once at
  // the end. Leading zeros count towards the ten. out is written only on success.
  if (text.empty() || text.size() > 10) return false;
  int64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return false;
    value = value * 10 + (c - '0');
  }
  if (value > limit) return false;
  out = static_cast<int>(value);
  return true;
}

// Serial leaves the switch to share the final return, so a value outside the enumeration also
// yields a word that parseRigControl accepts.
const char* methodName(PttMethod method) {
  switch (method) {
    case PttMethod::None:
      return "none";
    case PttMethod::Cat:
      return "cat";
    case PttMethod::Serial:
      break;
  }
  return "serial";
}

}  // namespace

KeyingChoice parseRigControl(std::string_view content) {
  KeyingChoice choice;
  // Indexed by field below; a second line with the same key makes the file damaged rather than
  // overriding the first.
  bool seen[5] = {false, false, false, false, false};  // ptt, model, port, speed, timeout
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    std::string_view line = content.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;
    // Only the first blank separates, so a port text may itself contain blanks. A key with no
    // blank has an empty value, which is valid for the port but not for the numbers.
    const std::size_t blank = line.find(' ');
    const std::string_view key = line.substr(0, blank);
    const std::string_view value = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1);
    int field = -1;
    bool valid = false;
    if (key == "ptt") {
      field = 0;
      valid = true;
      if (value == "none") {
        choice.method = PttMethod::None;
      } else if (value == "serial") {
        choice.method = PttMethod::Serial;
      } else if (value == "cat") {
        choice.method = PttMethod::Cat;
      } else {
        valid = false;
      }
    } else if (key == "model") {
      field = 1;
      valid = parseBounded(value, kMaxRigModel, choice.rig.model);
    } else if (key == "port") {
      field = 2;
      // The cast matters where char is signed: bytes from 0x80 up, as in UTF-8 text, would
      // otherwise be negative and be taken for control characters.
      valid = value.size() <= kRigPortLength &&
              std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7f; });
      if (valid) choice.rig.port.assign(value);
    } else if (key == "speed") {
      field = 3;
      valid = parseBounded(value, kMaxRigSpeed, choice.rig.speed);
    } else if (key == "timeout") {
      field = 4;
      valid = parseBounded(value, kMaxTxTimeoutMinutes, choice.txTimeoutMinutes);
    }
    // An unknown key leaves valid false, so seen is never indexed with -1. A fresh object is
    // returned because choice may already hold values from earlier lines.
    if (!valid || seen[field]) return KeyingChoice{};
    seen[field] = true;
  }
  return choice;
}

std::string formatRigControl(const KeyingChoice& choice) {
  return std::string("ptt ") + methodName(choice.method) + "\nmodel " + std::to_string(choice.rig.model) +
         "\nport " + choice.rig.port + "\nspeed " + std::to_string(choice.rig.speed) + "\ntimeout " +
         std::to_string(choice.txTimeoutMinutes) + "\n";
}

std::string formatDeviceChoices(const DeviceChoices& choices) {
  // Large enough for any values: four numbers of at most 11 characters and 34 characters of fixed
  // text make 78, so nothing is cut and n is the true length.
  char text[128];
  const int n = std::snprintf(text, sizeof text, "%d SCouttx\n%d SCintx\n%d SCoutrx\n%d SCintx\n",
                              choices.txOutputDevice, choices.voiceInputDevice,
                              choices.voiceOutputDevice, choices.rxInputDevice);
  return std::string(text, static_cast<std::size_t>(n));
}

// The choice must come first, since parseKeyingPort looks at nothing but the first character.
std::string formatKeyingPort(char choice) { return std::string(1, choice) + " comport\n"; }

std::string formatDeviceNames(const DeviceNames& names) {
  std::string text;
  // Taken by copy, so the replacement does not touch the caller's names. "A\nB" is written as the
  // one line "A B".
  for (std::string name : names) {
    for (char& c : name) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    text += name + '\n';
  }
  return text;
}

// True says only that the file could be read: with garbage in it, choices may be unchanged.
bool loadDeviceChoices(const std::filesystem::path& dir, DeviceChoices& choices) {
  std::string content;
  if (!readFile(dir / kDeviceChoicesFile, content)) return false;
  parseDeviceChoices(content, choices);
  return true;
}

DeviceNames loadDeviceNames(const std::filesystem::path& dir) {
  std::string content;
  // Equal times keep the names. A missing "sc.txt" does not count as newer, so the names are then
  // still read.
  if (dir.empty() || modifiedAfter(dir / kDeviceChoicesFile, dir / kDeviceNamesFile)) return DeviceNames{};
  return readFile(dir / kDeviceNamesFile, content) ? parseDeviceNames(content) : DeviceNames{};
}

void loadCallsign(const std::filesystem::path& dir, std::string& callsignText) {
  std::string content;
  if (readFile(dir / kCallsignFile, content)) parseCallsign(content, callsignText);
}

char loadKeyingPort(const std::filesystem::path& dir) {
  std::string content;
  if (!readFile(dir / kKeyingPortFile, content)) return '\0';
  return parseKeyingPort(content);
}

KeyingChoice loadRigControl(const std::filesystem::path& dir) {
  std::string content;
  if (!readFile(dir / kRigControlFile, content)) return KeyingChoice{};
  return parseRigControl(content);
}

bool saveDeviceChoices(const std::filesystem::path& dir, const DeviceChoices& choices, std::string* error) {
  return replaceFile(dir, kDeviceChoicesFile, formatDeviceChoices(choices), error);
}

bool saveDeviceNames(const std::filesystem::path& dir, const DeviceNames& names, std::string* error) {
  return replaceFile(dir, kDeviceNamesFile, formatDeviceNames(names), error);
}

// Both files are completely prepared before the first rename, so a failure up to that point leaves
// the old pair in place. If the first rename fails, the second is not tried.
bool saveDeviceSettings(const std::filesystem::path& dir, const DeviceChoices& choices, const DeviceNames& names,
                        std::string* error) {
  std::string ignored;
  std::string& message = error != nullptr ? *error : ignored;
  if (!makeDirectory(dir, message)) return false;
  OutputFile numbers, named;
  const std::string numberText = formatDeviceChoices(choices);
  const std::string nameText = formatDeviceNames(names);
  if (!numbers.create((dir / kDeviceChoicesFile).string(), message, 0600) ||
      !named.create((dir / kDeviceNamesFile).string(), message, 0600) || !numbers.append(numberText, message) ||
      !named.append(nameText, message) || !numbers.flush(message) || !named.flush(message)) {
    return false;
  }
  // One time for both, so neither looks edited after the other (the clock
  // may step between two writes).
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const struct timespec times[2] = {now, now};
  // The times are set after the flushes because writing to a file renews its modification time,
  // which would undo the common stamp.
  if (::futimens(numbers.fd(), times) != 0 || ::futimens(named.fd(), times) != 0) {
    return numbers.fail(systemText(errno), message);
  }
  // Should the second rename fail, the old names are older than the new
  // numbers, and the numbers win at the next start.
  return numbers.commit(message) && named.commit(message);
}

bool saveCallsign(const std::filesystem::path& dir, std::string_view callsignText, std::string* error) {
  return replaceFile(dir, kCallsignFile, callsignText, error);
}

bool saveKeyingPort(const std::filesystem::path& dir, char choice, std::string* error) {
  return replaceFile(dir, kKeyingPortFile, formatKeyingPort(choice), error);
}

bool saveRigControl(const std::filesystem::path& dir, const KeyingChoice& choice, std::string* error) {
  return replaceFile(dir, kRigControlFile, formatRigControl(choice), error);
}

// Only trailing blanks are forgiven: "1280 720\n" gives 1280 by 720, but a leading blank or two
// blanks between the numbers leaves a part that parseBounded refuses.
std::optional<WindowSize> parseWindowSize(std::string_view content) {
  while (!content.empty() && isBlank(content.back())) content.remove_suffix(1);
  const std::size_t gap = content.find(' ');
  if (gap == std::string_view::npos) return std::nullopt;
  WindowSize size;
  // parseBounded accepts 0, so the lower bound of 1 needs its own test.
  if (!parseBounded(content.substr(0, gap), kMaxWindowSide, size.width) ||
      !parseBounded(content.substr(gap + 1), kMaxWindowSide, size.height) || size.width < 1 || size.height < 1) {
    return std::nullopt;
  }
  return size;
}

std::string formatWindowSize(const WindowSize& size) {
  return std::to_string(size.width) + " " + std::to_string(size.height) + "\n";
}

std::optional<WindowSize> loadWindowSize(const std::filesystem::path& dir) {
  std::string content;
  return readFile(dir / kWindowSizeFile, content) ? parseWindowSize(content) : std::nullopt;
}

bool saveWindowSize(const std::filesystem::path& dir, const WindowSize& size, std::string* error) {
  return replaceFile(dir, kWindowSizeFile, formatWindowSize(size), error);
}

}  // namespace torva
