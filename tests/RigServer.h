#pragma once
// Rigs for the CAT keying tests, all on 127.0.0.1:
//  - RigServer: a real rigctld running Hamlib's dummy rig (model 1, PTT by
//    CAT), started with posix_spawn on a free port and stopped by its PID;
//    clients reach it as NET rigctl (model 2) at address(). pttState() and
//    command() ask it through rigctl, as an operator would.
//    RigServer(radio) is a rigctld in NET rigctl mode in front of another
//    one: the radio keeps its PTT when this link goes, as a real rig does.
//  - SilentRig: a listening socket that accepts connections (the kernel
//    completes them) and never answers a byte.
//  - closedPort(): a port nothing listens on.
//
// Usage:
//   if (!RigServer::available()) GTEST_SKIP() << RigServer::unavailableReason();
//   RigServer rig;
//   ASSERT_TRUE(rig.running()) << rig.error();

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ChildProcess.h"

namespace torva::test {

namespace rig_detail {

// A socket bound to 127.0.0.1 on a port of the kernel's choosing; -1 on failure.
inline int boundSocket(int& port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof address;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

}  // namespace rig_detail

class RigServer {
 public:
  RigServer() : RigServer(nullptr) {}
  explicit RigServer(const RigServer* radio) : radio_(radio != nullptr ? radio->address() : std::string()) {
    // The free port is found by binding and releasing it; another process
    // could take it in between, so a failed start tries a new one.
    for (int attempt = 0; attempt < 3 && !running(); ++attempt) start();
  }
  ~RigServer() { stop(); }
  RigServer(const RigServer&) = delete;
  RigServer& operator=(const RigServer&) = delete;

  static bool available() { return !findProgram("rigctld").empty() && !findProgram("rigctl").empty(); }
  static std::string unavailableReason() {
    return "no rigctld or rigctl on PATH (scripts/setup installs libhamlib-utils)";
  }

  bool running() const { return pid_ > 0; }
  const std::string& error() const { return error_; }
  pid_t pid() const { return pid_; }
  int port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // A rigctl command against this rigctld; its standard output without the
  // line end, or nothing when rigctl fails.
  std::optional<std::string> command(const std::vector<std::string>& arguments) const {
    std::vector<std::string> line{"rigctl", "-m", "2", "-r", address()};
    line.insert(line.end(), arguments.begin(), arguments.end());
    std::optional<std::string> output = commandOutput(line);
    while (output && !output->empty() && (output->back() == '\n' || output->back() == '\r')) output->pop_back();
    return output;
  }
  // "1" while the dummy rig is keyed, "0" while not.
  std::optional<std::string> pttState() const { return command({"t"}); }

  // A rigctld again on the same port after stop(), as a restarted one
  // would come back; true once it answers.
  bool restart() {
    if (running()) return true;
    startOn(port_);
    return running();
  }

  // Stops rigctld by its PID (SIGTERM, SIGKILL if it lingers).
  void stop() {
    if (pid_ <= 0) return;
    endChild(pid_, SIGTERM);
    pid_ = 0;
  }

 private:
  void start() {
    int port = 0;
    const int probe = rig_detail::boundSocket(port);
    if (probe < 0) {
      error_ = std::string("no free port on 127.0.0.1: ") + std::strerror(errno);
      return;
    }
    close(probe);
    startOn(port);
  }

  void startOn(int port) {
    port_ = port;
    std::vector<std::string> arguments{"rigctld", "-m", "1", "-P", "RIG", "-T", "127.0.0.1", "-t",
                                       std::to_string(port_)};
    if (!radio_.empty()) {
      arguments = {"rigctld", "-m", "2", "-r", radio_, "-T", "127.0.0.1", "-t", std::to_string(port_)};
    }
    // A test that dies takes its rigctld with it.
    if (!findProgram("setpriv").empty()) {
      arguments.insert(arguments.begin(), {"setpriv", "--pdeathsig", "TERM"});
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv = argvOf(arguments);
    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
      error_ = std::string("cannot start rigctld: ") + std::strerror(spawned);
      return;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        error_ = "rigctld exited at start (port " + std::to_string(port_) + " taken?)";
        pid_ = 0;
        return;
      }
      // A radio behind this link may be keyed already.
      if (const auto ptt = pttState(); ptt == "0" || ptt == "1") return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    error_ = "rigctld did not answer rigctl within 5 s";
    stop();
  }

  std::string radio_;  // the rigctld this one is in front of; "" for the dummy rig itself
  pid_t pid_ = 0;
  int port_ = 0;
  std::string error_;
};

class SilentRig {
 public:
  SilentRig() {
    fd_ = rig_detail::boundSocket(port_);
    if (fd_ >= 0 && listen(fd_, 16) != 0) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~SilentRig() {
    if (fd_ >= 0) close(fd_);
  }
  SilentRig(const SilentRig&) = delete;
  SilentRig& operator=(const SilentRig&) = delete;

  bool listening() const { return fd_ >= 0; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
inline std::string closedPort() {
  int port = 0;
  const int fd = rig_detail::boundSocket(port);
  if (fd < 0) return "127.0.0.1:1";
  close(fd);
  return "127.0.0.1:" + std::to_string(port);
}

}  // namespace torva::test
