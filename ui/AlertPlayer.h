#pragma once
// Plays "alert.wav" once per detected burst without holding up the caller:
// play() only wakes the player's own thread, which plays the file on the
// sound server's default output. The file is looked up afresh each time,
// first in the settings directory (the user's own sound), then in the
// installed data directory (the chime the project ships). A missing file,
// an unreadable one or no sound server: nothing is played, nothing said.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>
#include <vector>

namespace torva {

class AlertPlayer {
 public:
  AlertPlayer(std::vector<std::filesystem::path> searchDirectories);
  ~AlertPlayer();
  AlertPlayer(const AlertPlayer&) = delete;
  AlertPlayer& operator=(const AlertPlayer&) = delete;

  // Any thread. A request while a sound is playing is dropped.
  void play();

  // The first existing "alert.wav" of the search directories, or empty.
  std::filesystem::path alertFile() const;

 private:
  void run();
  void playFile(const std::filesystem::path& file);

  const std::vector<std::filesystem::path> searchDirectories_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool requested_ = false;  // guarded by lock_
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The installed data directory of the running program: its executable's
// directory + "/../share/torva", normalised; empty if unknown.
std::filesystem::path programDataDirectory();

}  // namespace torva
