#pragma once
// The terminal's settings files: device choices ("sc.txt") and their names
// ("devices.txt"), callsign ("cs.txt"), keying port ("txport.bin") and
// keying method with its rig ("rig.txt"), the receiver ("receiver.txt") and
// the window's size ("window.txt"), kept in one per-user directory.
//
// Reads are as forgiving as the formats are simple: a missing, empty,
// truncated or garbage file leaves whatever the caller passed in (the start
// values) and never fails loudly. Writes replace a file whole through a
// temporary file and a rename, so a crash never leaves half a file; a write
// that cannot be done leaves the old file and reports only to its caller.
//
// No Qt here: the directory is always a parameter, and every load has a
// parse-from-bytes counterpart that does the same work on a file's content.

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "audio/KeyingChoice.h"

namespace torva {

inline constexpr const char* kDeviceChoicesFile = "sc.txt";
inline constexpr const char* kDeviceNamesFile = "devices.txt";
inline constexpr const char* kCallsignFile = "cs.txt";
inline constexpr const char* kKeyingPortFile = "txport.bin";
inline constexpr const char* kRigControlFile = "rig.txt";
inline constexpr const char* kReceiverFile = "receiver.txt";

// "receiver.txt": one word, "standard" or "enhanced"; anything else (or no
// file) leaves the terminal's default receiver.
enum class StoredReceiver { Default, Standard, Enhanced };

// Longest rig port text kept [characters]: a device path or host:port.
inline constexpr std::size_t kRigPortLength = 200;
// "rig.txt" takes models up to kMaxRigModel, speeds up to kMaxRigSpeed and
// time-outs up to kMaxTxTimeoutMinutes (audio/KeyingChoice.h); anything
// beyond makes the file damaged.

// Longest callsign line read from "cs.txt" [characters], as a bounded line
// read into an 80-character buffer would give.
inline constexpr std::size_t kCallsignReadLength = 79;

// The four device indices, in the order of the lines of "sc.txt".
struct DeviceChoices {
  int32_t txOutputDevice = 0;
  int32_t voiceInputDevice = 0;
  int32_t voiceOutputDevice = 0;
  int32_t rxInputDevice = 0;

  friend bool operator==(const DeviceChoices&, const DeviceChoices&) = default;
};

// The names of the four devices, in the order of "sc.txt", each as
// torva-modem devices prints it; empty for none (the default device).
using DeviceNames = std::array<std::string, 4>;

// $XDG_CONFIG_HOME/torva when that is an absolute path, else
// $HOME/.config/torva (the account's home when HOME is unset); empty when
// no home can be found, in which case loads find nothing and saves do nothing.
std::filesystem::path settingsDirectory();

// Positional reads of "<number> <word>" pairs: a missing or unreadable number
// stops the reading, and that field and all later ones keep their values.
void parseDeviceChoices(std::string_view content, DeviceChoices& choices);
// One name per line; missing lines leave their names empty.
DeviceNames parseDeviceNames(std::string_view content);
// One line of at most 79 characters; a line end read stays part of the text.
// An empty content leaves callsignText unchanged.
void parseCallsign(std::string_view content, std::string& callsignText);
// The content's first character; code 0 for an empty content.
char parseKeyingPort(std::string_view content);

// "rig.txt": lines "ptt none|serial|cat", "model N", "port TEXT", "speed N"
// and "timeout N" (the transmit time-out [minutes], 0..kMaxTxTimeoutMinutes),
// each at most once, in any order; a missing line keeps its default (a file
// from before the time-out gives 5 minutes). Anything else (an unknown line,
// a number out of range, a control character in the port) makes the whole
// file damaged, and a damaged or empty file gives the defaults: keying by
// the serial lines, no rig, a 5-minute time-out.
KeyingChoice parseRigControl(std::string_view content);
StoredReceiver parseReceiver(std::string_view content);
std::string formatReceiver(StoredReceiver receiver);
std::string formatRigControl(const KeyingChoice& choice);

std::string formatDeviceChoices(const DeviceChoices& choices);
std::string formatKeyingPort(char choice);
// A line end inside a name becomes a blank, so every name keeps its line.
std::string formatDeviceNames(const DeviceNames& names);

// False when there is no readable "sc.txt": nothing was chosen yet.
bool loadDeviceChoices(const std::filesystem::path& dir, DeviceChoices& choices);
// The names that go with "sc.txt": none when "sc.txt" was modified after
// "devices.txt" (edited by hand, or written by a program that keeps no
// names), so its numbers win; when "devices.txt" is as new or newer, a
// listed name wins over its number.
DeviceNames loadDeviceNames(const std::filesystem::path& dir);
void loadCallsign(const std::filesystem::path& dir, std::string& callsignText);
char loadKeyingPort(const std::filesystem::path& dir);
KeyingChoice loadRigControl(const std::filesystem::path& dir);
StoredReceiver loadReceiver(const std::filesystem::path& dir);

// Each creates the directory when needed and returns whether the file was
// replaced; when it was not, error (if given) says why, in one line.
bool saveDeviceChoices(const std::filesystem::path& dir, const DeviceChoices& choices,
                       std::string* error = nullptr);
bool saveDeviceNames(const std::filesystem::path& dir, const DeviceNames& names, std::string* error = nullptr);
// "sc.txt" and "devices.txt" as one step: both written out, given one
// modification time, then renamed; neither is replaced when either could
// not be written out.
bool saveDeviceSettings(const std::filesystem::path& dir, const DeviceChoices& choices, const DeviceNames& names,
                        std::string* error = nullptr);
bool saveCallsign(const std::filesystem::path& dir, std::string_view callsignText, std::string* error = nullptr);
bool saveReceiver(const std::filesystem::path& dir, StoredReceiver receiver, std::string* error = nullptr);
bool saveKeyingPort(const std::filesystem::path& dir, char choice, std::string* error = nullptr);
bool saveRigControl(const std::filesystem::path& dir, const KeyingChoice& choice, std::string* error = nullptr);

// "window.txt": the main window's size in logical pixels, one line
// "WIDTH HEIGHT", each 1..kMaxWindowSide. Anything else is damaged, and a
// damaged or missing file gives no size (the window's default).
inline constexpr const char* kWindowSizeFile = "window.txt";
inline constexpr int kMaxWindowSide = 16384;
struct WindowSize {
  int width = 0;
  int height = 0;
  friend bool operator==(const WindowSize&, const WindowSize&) = default;
};
std::optional<WindowSize> parseWindowSize(std::string_view content);
std::string formatWindowSize(const WindowSize& size);
std::optional<WindowSize> loadWindowSize(const std::filesystem::path& dir);
bool saveWindowSize(const std::filesystem::path& dir, const WindowSize& size, std::string* error = nullptr);

}  // namespace torva
