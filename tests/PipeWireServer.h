/*
 * Brings up a chain of daemons in the order in which they depend on each other, waiting for a
 * socket or an answer before going on, then loads the sinks and waits for their monitors. The
 * constructor does all of this, and a step that fails leaves its reason in error_ and running()
 * false instead of throwing. The list of started processes is shared by the start checks, the log
 * excerpts in error messages and the shutdown. PULSE_SERVER belongs to the whole process, so other
 * threads should not read or change the environment while an object is built or destroyed.
 */
#pragma once
// A private PipeWire for tests: pipewire, wireplumber (its session
// manager, which wants a session bus: a dbus-daemon of its own) and
// pipewire-pulse, PipeWire's PulseAudio server, with the same two mono
// 48000/s null sinks as PulseServer: "radio" ("radio-link") and "headset"
// ("headset-phones"), whose monitors are "Monitor of radio-link" and
// "Monitor of headset-phones".
//
// Everything lives in a fresh directory under /tmp (XDG_RUNTIME_DIR, mode
// 0700, XDG_CONFIG_HOME, XDG_STATE_HOME and HOME inside it); this process
// is pointed at the server through PULSE_SERVER while the object lives.
// The four processes are started with posix_spawn and stopped by their own
// PIDs, last started first.
//
// Usage:
//   if (!PipeWireServer::available()) GTEST_SKIP() << PipeWireServer::unavailableReason();
//   PipeWireServer server;
//   if (!server.running()) GTEST_SKIP() << "PipeWire could not start here: " << server.error();

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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

class PipeWireServer {
 public:
  // The old PULSE_SERVER must be saved before start() overwrites it; the initialiser list runs
  // before the body, which guarantees that.
  PipeWireServer() : savedServer_(readEnvironment("PULSE_SERVER")) { running_ = start(); }

  // Runs after a failed start too, so whatever had been started by then is also stopped. A
  // variable that was unset is unset again, not left as an empty string.
  ~PipeWireServer() {
    stop();
    if (savedServer_) {
      setenv("PULSE_SERVER", savedServer_->c_str(), 1);
    } else {
      unsetenv("PULSE_SERVER");
    }
  }

  // A copy would stop the same PIDs and delete the same directory a second time.
  PipeWireServer(const PipeWireServer&) = delete;
  PipeWireServer& operator=(const PipeWireServer&) = delete;

  static bool available() { return unavailableReason().empty(); }
  // Names the first program missing from PATH. Finding them all does not prove that they can run
  // here, hence the separate running().
  static std::string unavailableReason() {
    for (const char* program : {"pipewire", "wireplumber", "pipewire-pulse", "dbus-daemon", "pactl"}) {
      if (findProgram(program).empty()) {
        return std::string("no private PipeWire: ") + program +
               " is not on PATH (scripts/setup installs pipewire, pipewire-pulse, wireplumber and dbus)";
      }
    }
    return {};
  }

  bool running() const { return running_; }
  const std::string& error() const { return error_; }

