#pragma once
// The terminal's side of the keying guard (torva-keyguard): starts it,
// tells it what keying is configured and whether the transmitter may be
// keyed, so that it can unkey the rig when we end without doing so (a
// SIGKILL, the OOM killer, a crash inside a library).
//
// The link is a socket pair: the guard sees it close whenever this process
// ends, however it ends, and a guard that has died costs us nothing but a
// failed send (no SIGPIPE). Every call is one non-blocking send of a short
// line, so the processing thread may make it; nothing waits for the guard.

#include <sys/types.h>

#include <mutex>
#include <string>

#include "audio/KeyingChoice.h"
#include "audio/StatusLines.h"

namespace torva {

class KeyingGuard {
 public:
  explicit KeyingGuard(StatusLines status = {});
  // Closes the link: the guard ends, unkeying first if it was last told
  // that the transmitter may be keyed.
  ~KeyingGuard();
  KeyingGuard(const KeyingGuard&) = delete;
  KeyingGuard& operator=(const KeyingGuard&) = delete;

  // Starts program unless a guard runs; false (with one status line) when
  // it cannot be started. Keying still works without it.
  bool start(const std::string& program);
  bool running() const;
  pid_t pid() const;

  // What the guard is to unkey: the serial device ("" none), the CAT rig
  // (model 0 none).
  void guardSerial(const std::string& path);
  void guardRig(const RigChoice& rig);
  // Before a key, after a (confirmed) unkey.
  void setSerialKeyed(bool keyed);
  void setCatKeyed(bool keyed);

  // The guard program beside the running executable.
  static std::string defaultProgram();

 private:
  void sendLocked(const std::string& line);
  void tellKeyedLocked();

  StatusLines status_;
  mutable std::mutex lock_;
  int link_ = -1;
  pid_t pid_ = 0;
  bool serialKeyed_ = false;
  bool catKeyed_ = false;
  bool toldKeyed_ = false;
  std::string serialPath_;
  RigChoice rig_;
};

}  // namespace torva
