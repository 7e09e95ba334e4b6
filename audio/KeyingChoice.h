#pragma once
// How the transmitter is keyed: not at all, by the serial port's RTS and DTR
// lines (the Set Comport choice), or by a CAT command through Hamlib, and
// how long a transmission may last. The Rig Control dialog edits it and its
// settings file keeps it.

#include <string>

namespace torva {

enum class PttMethod { None, Serial, Cat };

// What a rig choice may hold, wherever it comes from (dialog, settings
// file, command line).
inline constexpr int kMaxRigModel = 1000000;
inline constexpr int kMaxRigSpeed = 10000000;  // [baud]
inline constexpr int kMaxTxTimeoutMinutes = 60;  // [minutes]

// The rig that CAT keying talks to.
struct RigChoice {
  int model = 0;     // Hamlib's rig model number (`rigctl -l`); 0: none
  std::string port;  // serial device path, or host:port for a network rig; "" for the model's default
  int speed = 0;     // [baud] of a serial rig; 0 for the model's default

  friend bool operator==(const RigChoice&, const RigChoice&) = default;
};

struct KeyingChoice {
  PttMethod method = PttMethod::Serial;  // as before there was a choice
  RigChoice rig;                         // used with PttMethod::Cat
  // The longest transmission before the terminal ends it by itself, a
  // guard against a stuck key or an operator gone [minutes]; 0: no limit.
  // It holds with every method: with None the rig's VOX keys on the audio.
  int txTimeoutMinutes = 5;

  friend bool operator==(const KeyingChoice&, const KeyingChoice&) = default;
};

}  // namespace torva
