/*
 * Declares every option of the torva-modem subcommands to CLI11, runs the parser once and turns
 * the outcome into a Command. Most options are bound by reference to fields of that Command, so
 * parsing fills it in directly; a few go through locals that are copied over afterwards. Checking
 * happens in two stages: validators judge single values and simple dependencies during the parse,
 * then the code after it handles empty names and combinations such as a file against a live
 * device. A rejected command line leaves as a UsageError, while a help request returns normally.
 */
#include "tools/CommandLine.h"

#include "audio/KeyingChoice.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <utility>
#include <vector>

namespace torva {

namespace {

// A range check lets NaN through (every comparison with it is false), and
// infinities are no values either: every number must be finite first.
const CLI::Validator kFinite(
    [](std::string& text) {
      // CLI11 reads a validator's returned string as its verdict: empty accepts the value,
      // anything else is the error text. The number parsed here serves the test only; the option
      // converts the text again itself.
      double value = 0.0;
      if (!CLI::detail::lexical_cast(text, value) || !std::isfinite(value)) return text + " is not a finite number";
      return std::string();
    },
    "");

// CLI11 reads integers with strtoll or strtoull in base 0: "010" is octal,
// "0x10" hex, leading blanks pass, and an unsigned option takes "-1" or an
// overflowing number as its largest value. Every integer option here takes
// plain decimal digits within its range instead, and hands them on in the
// one form those readers take as the same number.
CLI::Validator wholeNumber(uint64_t low, uint64_t high) {
  // Built once and captured by value, because the validator is called during the parse, long after
  // this function has returned.
  const std::string range = std::to_string(low) + ".." + std::to_string(high);
  return CLI::Validator(
      [low, high, range](std::string& text) {
        uint64_t value = 0;
        const char* end = text.data() + text.size();
        // For an unsigned target from_chars takes no sign, blank or base prefix, and it reports
        // overflow instead of clamping. Comparing stop with end rejects trailing characters: "8x"
        // stops at the x, and "0x10" stops after its first 0.
        const auto [stop, problem] = std::from_chars(text.data(), end, value);
        if (problem != std::errc() || stop != end || value < low || value > high) {
          return text + " is not a whole number in " + range;
        }
        // Rewriting the text drops leading zeros: "010" is read as ten here and handed on as "10",
        // which a base 0 reader also takes as ten, not eight. This works only when the validator
        // is attached with transform(), since check() lets a validator see a copy and discards its
        // changes.
        text = std::to_string(value);
        return std::string();
      },
      "in " + range);
}

// The options keep references to the fields of o and write them during the parse, so o has to
// outlive that call.
void addChannelOptions(CLI::App* cmd, ChannelOptions& o) {
  cmd->add_option("--snr", o.snr, "signal to noise ratio in 3000 Hz [dB]; no noise without it")
      ->check(kFinite)
      ->check(CLI::Range(-50.0, 100.0));
  cmd->add_option("--offset", o.offset, "frequency offset [Hz]")->check(kFinite)->check(CLI::Range(-500.0, 500.0));
  cmd->add_option("--channel", o.channel, "awgn, good, moderate, poor or flutter")
      ->check(CLI::IsMember({"awgn", "good", "moderate", "poor", "flutter"}));
  cmd->add_option("--seed", o.seed, "seed of the noise and fading")
      ->transform(wholeNumber(0, std::numeric_limits<uint64_t>::max()));
}

// The parser's messages may span lines; ours are one.
std::string oneLine(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  // Trailing breaks are already gone, so only inner ones become blanks: "a\nb\n" ends up as "a b".
  for (char& c : text) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return text;
}

}  // namespace

Command parseCommandLine(int argc, const char* const* argv) {
  Command c;
  CLI::App app{"torva-modem - Torva's digital-voice modem on WAV files"};
  app.require_subcommand(1);
  // Show defaults in --help.
  app.option_defaults()->always_capture_default();

  // A reference into the result, so the values parsed for tx need no copying afterwards.
  TxOptions& tx = c.tx;
  // Parsed as a number so that wholeNumber can check it; it becomes the character stored in tx.ptt
  // once the parse is done.
  int ptt = 0;
  auto* txCmd = app.add_subcommand("tx", "modulate codec bits (or speech) into a 48 kHz WAV file");
  txCmd->add_option("--callsign", tx.callsign, "callsign sent on the side channel");
  txCmd->add_option("--freq", tx.frequency, "centre frequency [Hz]")->check(kFinite)->check(CLI::Range(500.0, 3000.0));
  txCmd->add_flag("--split", tx.split, "transmit at 1500 Hz whatever the tuning");
  txCmd->add_flag("--alc", tx.alc, "transmit amplitude levelling");
  txCmd->add_flag("--id-burst", tx.idBurst, "send the mode-identification burst first");
  auto* txBits = txCmd->add_option("--bits", tx.bitsFile, "codec bits per frame: lines of 54 characters 0/1");
  auto* txDevice =
      txCmd->add_option("--output-device", tx.outputDevice, "play on this live output (index or part of a name)");
  auto* txPtt = txCmd->add_option("--ptt", ptt, "with --output-device: key serial port 1..8 (0: none)")
                    ->needs(txDevice)
                    ->transform(wholeNumber(0, 8));
  // CAT and serial-port keying exclude each other, and both need a live output. The rig's port and
  // speed options need --rig and so depend on the live output through it.
  auto* txRig = txCmd->add_option("--rig", tx.rigModel,
                                  "with --output-device: key over CAT, Hamlib rig model (rigctl -l)")
                    ->needs(txDevice)
                    ->excludes(txPtt)
                    ->transform(wholeNumber(1, kMaxRigModel));
  txCmd->add_option("--rig-port", tx.rigPort, "with --rig: the rig's serial device, or HOST:PORT for rigctld")
      ->needs(txRig);
  txCmd->add_option("--rig-speed", tx.rigSpeed, "with --rig: serial speed [baud] (0: the model's default)")
      ->needs(txRig)
      ->transform(wholeNumber(0, kMaxRigSpeed));
  txCmd->add_option("--tx-timeout", tx.txTimeoutSeconds,
                    "with --output-device: unkey and stop after this long on air [s] (0: never; default 300)")
      ->needs(txDevice)
      ->check(kFinite)
      ->check(CLI::Range(0.0, kMaxTxTimeoutSeconds));
  auto* txIn = txCmd->add_option("IN.wav", tx.in, "speech input (ignored with --bits, may be -)")->required();
  // Not marked required, because a live output can take its place; that either-or is tested after
  // the parse.
  auto* txOut = txCmd->add_option("OUT.wav", tx.out, "modem signal output (not with --output-device)");

  RxOptions& rx = c.rx;
  auto* rxCmd = app.add_subcommand("rx", "demodulate a received recording");
  rxCmd->add_option("--freq", rx.frequency, "centre frequency [Hz]")->check(kFinite)->check(CLI::Range(500.0, 3000.0));
  rxCmd->add_option("--squelch", rx.squelch, "squelch threshold 0..15")->transform(wholeNumber(0, 15));
  rxCmd->add_flag("--detect-id", rx.detectId, "detect mode-identification bursts");
  rxCmd->add_option("--id-detector", rx.enhancedDetector,
                    "with --detect-id: enhanced (the terminal's, default) or standard (the library's vorn_check)")
      ->transform(CLI::CheckedTransformer(std::map<std::string, bool>{{"enhanced", true}, {"standard", false}}));
  rxCmd->add_flag("--analog", rx.analog, "pass the audio straight through");
  auto* rxBits = rxCmd->add_option("--bits-out", rx.bitsOut, "write the codec bits of every frame");
  rxCmd->add_flag("--json", rx.json, "print a summary as JSON");
  auto* rxLog = rxCmd->add_option("--log", rx.log, "append each callsign heard to this ADIF heard log (.adi)");
  rxCmd->add_option("--receiver", rx.receiver,
                    "enhanced (the default: flywheel timing and framing), or standard (the original receiver)")
      ->check(CLI::IsMember({"standard", "enhanced"}));
  auto* rxDevice =
      rxCmd->add_option("--input-device", rx.inputDevice, "receive from this live input (index or part of a name)");
  rxCmd->add_option("--seconds", rx.seconds, "with --input-device: stop after this long")
      ->check(kFinite)
      ->check(CLI::Range(0.0, 1e7));
  auto* rxPicture =
      rxCmd->add_option("--waterfall", rx.picture, "write the scrolling waterfall of the recording to this PNG");
  // Two validators work together: the first normalises the digits and bounds them, the second
  // removes the gaps. 7 passes 1..10 but is then refused as not in the list. The blank description
  // keeps the wider range out of the help text.
  rxCmd->add_option("--display", rx.display,
                    "with --waterfall: write the last frame of this display instead (1 scope, 2 spectrum, "
                    "3 acquisition, 4 constellation, 5 phase error, 9 waterfall, 10 scrolling waterfall)")
      ->transform(wholeNumber(1, 10).description(""))
      ->check(CLI::IsMember({1, 2, 3, 4, 5, 9, 10}));
  auto* rxIn = rxCmd->add_option("IN.wav", rx.in, "received audio (not with --input-device)");
  auto* rxOut = rxCmd->add_option("OUT.wav", rx.out, "received voice output");

  // sim and ber each fill their own set, and only the set of the chosen command is copied into
  // c.channel at the end.
  ChannelOptions sim;
  auto* simCmd = app.add_subcommand("sim", "pass a recording through a simulated HF channel");
  addChannelOptions(simCmd, sim);
  auto* simIn = simCmd->add_option("IN.wav", c.simIn)->required();
  auto* simOut = simCmd->add_option("OUT.wav", c.simOut)->required();

  ChannelOptions ber;
  auto* berCmd = app.add_subcommand("ber", "bit error rate of random frames over a simulated channel");
  addChannelOptions(berCmd, ber);
  berCmd->add_option("--seconds", c.berSeconds, "length of the test signal [s]")
      ->check(kFinite)
      ->check(CLI::Range(1.0, 36000.0));
  berCmd->add_flag("--json", c.berJson, "print the result as JSON");
  berCmd->add_option("--receiver", c.berReceiver, "enhanced (the default) or standard")
      ->check(CLI::IsMember({"standard", "enhanced"}));

  auto* devicesCmd = app.add_subcommand("devices", "list the live input and output devices");

  try {
    app.parse(argc, argv);
  } catch (const CLI::Success& e) {
    // Success derives from ParseError, so this handler has to come first or a help request would
    // be reported as a usage error. Passing string streams to exit() captures the text for the
    // caller instead of printing it.
    std::ostringstream out, err;
    app.exit(e, out, err);
    c.kind = Command::Kind::Help;
    c.helpText = out.str();
    return c;
  } catch (const CLI::ParseError& e) {
    throw UsageError{oneLine(e.what())};
  }

  // A file or device name given as "" names none: refused rather than
  // ignored or left to fail later (a live device named "" would otherwise
  // mean a file run, with --ptt or --rig silently unused).
  const auto refuseEmpty = [](std::initializer_list<std::pair<CLI::Option*, const std::string*>> names,
                              const char* what = "file name") {
    for (const auto& [option, value] : names) {
      // The count tells an option given as "" from one left out, whose string may be just as
      // empty.
      if (option->count() > 0 && value->empty()) throw UsageError{option->get_name() + ": empty " + what};
    }
  };

  if (devicesCmd->parsed()) {
    c.kind = Command::Kind::Devices;
  } else if (txCmd->parsed()) {
    c.kind = Command::Kind::Tx;
    // The validated range 0..8 keeps this a single digit: 3 becomes '3'.
    tx.ptt = static_cast<char>('0' + ptt);
    refuseEmpty({{txBits, &tx.bitsFile}, {txOut, &tx.out}});
    refuseEmpty({{txDevice, &tx.outputDevice}}, "device name");
    // With --bits the speech input is ignored, so its name is checked only when no bits file was
    // given.
    if (tx.bitsFile.empty()) refuseEmpty({{txIn, &tx.in}});
    if (tx.outputDevice.empty() && tx.out.empty()) throw UsageError{"tx needs OUT.wav or --output-device"};
  } else if (rxCmd->parsed()) {
    c.kind = Command::Kind::Rx;
    refuseEmpty({{rxBits, &rx.bitsOut}, {rxPicture, &rx.picture}, {rxIn, &rx.in}, {rxOut, &rx.out}, {rxLog, &rx.log}});
    refuseEmpty({{rxDevice, &rx.inputDevice}}, "device name");
    // From a live input the one file named is the voice output.
    if (!rx.inputDevice.empty() && rx.out.empty()) std::swap(rx.in, rx.out);
    // Equal emptiness means neither source or both. With a device and one file, the swap has
    // emptied rx.in, so the test passes; with a device and two files no swap took place, rx.in is
    // still set and the line is refused. With no device and no file both are empty, which is
    // refused too.
    if (rx.inputDevice.empty() == rx.in.empty()) throw UsageError{"rx needs IN.wav or --input-device, not both"};
    if (!rx.picture.empty() && !rx.inputDevice.empty()) throw UsageError{"--waterfall needs IN.wav"};
    // rx.display is an optional, so this asks whether the option was given, not whether its value
    // is nonzero.
    if (rx.display && rx.picture.empty()) throw UsageError{"--display needs --waterfall OUT.png"};
  } else if (simCmd->parsed()) {
    c.kind = Command::Kind::Sim;
    refuseEmpty({{simIn, &c.simIn}, {simOut, &c.simOut}});
    c.channel = sim;
  } else {
    // The parser insists on exactly one subcommand, so with the other four ruled out this is ber.
    c.kind = Command::Kind::Ber;
    c.channel = ber;
  }
  return c;
}

}  // namespace torva
