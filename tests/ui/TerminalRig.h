#pragma once
// The real main window over a simulated sound port and a recording keying
// seam, with its settings directory in a fresh temporary directory named by
// XDG_CONFIG_HOME (the real home configuration is never touched).
//
// Devices: inputs 0 "radio-rx", 1 "microphone"; outputs 0 "radio-tx",
// 1 "headset". The radio input plays `radio` once, then silence. Unless
// asked for a first start, the sound devices were chosen before (sc.txt):
// the radio for the radio, microphone and headset for the voice.

#include <sys/ioctl.h>

#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "audio/KeyingPort.h"
#include "tests/DeviceTestSupport.h"
#include "audio/SimulatedPort.h"
#include "ui/MainWindow.h"
#include "ui/SettingsFiles.h"

namespace torva::testing {

using torva::test::RecordingLines;

inline const std::vector<std::string> kFakeSerialDevices = {"/dev/ttyFAKE0", "/dev/ttyFAKE1", "/dev/ttyFAKE2"};

struct RigOptions {
  std::chrono::milliseconds startUpPause{0};
  // Long by default: the tests tick the timer by hand.
  std::chrono::milliseconds timerInterval{std::chrono::hours(1)};
  std::string loopDirectory = "/nonexistent";
  double speed = 1.0;
  // No settings at all, as on a first start; otherwise the sound devices
  // have been chosen once (all four the first of their lists).
  bool firstStart = false;
};

class TerminalRig {
 public:
  explicit TerminalRig(RigOptions options = {})
      : port({"radio-rx", "microphone"}, {"radio-tx", "headset"}, options.speed) {
    qputenv("XDG_CONFIG_HOME", configHome.path().toLocal8Bit());
    port.setSource([this](int device, int16_t* block, int length) {
      std::lock_guard<std::mutex> g(lock);
      for (int i = 0; i < length; ++i) {
        block[i] = device == 0 && radioPosition < radio.size() ? radio[radioPosition++] : 0;
      }
    });
    port.setSink([this](int device, const int16_t* block, int length) {
      if (device == 0) radioOutSamples += length;
      int peak = 0;
      for (int i = 0; i < length; ++i) peak = std::max(peak, std::abs(int{block[i]}));
      std::atomic<int>& highest = device == 0 ? radioOutPeak : headsetPeak;
      highest = std::max(highest.load(), peak);
    });
    setup.port = &port;
    setup.serialLines = &lines;
    setup.serialDevices = kFakeSerialDevices;
    setup.serialByIdDirectory = "/nonexistent";
    setup.settingsDirectory = settingsDirectory();
    setup.loopDirectory = options.loopDirectory;
    setup.alertDirectories = {dir()};
    setup.alert = [this] { ++alerts; };
    setup.deviceMessages = [](const char*) {};
    setup.startUpPause = options.startUpPause;
    setup.timerInterval = options.timerInterval;
    if (!options.firstStart) writeSetting("sc.txt", "0 SCouttx\n1 SCintx\n1 SCoutrx\n0 SCintx\n");
  }

  std::filesystem::path dir() const { return setup.settingsDirectory; }
  void writeSetting(const char* name, const std::string& content) {
    std::filesystem::create_directories(dir());
    FILE* f = std::fopen((dir() / name).c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  // The file's content, or "<missing>".
  std::string setting(const char* name) const {
    FILE* f = std::fopen((dir() / name).c_str(), "rb");
    if (f == nullptr) return "<missing>";
    std::string text;
    char buffer[256];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0) text.append(buffer, n);
    std::fclose(f);
    return text;
  }
  void playOnRadio(const std::vector<int16_t>& signal) {
    std::lock_guard<std::mutex> g(lock);
    radio.insert(radio.end(), signal.begin(), signal.end());
  }
  std::size_t radioPlayed() {
    std::lock_guard<std::mutex> g(lock);
    return radioPosition;
  }
  bool radioPlayedOut() {
    std::lock_guard<std::mutex> g(lock);
    return radioPosition >= radio.size();
  }
  std::unique_ptr<MainWindow> makeWindow() { return std::make_unique<MainWindow>(setup); }

  QTemporaryDir configHome;
  SimulatedPort port;
  RecordingLines lines;
  TerminalSetup setup;
  std::atomic<int> alerts{0};
  std::atomic<long> radioOutSamples{0};
  // The loudest sample each output played (sink thread).
  std::atomic<int> radioOutPeak{0};
  std::atomic<int> headsetPeak{0};
  std::mutex lock;
  std::vector<int16_t> radio;
  std::size_t radioPosition = 0;
};

}  // namespace torva::testing
