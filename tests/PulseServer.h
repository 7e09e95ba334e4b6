#pragma once
// A private PulseAudio server for tests, with two mono 48000/s null sinks:
// "radio" (shown as "radio-link") and "headset" ("headset-phones"), whose
// monitors are the sources "Monitor of radio-link" and "Monitor of
// headset-phones". Each start() gets a fresh XDG_RUNTIME_DIR (mode 0700)
// under /tmp and points this process at it through PULSE_SERVER; the server
// is started with posix_spawn and stopped by its own PID.
//
// An idle null sink renders two seconds ahead, so a source opened on its
// monitor would deliver its first block up to 2 s late. start() therefore
// keeps a low-latency reader (parecord) on each monitor for the server's
// life and suspends and resumes the sinks once it is attached: from then on
// the sinks render in 40 ms steps and a new reader gets audio at once.
//
// As root: pulseaudio warns "This program is not intended to be run as root
// (unless --system is specified)" and then runs as an ordinary user-mode
// server; nothing more is needed. Its HOME is the runtime directory too, so
// that it does not leave a cookie in root's home.
//
// Usage:
//   if (!PulseServer::available()) GTEST_SKIP() << PulseServer::unavailableReason();
//   PulseServer server;
//   ASSERT_TRUE(server.running()) << server.error();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace torva::test {

class PulseServer {
 public:
  PulseServer() : savedServer_(readEnvironment("PULSE_SERVER")), savedCookie_(readEnvironment("PULSE_COOKIE")) {
    start();
  }

  ~PulseServer() {
    stop();
    if (!socketDirectory_.empty()) {
      std::error_code ignored;
      std::filesystem::remove_all(socketDirectory_, ignored);
    }
    restoreEnvironment("PULSE_SERVER", savedServer_);
    restoreEnvironment("PULSE_COOKIE", savedCookie_);
  }

  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // Whether a server can be started here at all.
  static bool available() {
    return !findProgram("pulseaudio").empty() && !findProgram("pactl").empty() && !findProgram("parecord").empty();
  }
  static std::string unavailableReason() {
    return "no private sound server: pulseaudio, pactl or parecord is not on PATH "
           "(scripts/setup installs pulseaudio and pulseaudio-utils)";
  }

  bool running() const { return pid_ > 0; }
  // Why the last start() failed.
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  // What PULSE_SERVER is set to while the server runs.
  const std::string& address() const { return address_; }

