#pragma once
// The keying guard's state: what keying is configured (a serial port's
// lines, a CAT rig) and whether the terminal has said the transmitter may
// be keyed. It is told so line by line over its link, and when the link
// closes while the transmitter may be keyed (the terminal killed, crashed
// or gone without a word) it unkeys everything configured by itself.
//
// Lines, each ending in '\n':
//   serial PATH              the serial device whose RTS and DTR key; "serial" alone: none
//   rig MODEL SPEED PORT     the CAT rig (PORT may be empty); "rig 0 0" : none
//   keyed | unkeyed          what the transmitter may be now

#include <chrono>
#include <string>

#include "audio/KeyingChoice.h"
#include "audio/KeyingPort.h"

namespace torva {

class GuardedKeying {
 public:
  explicit GuardedKeying(SerialLineControl& lines) : lines_(lines) {}

  // false for a line it does not understand (ignored).
  bool take(const std::string& line);
  bool keyed() const { return keyed_; }
  const std::string& serialPath() const { return serialPath_; }
  const RigChoice& rig() const { return rig_; }

  // Lowers the serial lines and unkeys the rig, trying the rig again about
  // once a second until it confirms or persistence runs out; a line on
  // standard error says what was done. true when everything configured is
  // unkeyed.
  bool unkeyAll(std::chrono::milliseconds persistence);

 private:
  bool unkeySerial();
  bool unkeyRig(std::chrono::milliseconds persistence);

  SerialLineControl& lines_;
  std::string serialPath_;
  RigChoice rig_;
  bool keyed_ = false;
};

}  // namespace torva
