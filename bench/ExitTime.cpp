// bench_exit_time: how long the desktop program takes to end once its
// window is closed, with its devices in use on a real private sound server
// (PulseAudio, then PipeWire with its PulseAudio server).
//
// The program runs on the X display of DISPLAY (the offscreen platform
// without one) with the four devices chosen (voice to the headset, the
// radio's monitor as the receiver's input) and its settings in a directory
// of its own, once with serial keying on no port and once keyed over CAT
// to a rigctld (Hamlib's dummy rig); once its streams are on the server and
// it has received for a while, SIGTERM closes the window through the event
// loop as a click on its close button does, and the time to the process's
// end is taken.
//
//   bench_exit_time [--runs N] [--server pulseaudio|pipewire|both] TORVA

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../tests/PipeWireServer.h"
#include "../tests/PulseServer.h"
#include "../tests/RigServer.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

int count(const std::string& text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }

// One run: start, wait for the streams, receive, close; the close's
// duration [ms], or a negative value when the run failed.
template <class Server>
double oneRun(const Server& server, const std::string& torva, const fs::path& config) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  env.push_back("XDG_CONFIG_HOME=" + config.string());
  env.push_back("XDG_DATA_HOME=" + (config / "data").string());
  if (std::getenv("DISPLAY") == nullptr) env.push_back("QT_QPA_PLATFORM=offscreen");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = torva;
  std::vector<char*> argv = {program.data(), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, (config / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int spawned = posix_spawn(&pid, torva.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  // Both of its streams on the server: the voice output and the receiver's input.
  const auto limit = Clock::now() + 20s;
  bool streams = false;
  while (!streams && Clock::now() < limit) {
    const auto inputs = server.pactl({"list", "short", "sink-inputs"});
    const auto outputs = server.pactl({"list", "short", "source-outputs"});
    // The test server's own readers of the monitors (PulseAudio's) are
    // source outputs too: the voice output is the sure sign.
    streams = inputs && outputs && count(*inputs) >= 1 && count(*outputs) >= 1;
    std::this_thread::sleep_for(20ms);
  }
  std::this_thread::sleep_for(2s);  // receiving, past the receive set-up
  const auto start = Clock::now();
  kill(pid, SIGTERM);
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() - start > 10s) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -2;
    }
    std::this_thread::sleep_for(1ms);
  }
  if (!streams) return -3;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

template <class Server>
void measure(const char* name, const Server& server, const std::string& torva, int runs) {
  if (!server.running()) {
    std::printf("%s: no private server (%s); skipped\n", name, server.error().c_str());
    return;
  }
  const fs::path config = fs::temp_directory_path() / ("torva-exit-" + std::to_string(getpid()));
  fs::create_directories(config / "torva");
  // Transmitter and microphone on the radio and the headset's monitor,
  // voice to the headset, the receiver on the radio's monitor.
  std::ofstream(config / "torva" / "sc.txt") << "0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n";
  std::ofstream(config / "torva" / "devices.txt")
      << "radio-link\nMonitor of headset-phones\nheadset-phones\nMonitor of radio-link\n";
  for (const bool cat : {false, true}) {
    std::optional<torva::test::RigServer> rig;
    if (cat) {
      if (!torva::test::RigServer::available()) {
        std::printf("%s, CAT: %s; skipped\n", name, torva::test::RigServer::unavailableReason().c_str());
        break;
      }
      rig.emplace();
      if (!rig->running()) {
        std::printf("%s, CAT: %s; skipped\n", name, rig->error().c_str());
        break;
      }
      std::ofstream(config / "torva" / "rig.txt") << "ptt cat\nmodel 2\nport " << rig->address()
                                                  << "\nspeed 0\ntimeout 5\n";
    }
    std::vector<double> took;
    for (int i = 0; i < runs; ++i) {
      const double ms = oneRun(server, torva, config);
      if (ms < 0) {
        std::ifstream err(config / "err");
        std::string text((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
        std::printf("%s: run %d failed (%.0f): %s\n", name, i, ms, text.c_str());
        continue;
      }
      took.push_back(ms);
    }
    if (took.empty()) continue;
    std::sort(took.begin(), took.end());
    std::printf("%s, %s: close to process gone (%zu runs): median %.0f ms, min %.0f, max %.0f\n", name,
                cat ? "CAT keying on rigctld" : "serial keying, no port", took.size(), took[took.size() / 2],
                took.front(), took.back());
  }
  std::error_code ignored;
  fs::remove_all(config, ignored);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 10;
  std::string servers = "both";
  std::string torva;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
      runs = std::atoi(argv[++i]);
    } else if (!std::strcmp(argv[i], "--server") && i + 1 < argc) {
      servers = argv[++i];
    } else {
      torva = argv[i];
    }
  }
  if (torva.empty()) {
    std::fprintf(stderr, "usage: bench_exit_time [--runs N] [--server pulseaudio|pipewire|both] TORVA\n");
    return 2;
  }
  if (servers != "pipewire") {
    torva::test::PulseServer server;
    measure("PulseAudio", server, torva, runs);
  }
  if (servers != "pulseaudio") {
    if (!torva::test::PipeWireServer::available()) {
      std::printf("PipeWire: %s; skipped\n", torva::test::PipeWireServer::unavailableReason().c_str());
    } else {
      torva::test::PipeWireServer server;
      measure("PipeWire", server, torva, runs);
    }
  }
  return 0;
}
