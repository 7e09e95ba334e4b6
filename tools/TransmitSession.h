#pragma once
// The transmit chain of the terminal from its zero state, one 40 ms block at
// a time: each block's modulated signal goes to output as it is made, so a
// transmission of any length takes the same memory.

#include <memory>
#include <string>

#include "engine/BlockPorts.h"
#include "tools/CodecFrame.h"

namespace torva {

struct TransmitSettings {
  std::string callsign = "NOCALL";
  double frequencyHz = 1500.0;
  bool split = false;
  bool alc = false;
  bool idBurst = false;  // the identification burst ahead of the first frame
};

class TransmitSession {
 public:
  // Speech through the voice codec, or prepared frames in its place.
  enum class Source { Speech, Frames };

  TransmitSession(const TransmitSettings& settings, Source source, BlockWriter& output);
  ~TransmitSession();

  // One block of 1920 speech samples at 48000/s (Source::Speech).
  void transmitSpeech(const int16_t* block);
  // One prepared frame (Source::Frames).
  void transmitFrame(const CodecFrame& frame);
  // The tail of blocks that flushes the modulator's tails and filters.
  void finish();

 private:
  struct Chain;
  void begin();  // the identification burst, ahead of the first block
  std::unique_ptr<Chain> chain_;
  BlockWriter& output_;
  bool begun_ = false;
};

}  // namespace torva
