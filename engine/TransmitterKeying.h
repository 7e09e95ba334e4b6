#pragma once
// Keying around a transmission: through the SDR loop library when its
// device is the transmit output, else through the serial keying lines and
// the CAT rig (each does nothing unless chosen); and
// nothing keyed through an output that is gone: after each write a failed
// output unkeys at once, and one that plays again is keyed again when the
// transmission still wants it. A block the loop library refuses is a gap in
// the over, not a lost output: only kLostOutputBlocks refused in a row
// unkey. The processing thread and torva-modem's live transmitter key
// through this.

#include "audio/CatKeying.h"
#include "audio/KeyingPort.h"
#include "audio/SoundDeviceLayer.h"

namespace torva {

class TransmitterKeying {
 public:
  // Refused writes in a row that make a lost output [blocks of 40 ms].
  static constexpr int kLostOutputBlocks = 3;

  TransmitterKeying(SoundDeviceLayer& devices, KeyingPort& keying, CatKeying& cat)
      : devices_(devices), keying_(keying), cat_(cat) {}

  void keyTransmitter() {
    if (!devices_.setLoopPtt(1)) {
      keying_.raiseLines();
      cat_.key();
    }
    keyed_ = true;
  }
  void unkeyTransmitter() {
    if (!devices_.setLoopPtt(0)) {
      keying_.lowerLines();
      cat_.unkey();
    }
    keyed_ = false;
  }
  // After a write of the transmit output; wanted: the transmission goes on.
  void followOutput(WriteStatus written, bool wanted) {
    refusedInARow_ = written == WriteStatus::Refused ? refusedInARow_ + 1 : 0;
    const bool failed =
        written == WriteStatus::Failed || (written == WriteStatus::Refused && refusedInARow_ >= kLostOutputBlocks);
    if (keyed_ && failed) {
      unkeyTransmitter();
    } else if (!keyed_ && !failed && written != WriteStatus::Refused && wanted) {
      keyTransmitter();
    }
  }
  bool keyed() const { return keyed_; }

 private:
  SoundDeviceLayer& devices_;
  KeyingPort& keying_;
  CatKeying& cat_;
  bool keyed_ = false;
  int refusedInARow_ = 0;
};

}  // namespace torva
