#pragma once
// torva-modem's command line: what each command takes, parsed and checked
// before anything runs, so that a bad option never starts a command.

#include <cstdint>
#include <optional>
#include <string>

namespace torva {

// A command-line problem: one line on standard error, exit status 2.
struct UsageError {
  std::string message;  // one line
};

inline constexpr double kMaxTxTimeoutSeconds = 86400.0;     // [s] a day
inline constexpr double kDefaultTxTimeoutSeconds = 300.0;  // [s] of a live output without --tx-timeout

struct TxOptions {
  std::string callsign = "NOCALL";
  double frequency = 1500.0;
  bool split = false;
  bool alc = false;
  bool idBurst = false;
  std::string bitsFile;
  std::string outputDevice;
  char ptt = '0';  // keying choice '0'..'8'
  int rigModel = 0;      // CAT keying through this Hamlib rig model; 0: none
  std::string rigPort;   // its serial device or host:port ("" for the model's default)
  int rigSpeed = 0;      // [baud]; 0 for the model's default
  // Live output: unkeyed and ended after this long on air [s], 0..86400 (0:
  // never); none given: the live default.
  std::optional<double> txTimeoutSeconds;
  std::string in, out;
};

struct RxOptions {
  double frequency = 1500.0;
  int squelch = 7;
  bool detectId = false;
  bool enhancedDetector = true;  // --id-detector enhanced (default) or standard
  bool analog = false;
  std::string bitsOut;
  bool json = false;
  std::string log;             // ADIF heard log, appended to
  std::string inputDevice;
  double seconds = 0.0;        // live input: 0 runs until interrupted
  std::string picture;         // PNG of the graph
  std::optional<int> display;  // its display mode; the waterfall history without one
  std::optional<std::string> receiver;  // standard or enhanced; none: the terminal's default
  std::string in, out;         // from a live input, out is the voice output and in is empty
};

struct ChannelOptions {
  std::optional<double> snr;
  double offset = 0.0;
  std::string channel = "awgn";
  uint64_t seed = 1;
};

struct Command {
  enum class Kind { Help, Devices, Tx, Rx, Sim, Ber };
  Kind kind = Kind::Help;
  std::string helpText;  // Help: what --help prints
  TxOptions tx;
  RxOptions rx;
  ChannelOptions channel;  // sim and ber
  std::string simIn, simOut;
  double berSeconds = 60.0;
  bool berJson = false;
  std::optional<std::string> berReceiver;  // standard or enhanced; none: the terminal's default
};

// Throws UsageError for anything it does not accept; what it returns is
// within the ranges each option states.
Command parseCommandLine(int argc, const char* const* argv);

}  // namespace torva