  // Starts a fresh server (new runtime directory) unless one runs; true once
  // `pactl info` answers. Every server of this object listens at the same
  // address, as a user's server does when it comes back, so that clients
  // started earlier (other processes included) can find it again.
  bool start() {
    if (running()) return true;
    error_.clear();
    char directory[] = "/tmp/torva-pulse-XXXXXX";
    if (mkdtemp(directory) == nullptr || chmod(directory, 0700) != 0) {
      error_ = std::string("cannot create a runtime directory under /tmp: ") + std::strerror(errno);
      return false;
    }
    directory_ = directory;
    if (socketDirectory_.empty()) {
      char sockets[] = "/tmp/torva-pulse-socket-XXXXXX";
      if (mkdtemp(sockets) == nullptr || chmod(sockets, 0700) != 0) {
        error_ = std::string("cannot create a socket directory under /tmp: ") + std::strerror(errno);
        removeDirectory();
        return false;
      }
      socketDirectory_ = sockets;
    }
    const std::string socket = socketDirectory_ + "/pulse-native";
    ::unlink(socket.c_str());  // left by a server that was killed
    address_ = "unix:" + socket;
    std::vector<std::string> arguments{
        "pulseaudio",
        "--daemonize=no",
        "--exit-idle-time=-1",
        "-n",
        "--enable-memfd=no",
        "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
        "--load=module-null-sink sink_name=radio sink_properties=device.description=radio-link rate=48000 "
        "channels=1",
        "--load=module-null-sink sink_name=headset sink_properties=device.description=headset-phones "
        "rate=48000 channels=1",
    };
    // A test process that dies (a sanitizer abort, a timeout) takes its
    // server with it instead of leaving it running.
    if (!findProgram("setpriv").empty()) arguments.insert(arguments.begin(), {"setpriv", "--pdeathsig", "TERM"});
    std::vector<std::string> environment;
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry(*variable);
      if (entry.rfind("XDG_RUNTIME_DIR=", 0) == 0 || entry.rfind("HOME=", 0) == 0 ||
          entry.rfind("PULSE_", 0) == 0) {
        continue;
      }
      environment.push_back(entry);
    }
    environment.push_back("XDG_RUNTIME_DIR=" + directory_);
    environment.push_back("HOME=" + directory_);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, logPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = argvOf(arguments);
    std::vector<char*> envp = argvOf(environment);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      error_ = std::string("cannot start pulseaudio: ") + std::strerror(spawned);
      removeDirectory();
      return false;
    }
    pid_ = pid;
    // Set once: a restarted server has the same address, and the clients
    // still running (a processing thread) read the environment meanwhile.
    setOnce("PULSE_SERVER", address_);
    // Any cookie a client writes stays beside the socket too.
    setOnce("PULSE_COOKIE", socketDirectory_ + "/cookie");

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        error_ = "pulseaudio exited at start: " + logTail();
        pid_ = 0;
        removeDirectory();
        return false;
      }
      if (runCommand({"pactl", "info"}, nullptr) == 0) {
        if (quickenSinks()) return true;
        stop();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "pulseaudio did not answer `pactl info` within 5 s: " + logTail();
    stop();
    return false;
  }

  // Stops the server as a user would (SIGTERM, SIGKILL if it lingers) and
  // removes its runtime directory.
  void stop() { end(SIGTERM); }

  // Kills the server without warning, as a crash would.
  void crash() { end(SIGKILL); }

  // A server that stops answering but keeps its sockets open.
  void pause() {
    if (running()) kill(pid_, SIGSTOP);
  }
  void resume() {
    if (running()) kill(pid_, SIGCONT);
  }

  // Runs pactl against this server; its standard output, or nothing when it
  // fails.
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return commandOutput(command);
  }

 private:
  static std::optional<std::string> readEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }

  static void restoreEnvironment(const char* name, const std::optional<std::string>& value) {
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }

  bool quickenSinks() {
    const std::vector<std::string> sinks{"radio", "headset"};
    for (const std::string& sink : sinks) {
      const pid_t reader =
          spawnQuiet({"parecord", "--raw", "--latency-msec=40", "--device=" + sink + ".monitor"});
      if (reader <= 0) {
        error_ = "cannot start parecord on " + sink + ".monitor";
        return false;
      }
      readers_.push_back(reader);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      const std::optional<std::string> outputs = pactl({"list", "short", "source-outputs"});
      if (outputs && static_cast<size_t>(std::count(outputs->begin(), outputs->end(), '\n')) >= sinks.size()) break;
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "the monitor readers did not attach within 5 s: " + logTail();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const std::string& sink : sinks) {
      if (!pactl({"suspend-sink", sink, "1"}) || !pactl({"suspend-sink", sink, "0"})) {
        error_ = "cannot suspend and resume " + sink + ": " + logTail();
        return false;
      }
    }
    return true;
  }

  static pid_t spawnQuiet(const std::vector<std::string>& command) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = argvOf(command);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    return spawned == 0 ? pid : -1;
  }

  void end(int signal) {
    if (pid_ > 0) {
      kill(pid_, SIGCONT);  // a paused server cannot act on SIGTERM
      endChild(pid_, signal);
      pid_ = 0;
    }
    for (const pid_t reader : readers_) {
      kill(reader, SIGKILL);
      int status = 0;
      waitpid(reader, &status, 0);
    }
    readers_.clear();
    removeDirectory();
    // Gone with its server, as when the runtime directory held it: clients
    // find no socket rather than one nobody answers.
    if (!socketDirectory_.empty()) ::unlink((socketDirectory_ + "/pulse-native").c_str());
  }

  std::string logPath() const { return directory_ + "/server.log"; }

  std::string logTail() const {
    std::ifstream log(logPath());
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::string tail;
    for (size_t i = lines.size() > 8 ? lines.size() - 8 : 0; i < lines.size(); ++i) tail += lines[i] + " | ";
    return tail.empty() ? "(no output)" : tail;
  }

  static void setOnce(const char* name, const std::string& value) {
    const char* current = std::getenv(name);
    if (current == nullptr || value != current) setenv(name, value.c_str(), 1);
  }

  void removeDirectory() {
    if (directory_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }

  const std::optional<std::string> savedServer_;
  const std::optional<std::string> savedCookie_;
  pid_t pid_ = 0;
  std::vector<pid_t> readers_;  // the parecord processes on the monitors
  std::string directory_;
  std::string socketDirectory_;  // for the whole life of the object
  std::string address_;
  std::string error_;
};

}  // namespace torva::test
