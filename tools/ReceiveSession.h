#pragma once
// The receive chain of the terminal from its zero state, fed one
// 1920-sample block at a time (from a file or a live device). What it
// receives is reported as it comes and nothing accumulates, so a recording
// of any length takes the same memory.

#include <functional>
#include <memory>
#include <string>

#include "engine/BlockPorts.h"
#include "engine/ProcessingEngine.h"
#include "tools/CodecFrame.h"

namespace torva {

struct ReceiveSettings {
  double frequencyHz = 1500.0;
  int squelchThreshold = 7;
  bool analog = false;
  bool detectId = false;  // look for identification bursts
  bool enhancedDetector = true;  // with the enhanced detector, else the library's vorn_check
  ReceiverKind receiver = kDefaultReceiver;
};

struct ReceiveEvents {
  std::function<void(const CodecFrame&)> frame;         // every frame taken, squelch open or not
  // The same with the frame's log-likelihood ratios, log P(1)/P(0).
  std::function<void(const CodecFrame&, const float* llrs)> softFrame;
  std::function<void(const std::string&)> callsign;     // lines completed while the squelch is open
  // The over's callsign line each time it is confirmed anew, as the text
  // line shows it (see CallsignLine).
  std::function<void(const std::string&)> confirmedCallsign;
  std::function<void(double)> burst;                    // frequency [Hz] of a detected burst
};

class ReceiveSession {
 public:
  // voice, when given, gets one block per input block: the last voice
  // block written during it (decoded speech, or the input itself in analog
  // mode), or silence.
  ReceiveSession(const ReceiveSettings& settings, BlockWriter* voice, ReceiveEvents events);
  ~ReceiveSession();
  void receiveBlock(const int16_t* block);
  // After a recording's last block: the frames the receiver still holds
  // (the enhanced receiver samples a few symbols behind its input) come
  // out, fed silence; as many voice blocks more.
  void finish();

  long frames() const { return frames_; }
  long squelchOpenFrames() const { return squelchOpenFrames_; }
  // After the last block.
  double centreFrequencyHz() const;
  double phaseErrorPower() const;
  double snrDb() const;  // the receiver's SNR figure [dB in 3000 Hz]
  bool squelchOpen() const;
  // The receiver saw the squelch open throughout the last completed line.
  bool lastLineWhole() const;

 private:
  struct Chain;
  std::unique_ptr<Chain> chain_;
  BlockWriter* voice_;
  ReceiveEvents events_;
  ReceiverKind receiver_;
  long frames_ = 0;
  long squelchOpenFrames_ = 0;
};

}  // namespace torva
