#pragma once
// The terminal's signal chain without devices, for the file-based tools,
// benches and tests: the record, the engine and, when asked for, fresh
// codec and burst-library instances of its own (never the libraries' single
// instances the desktop program uses). Brought up in the terminal's order:
// spectrum tables, modem tables (which tune to 1500 Hz), the codec reset,
// the burst library initialised, then the chain tuned to its frequency.

#include <functional>
#include <memory>
#include <string>

#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"

namespace torva {

class CodecAdapter;
class InstanceCodec;
class VornLibrary;
class VornInstancePort;
class EnhancedBurstPort;

struct ChainOptions {
  double frequencyHz = 1500.0;  // centreFrequency after the start-up
  bool split = false;           // transmit at 1500 Hz whatever the tuning
  bool voiceCodec = false;      // encode and decode speech with a fresh codec
  bool burstLibrary = false;    // send and (with detectIdBurst set) detect bursts
  // With burstLibrary: detect with the enhanced detector instead of the
  // library's vorn_check, as the terminal does.
  bool enhancedDetector = false;
  // With burstLibrary: the text of each detection ("VORN ... TORVA").
  std::function<void(const std::string&)> banner;
};

class SignalChain {
 public:
  explicit SignalChain(ChainOptions options = {});
  ~SignalChain();
  SignalChain(const SignalChain&) = delete;
  SignalChain& operator=(const SignalChain&) = delete;

  // Only with ChainOptions::burstLibrary.
  VornLibrary& burstLibrary() { return *vorn_; }
  // Only with ChainOptions::enhancedDetector.
  const EnhancedBurstPort& burstDetector() const { return *detector_; }

  TerminalState state;
  ProcessingEngine engine{state};

 private:
  std::unique_ptr<InstanceCodec> codec_;
  std::unique_ptr<CodecAdapter> adapter_;
  std::unique_ptr<VornLibrary> vorn_;
  std::unique_ptr<VornInstancePort> vornPort_;
  std::unique_ptr<EnhancedBurstPort> detector_;
};

}  // namespace torva
