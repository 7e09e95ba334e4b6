#pragma once
// The terminal as the program brings it up, on a test's sound port, with a
// keying seam on one fake serial device ("/dev/ttyFAKE0", choice '1') and a
// codec and burst library of its own (the libraries' single instances stay
// untouched). Link torva::engine, torva::codec_core and torva::vorn_core.

#include <chrono>
#include <functional>
#include <string>
#include <utility>

#include "dsp/CodecAdapter.h"
#include "dsp/InstanceCodec.h"
#include "engine/Terminal.h"
#include "engine/VornInstancePort.h"
#include "vorn/VornLibrary.h"

namespace torva::test {

struct TerminalSetUp {
  // The heard log; none when empty.
  std::string heardLogPath{};
  std::string loopDirectory = "/nonexistent";
  // Device status lines; dropped when empty.
  std::function<void(const char*)> deviceMessages = [](const char*) {};
  // A voice codec or burst port instead of the terminal's own fresh ones.
  VoiceCodecPort* voiceCodec = nullptr;
  IdBurstPort* idBurst = nullptr;
  // The transmit time-out's clock; the steady clock when empty.
  std::function<std::chrono::steady_clock::time_point()> clock{};
  // The text of each detected burst (processing thread); none when empty.
  std::function<void(const std::string&)> banner{};
};

class TestTerminal {
 public:
  TestTerminal(WavePort& port, SerialLineControl& lines, TerminalSetUp setUp = {})
      : terminal_(parts(port, lines, std::move(setUp))) {}

  // The start-up with these device choices (keying on the fake port).
  void startUp(StoredChoices choices = {}) {
    choices.keyingPort = '1';
    terminal_.startUp(choices);
  }
  // After the start-up: the devices of those names, as the operator picks
  // them; false when one is not listed.
  bool select(const std::string& rxInput, const std::string& voiceInput, const std::string& txOutput,
              const std::string& voiceOutput);

  Terminal& operator*() { return terminal_; }
  Terminal* operator->() { return &terminal_; }

 private:
  TerminalParts parts(WavePort& port, SerialLineControl& lines, TerminalSetUp setUp) {
    adapter_.codecInit();
    vorn_.initVorn();
    TerminalParts p;
    p.port = &port;
    p.serialLines = &lines;
    p.serialDevices = {"/dev/ttyFAKE0"};
    p.loopDirectory = std::move(setUp.loopDirectory);
    p.deviceMessages = std::move(setUp.deviceMessages);
    p.voiceCodec = setUp.voiceCodec != nullptr ? setUp.voiceCodec : &adapter_;
    p.idBurst = setUp.idBurst != nullptr ? setUp.idBurst : &vornPort_;
    p.heardLogPath = std::move(setUp.heardLogPath);
    if (setUp.clock) p.clock = std::move(setUp.clock);
    p.banner = std::move(setUp.banner);
    return p;
  }

  InstanceCodec codec_;
  CodecAdapter adapter_{codec_};
  VornLibrary vorn_;
  VornInstancePort vornPort_{vorn_};
  Terminal terminal_;  // last: it stops before the parts it uses go
};

inline bool TestTerminal::select(const std::string& rxInput, const std::string& voiceInput,
                                 const std::string& txOutput, const std::string& voiceOutput) {
  const SoundDeviceLayer& devices = terminal_.devices();
  TerminalState& state = terminal_.state();
  auto pick = [&devices](SharedValue<int32_t>& choice, WaveDirection direction, const std::string& name) {
    if (name.empty()) return true;  // left as it is
    const int i = devices.deviceIndex(direction, name);
    choice = i;
    return i >= 0;
  };
  const bool rx = pick(state.rxInputDevice, WaveDirection::Input, rxInput);
  const bool voiceIn = pick(state.voiceInputDevice, WaveDirection::Input, voiceInput);
  const bool tx = pick(state.txOutputDevice, WaveDirection::Output, txOutput);
  const bool voiceOut = pick(state.voiceOutputDevice, WaveDirection::Output, voiceOutput);
  return rx && voiceIn && tx && voiceOut;
}

}  // namespace torva::test
