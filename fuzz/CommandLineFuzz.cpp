// torva-modem's command line on any arguments: it is refused with one
// non-empty line, or every value it accepted is finite and within the range
// its option states, every whole number is the decimal number written (not
// wrapped, nor read in another base), and every file name it will use is a
// name. Arguments are the input split at newlines (at most 24).

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "audio/KeyingChoice.h"
#include "fuzz/FuzzChecks.h"
#include "tools/CommandLine.h"

namespace {

// Both bounds are inclusive. Integer and character options come through here too, since their
// values convert to double exactly.
void checkRange(const char* what, double value, double low, double high) {
  torva::fuzz::checkFinite(what, value);
  if (!(value >= low && value <= high)) torva::fuzz::fail(what, value);
}

void checkName(const char* what, const std::string& name) {
  if (name.empty()) torva::fuzz::fail(what, 0);
}

// Every option of any command that takes a value: CLI11 gives it the next
// argument whatever that looks like ("--log --squelch" logs to a file named
// "--squelch").
const std::set<std::string> kValueOptions{
    "--callsign", "--freq", "--bits", "--output-device", "--ptt", "--rig", "--rig-port", "--rig-speed",
    "--tx-timeout", "--squelch", "--id-detector", "--bits-out", "--log", "--receiver", "--input-device",
    "--seconds", "--waterfall", "--display", "--snr", "--offset", "--channel", "--seed"};

// The text given to option name ("--name V" or "--name=V") before a "--"
// that ends the options; none where it was not given. An accepted command
// has it at most once (a second one is refused).
std::optional<std::string> written(const std::vector<std::string>& args, const std::string& name) {
  std::optional<std::string> text;
  for (std::size_t i = 1; i < args.size() && args[i] != "--"; ++i) {
    if (args[i].rfind(name + "=", 0) == 0) text = args[i].substr(name.size() + 1);
    if (!kValueOptions.count(args[i]) || i + 1 >= args.size()) continue;
    if (args[i] == name) text = args[i + 1];
    ++i;  // its value, whatever it is
  }
  return text;
}

// A whole number an accepted command holds is the one written, when written.
void checkWritten(const char* what, const std::vector<std::string>& args, const std::string& name, uint64_t value) {
  const std::optional<std::string> text = written(args, name);
  if (!text) return;
  uint64_t number = 0;
  const char* end = text->data() + text->size();
  const auto [stop, problem] = std::from_chars(text->data(), end, number);
  if (problem != std::errc() || stop != end || number != value) torva::fuzz::fail(what, double(value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"torva-modem"};
  std::string current;
  for (std::size_t i = 0; i < size && args.size() < 25; ++i) {
    if (data[i] == '\n') {
      args.push_back(current);
      current.clear();
    } else {
      current.push_back(static_cast<char>(data[i]));
    }
  }
  if (args.size() < 25) args.push_back(current);
  // What the program is given ends at a NUL, as an argument does.
  for (std::string& a : args) a.resize(std::char_traits<char>::length(a.c_str()));
  std::vector<const char*> argv;
  for (const std::string& a : args) argv.push_back(a.c_str());

  using torva::Command;
  Command c;
  try {
    c = torva::parseCommandLine(static_cast<int>(argv.size()), argv.data());
  } catch (const torva::UsageError& e) {
    if (e.message.empty()) torva::fuzz::fail("empty usage message", 0);
    if (e.message.find_first_of("\r\n") != std::string::npos) {
      torva::fuzz::fail("usage message spans lines", double(e.message.size()));
    }
    return 0;
  }
  switch (c.kind) {
    case Command::Kind::Help:
      if (c.helpText.empty()) torva::fuzz::fail("empty help", 0);
      break;
    case Command::Kind::Tx:
      checkRange("tx --freq", c.tx.frequency, 500.0, 3000.0);
      checkRange("tx --ptt", c.tx.ptt, '0', '8');
      if (c.tx.ptt != '0' && c.tx.outputDevice.empty()) torva::fuzz::fail("tx --ptt without a device", c.tx.ptt);
      checkRange("tx --rig", c.tx.rigModel, 0, torva::kMaxRigModel);
      checkRange("tx --rig-speed", c.tx.rigSpeed, 0, torva::kMaxRigSpeed);
      if (c.tx.rigModel != 0 && (c.tx.outputDevice.empty() || c.tx.ptt != '0')) {
        torva::fuzz::fail("tx --rig without a device or with --ptt", c.tx.rigModel);
      }
      if (c.tx.rigModel == 0 && (!c.tx.rigPort.empty() || c.tx.rigSpeed != 0)) {
        torva::fuzz::fail("tx --rig-port or --rig-speed without --rig", c.tx.rigSpeed);
      }
      if (c.tx.txTimeoutSeconds) {
        checkRange("tx --tx-timeout", *c.tx.txTimeoutSeconds, 0.0, torva::kMaxTxTimeoutSeconds);
        if (c.tx.outputDevice.empty()) torva::fuzz::fail("tx --tx-timeout without a device", *c.tx.txTimeoutSeconds);
      }
      checkWritten("tx --ptt as written", args, "--ptt", uint64_t(c.tx.ptt - '0'));
      checkWritten("tx --rig as written", args, "--rig", uint64_t(c.tx.rigModel));
      checkWritten("tx --rig-speed as written", args, "--rig-speed", uint64_t(c.tx.rigSpeed));
      if (c.tx.outputDevice.empty()) checkName("tx OUT.wav", c.tx.out);
      if (c.tx.bitsFile.empty()) checkName("tx IN.wav", c.tx.in);
      break;
    case Command::Kind::Rx: {
      checkRange("rx --freq", c.rx.frequency, 500.0, 3000.0);
      checkRange("rx --squelch", c.rx.squelch, 0, 15);
      checkRange("rx --seconds", c.rx.seconds, 0.0, 1e7);
      checkWritten("rx --squelch as written", args, "--squelch", uint64_t(c.rx.squelch));
      if (c.rx.display) checkWritten("rx --display as written", args, "--display", uint64_t(*c.rx.display));
      static const std::set<int> modes{1, 2, 3, 4, 5, 9, 10};
      if (c.rx.display && (!modes.count(*c.rx.display) || c.rx.picture.empty())) {
        torva::fuzz::fail("rx --display", *c.rx.display);
      }
      if (c.rx.inputDevice.empty() == c.rx.in.empty()) torva::fuzz::fail("rx input", 0);
      break;
    }
    case Command::Kind::Sim:
    case Command::Kind::Ber: {
      static const std::set<std::string> channels{"awgn", "good", "moderate", "poor", "flutter"};
      if (!channels.count(c.channel.channel)) torva::fuzz::fail("--channel", 0);
      if (c.channel.snr) checkRange("--snr", *c.channel.snr, -50.0, 100.0);
      checkRange("--offset", c.channel.offset, -500.0, 500.0);
      checkWritten("--seed as written", args, "--seed", c.channel.seed);
      if (c.kind == Command::Kind::Ber) checkRange("ber --seconds", c.berSeconds, 1.0, 36000.0);
      if (c.kind == Command::Kind::Sim) {
        checkName("sim IN.wav", c.simIn);
        checkName("sim OUT.wav", c.simOut);
      }
      break;
    }
    case Command::Kind::Devices:
      break;
  }
  return 0;
}
