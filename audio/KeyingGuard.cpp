/*
 * Spawns the guard program with one end of a socket pair as its standard input and sends it
 * newline-ended text lines: what to unkey, and whether the transmitter is keyed. The setters store
 * their value under lock_ before sending, so they may be called before start, which replays the
 * stored state. Methods ending in Locked expect lock_ to be held already, as the mutex is not
 * recursive.
 */
#include "audio/KeyingGuard.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "audio/LoopLibrary.h"
#include "base/SystemText.h"

extern char** environ;

namespace torva {
namespace {

std::string rigLine(const RigChoice& rig) {
  std::string port = rig.port;
  // One line per message: a port never holds a line end.
  std::replace(port.begin(), port.end(), '\n', ' ');
  // An empty port leaves a trailing space: a default RigChoice gives "rig 0 0 ".
  return "rig " + std::to_string(rig.model) + " " + std::to_string(rig.speed) + " " + port;
}

}  // namespace

KeyingGuard::KeyingGuard(StatusLines status) : status_(status ? std::move(status) : printStatusLine) {}

KeyingGuard::~KeyingGuard() {
  std::lock_guard guard(lock_);
  if (link_ < 0) return;
  ::close(link_);
  link_ = -1;
  // An idle guard ends at once; one that unkeys finishes on its own.
  int status = 0;
  ::waitpid(pid_, &status, WNOHANG);
}

std::string KeyingGuard::defaultProgram() {
  const std::string directory = programDirectory();
  // Without this check the path would come out relative, and be looked up in the working
  // directory.
  if (directory.empty()) return {};
  return (std::filesystem::path(directory) / "torva-keyguard").string();
}

bool KeyingGuard::start(const std::string& program) {
  std::lock_guard guard(lock_);
  if (link_ >= 0) return true;
  int ends[2];
  // Close-on-exec on both ends matters: a guard that inherited our end would hold the link open
  // itself and not see it close when we end.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    status_(("Keying guard: cannot start: " + systemText(errno)).c_str());
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy made by dup2 does not carry close-on-exec, so it survives into the guard as its
  // standard input.
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDIN_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // Its own process group: a Ctrl-C meant for us does not end it, and
  // default signal handling whatever ours is.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setpgroup(&attributes, 0);
  // The mask, default signals and group set above take effect only through these flags.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  char* argv[] = {const_cast<char*>("torva-keyguard"), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(ends[1]);
  // posix_spawn returns the error number instead of setting errno.
  if (spawned != 0) {
    ::close(ends[0]);
    status_(("Keying guard: cannot start " + program + ": " + systemText(spawned) +
             "; the transmitter is not unkeyed if the program is killed")
                .c_str());
    return false;
  }
  ::fcntl(ends[0], F_SETFL, O_NONBLOCK);
  link_ = ends[0];
  pid_ = pid;
  sendLocked("serial" + (serialPath_.empty() ? std::string() : " " + serialPath_));
  sendLocked(rigLine(rig_));
  // Sent directly, since tellKeyedLocked stays silent when the state equals toldKeyed_.
  toldKeyed_ = serialKeyed_ || catKeyed_;
  sendLocked(toldKeyed_ ? "keyed" : "unkeyed");
  return true;
}

bool KeyingGuard::running() const {
  std::lock_guard guard(lock_);
  return link_ >= 0;
}

pid_t KeyingGuard::pid() const {
  std::lock_guard guard(lock_);
  return pid_;
}

void KeyingGuard::sendLocked(const std::string& line) {
  if (link_ < 0) return;
  const std::string text = line + "\n";
  // Short lines into an empty socket buffer: a send that does not go whole
  // means the guard has gone or stopped reading.
  [[maybe_unused]] const ssize_t sent = ::send(link_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

void KeyingGuard::tellKeyedLocked() {
  // Either method counts as keyed: serial on, CAT on, CAT off, serial off sends "keyed" at the
  // first step and "unkeyed" at the last, nothing between.
  const bool keyed = serialKeyed_ || catKeyed_;
  if (keyed == toldKeyed_) return;
  toldKeyed_ = keyed;
  sendLocked(keyed ? "keyed" : "unkeyed");
}

void KeyingGuard::guardSerial(const std::string& path) {
  std::lock_guard guard(lock_);
  serialPath_ = path;
  sendLocked("serial" + (path.empty() ? std::string() : " " + path));
}

void KeyingGuard::guardRig(const RigChoice& rig) {
  std::lock_guard guard(lock_);
  rig_ = rig;
  sendLocked(rigLine(rig));
}

void KeyingGuard::setSerialKeyed(bool keyed) {
  std::lock_guard guard(lock_);
  serialKeyed_ = keyed;
  tellKeyedLocked();
}

void KeyingGuard::setCatKeyed(bool keyed) {
  std::lock_guard guard(lock_);
  catKeyed_ = keyed;
  tellKeyedLocked();
}

}  // namespace torva