  // Runs pactl against this server; its standard output, or nothing when
  // it fails.
  std::optional<std::string> pactl(const std::vector<std::string>& arguments) const {
    // The command names no server; it relies on PULSE_SERVER, which start() sets before its first
    // call to pactl().
    std::vector<std::string> command{"pactl"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return commandOutput(command);
  }

 private:
  bool start() {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal.
    char directory[] = "/tmp/torva-pipewire-XXXXXX";
    if (mkdtemp(directory) == nullptr) {
      error_ = std::string("cannot create a directory under /tmp: ") + std::strerror(errno);
      return false;
    }
    // Set only once the directory exists, so stop() deletes nothing that was not created here.
    directory_ = directory;
    const std::string runtime = directory_ + "/run";
    for (const std::string& d : {runtime, directory_ + "/config", directory_ + "/state"}) {
      if (mkdir(d.c_str(), 0700) != 0) {
        error_ = "cannot create " + d + ": " + std::strerror(errno);
        return false;
      }
    }
    const std::string bus = directory_ + "/bus";
    environment_ = {"XDG_RUNTIME_DIR=" + runtime, "XDG_CONFIG_HOME=" + directory_ + "/config",
                    "XDG_STATE_HOME=" + directory_ + "/state", "HOME=" + directory_,
                    "DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus};
    for (char** variable = environ; *variable != nullptr; ++variable) {
      const std::string entry(*variable);
      bool replaced = false;
      // The names with an equals sign match one variable each, so HOMEPAGE=x is kept although
      // HOME= is replaced. PULSE_ and PIPEWIRE_ drop whole families, which keeps the user's own
      // sound settings away from the daemons.
      for (const char* prefix : {"XDG_RUNTIME_DIR=", "XDG_CONFIG_HOME=", "XDG_STATE_HOME=", "HOME=",
                                 "DBUS_SESSION_BUS_ADDRESS=", "PULSE_", "PIPEWIRE_"}) {
        replaced = replaced || entry.rfind(prefix, 0) == 0;
      }
      if (!replaced) environment_.push_back(entry);
    }

    // With --nofork the daemon keeps the PID that spawn() recorded, so waitpid and kill reach the
    // right process. The bus comes first because the address in environment_ points at its socket.
    if (!spawn("dbus", {"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=unix:path=" + bus}) ||
        !waitForPath(bus, "dbus-daemon's socket")) {
      return false;
    }
    if (!spawn("pipewire", {"pipewire"}) || !waitForPath(runtime + "/pipewire-0", "PipeWire's socket")) return false;
    // Neither of these is waited for by a path; the polling of pactl below finds out whether they
    // work.
    if (!spawn("wireplumber", {"wireplumber"}) || !spawn("pipewire-pulse", {"pipewire-pulse"})) return false;

    setenv("PULSE_SERVER", ("unix:" + runtime + "/pulse/native").c_str(), 1);
    // One deadline covers both polling loops: if the first answer takes 8 s, the monitors have
    // about 2 s left.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!pactl({"info"})) {
      // Ends the wait as soon as a daemon has exited, with its log in the error, instead of using
      // up the 10 s.
      if (!stillRunning() ) return false;
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "pipewire-pulse did not answer `pactl info` within 10 s: " + logTail();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    for (const char* sink : {"sink_name=radio sink_properties=device.description=radio-link",
                             "sink_name=headset sink_properties=device.description=headset-phones"}) {
      std::vector<std::string> arguments{"load-module", "module-null-sink"};
      // Splitting at blanks makes each key=value pair an argument of its own, so the values
      // themselves must not contain blanks.
      std::istringstream words(sink);
      for (std::string w; words >> w;) arguments.push_back(w);
      arguments.push_back("rate=48000");
      arguments.push_back("channels=1");
      if (!pactl(arguments)) {
        error_ = std::string("cannot load a null sink (") + sink + "): " + logTail();
        return false;
      }
    }
    // The sinks' monitors are there once wireplumber has seen the sinks.
    while (true) {
      const auto sources = pactl({"list", "short", "sources"});
      if (sources && sources->find("radio.monitor") != std::string::npos &&
          sources->find("headset.monitor") != std::string::npos) {
        return true;
      }
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = "the null sinks' monitors did not appear within 10 s: " + logTail();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  void stop() {
    // Clients go before the servers they are connected to. Each process gets its own 3 s, so four
    // that ignore SIGTERM take about 12 s.
    for (auto p = processes_.rbegin(); p != processes_.rend(); ++p) {
      kill(p->pid, SIGTERM);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      int status = 0;
      while (waitpid(p->pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
          kill(p->pid, SIGKILL);
          // SIGKILL cannot be caught, so this wait may block; it also collects the child so that
          // no zombie stays behind.
          waitpid(p->pid, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    processes_.clear();
    running_ = false;
    if (!directory_.empty()) {
      std::error_code ignored;
      // Comes after the processes have ended, as they keep logs and sockets in here. The
      // error_code form reports failure without throwing, which matters in a destructor.
      std::filesystem::remove_all(directory_, ignored);
      directory_.clear();
    }
  }

  bool spawn(const std::string& name, std::vector<std::string> arguments) {
    // A test process that dies takes the servers with it.
    if (!findProgram("setpriv").empty()) arguments.insert(arguments.begin(), {"setpriv", "--pdeathsig", "TERM"});
    const std::string log = directory_ + "/" + name + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order added: standard error can join the log only after descriptor 1
    // has been opened on it.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv = argvOf(arguments);
    std::vector<char*> envp = argvOf(environment_);
    pid_t pid = 0;
    // The error number is the return value, not errno. Behind setpriv, success means only that
    // setpriv started; a daemon that then fails is noticed by stillRunning().
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      error_ = "cannot start " + name + ": " + std::strerror(spawned);
      return false;
    }
    processes_.push_back({name, pid, log});
    return true;
  }

  // waitpid with WNOHANG gives 0 for a running child and its PID once it has exited, which also
  // collects it.
  bool stillRunning() {
    for (const Process& p : processes_) {
      int status = 0;
      if (waitpid(p.pid, &status, WNOHANG) == p.pid) {
        error_ = p.name + " exited at start: " + tail(p.log);
        return false;
      }
    }
    return true;
  }

  // Each call has its own 10 s. It checks that the path exists, not that anything answers there.
  bool waitForPath(const std::string& path, const char* what) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (access(path.c_str(), F_OK) != 0) {
      if (!stillRunning()) return false;
      if (std::chrono::steady_clock::now() > deadline) {
        error_ = std::string(what) + " did not appear within 10 s: " + logTail();
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  static std::string tail(const std::string& path) {
    std::ifstream log(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    std::string text;
    // Keeps the last four lines: with six, i starts at 2. The size test comes first because 2 - 4
    // would wrap around in size_t. Joining with bars keeps the message on one line.
    for (size_t i = lines.size() > 4 ? lines.size() - 4 : 0; i < lines.size(); ++i) text += lines[i] + " | ";
    return text.empty() ? "(no output)" : text;
  }
  std::string logTail() const {
    std::string text;
    for (const Process& p : processes_) text += p.name + ": " + tail(p.log) + " ";
    return text;
  }

  static std::optional<std::string> readEnvironment(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    // Copied, because a later setenv may invalidate the pointer from getenv.
    return std::string(value);
  }

  struct Process {
    std::string name;
    pid_t pid;
    std::string log;
  };
  const std::optional<std::string> savedServer_;
  std::vector<std::string> environment_;
  // In start order, which stop() reverses.
  std::vector<Process> processes_;
  std::string directory_;
  std::string error_;
  bool running_ = false;
};

}  // namespace torva::test
