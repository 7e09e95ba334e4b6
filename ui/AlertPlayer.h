#pragma once
// Fetches "alert.wav" once per detected burst without holding up the
// caller: play() only wakes the player's own thread, which reads the file
// and hands it, as 48000/s mono, to the sink (the terminal, which plays it
// on the operator's voice output). The file is looked up afresh each time,
// first in the settings directory (the user's own sound), then in the
// installed data directory (the chime the project ships). A missing or
// unreadable file: nothing is played, nothing said.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace torva {

class AlertPlayer {
 public:
  using Sink = std::function<void(std::vector<int16_t> sound)>;

  AlertPlayer(std::vector<std::filesystem::path> searchDirectories, Sink sink);
  ~AlertPlayer();
  AlertPlayer(const AlertPlayer&) = delete;
  AlertPlayer& operator=(const AlertPlayer&) = delete;

  // Any thread.
  void play();

  // The first existing "alert.wav" of the search directories, or empty.
  std::filesystem::path alertFile() const;
  // The file's sound as 48000/s mono (channels averaged, other rates
  // interpolated), at most 10 s; empty when it cannot be read.
  static std::vector<int16_t> loadSound(const std::filesystem::path& file);

 private:
  void run();

  const std::vector<std::filesystem::path> searchDirectories_;
  const Sink sink_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by lock_
  bool stopping_ = false;   // guarded by lock_
  std::thread thread_;
};

// The installed data directory of the running program: its executable's
// directory + "/../share/torva", normalised; empty if unknown.
std::filesystem::path programDataDirectory();

}  // namespace torva
