#pragma once
// The processing thread: alternates between the receive cycle and the
// transmit cycle for as long as the terminal runs, following rxActive and
// txActive. Each switch sleeps 100 ms, reselects both devices and sleeps
// 100 ms again; the device that waits paces the cycle. Keying brackets
// each transmit cycle. At the end it releases the sound devices and sets
// engineRunning back to 1 to tell the main window it has finished.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <thread>

#include "base/SignalPlan.h"

namespace torva {

class AlertMixer;
class CatKeying;
class KeyingPort;
class ProcessingEngine;
class Recorder;
class SoundDeviceLayer;
struct TerminalState;

class ProcessingLoop {
 public:
  static constexpr auto kSettlingSleep = std::chrono::milliseconds(100);
  // How long stop() waits for the thread to answer, and then for it to end.
  static constexpr auto kStopHandshake = std::chrono::milliseconds(1000);
  static constexpr auto kReleasedEnd = std::chrono::milliseconds(200);

  // recorder, when given, gets the radio audio: each block read from the
  // radio input while receiving and each block sent to the transmitter.
  ProcessingLoop(TerminalState& state, ProcessingEngine& engine, SoundDeviceLayer& devices,
                 KeyingPort& keying, CatKeying& cat, Recorder* recorder = nullptr);
  ~ProcessingLoop();
  ProcessingLoop(const ProcessingLoop&) = delete;
  ProcessingLoop& operator=(const ProcessingLoop&) = delete;

  // Starts the thread (once).
  void start();
  // The stop handshake: clears rxActive, txActive and engineRunning,
  // releases the thread from any device wait (from now on none waits), then
  // waits up to 1 s for the thread to set engineRunning back to 1, and a
  // little longer for it to end. One that does not end even so (stuck in a
  // call of the loop library) is left behind. Returns whether it had
  // answered in time (true at once when no thread runs).
  bool stop();
  // The thread was left behind by stop(): it may still run inside this
  // loop, its devices and engine, so none of them may be destroyed; the
  // program has to end without tearing them down.
  bool leftBehind() const { return leftBehind_; }

  // Before start: the chime mixed into the voice output in receive.
  void setAlertMixer(AlertMixer* mixer) { alert_ = mixer; }

  // The thread body; public so a caller can run it on a thread of its own.
  void run();

  // Whether the transmitter is keyed and its output plays: set in the
  // transmit cycle after each block written, cleared when it ends.
  bool transmitterOnAir() const { return onAir_.load(std::memory_order_acquire); }

 private:
  void receiveCycle();
  void transmitCycle();
  void sleepSettling();

  TerminalState& state_;
  ProcessingEngine& engine_;
  SoundDeviceLayer& devices_;
  KeyingPort& keying_;
  CatKeying& cat_;
  Recorder* recorder_;
  AlertMixer* alert_ = nullptr;
  std::thread thread_;
  std::atomic<bool> onAir_{false};
  std::atomic<bool> finished_{false};  // the thread's very last act
  bool leftBehind_ = false;
  std::array<int16_t, kBlockLength> inputBlock_{};
};

}  // namespace torva
