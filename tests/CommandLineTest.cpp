/*
 * Runs the command line parser on argument lists held in tables and checks the fields of the
 * Command it returns or the UsageError it throws. Rows pass through a helper that builds the
 * argc/argv pair, and a second helper quotes the arguments for failure messages. Accepted values
 * and refused ones are kept in separate tables, so a limit often shows up as a pair: squelch 15 is
 * taken in one and 16 refused in the other.
 */
#include "tools/CommandLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace torva {
namespace {

Command parse(std::vector<std::string> args) {
  // The program name takes slot 0, as in a real argv. It has to go in before the pointers are
  // collected, because inserting moves the strings and would leave earlier c_str() results
  // dangling.
  args.insert(args.begin(), "torva-modem");
  std::vector<const char*> argv;
  // The pointers refer to the strings in this function's own copy of args, so they hold only until
  // it returns. No null pointer ends the array; argc alone bounds it.
  for (const std::string& a : args) argv.push_back(a.c_str());
  return parseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// Quotes keep an empty argument or a stray blank visible, as in '--seed' ' 5'. The trailing space
// lets a caller append a word directly.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += "'" + a + "' ";
  return s;
}

// Whole numbers are read as the decimal number written, whatever the
// parser's own reading (base 0) would make of leading zeros.
TEST(CommandLine, IntegerOptionsTakeTheDecimalNumberWritten) {
  const struct {
    std::vector<std::string> args;
    // Widening to uint64_t lets one table cover fields of different types. The rig row packs two
    // fields into one number: 1000000 * 100000000 + 10000000 = 100000010000000, so an error in
    // either changes the result.
    std::function<uint64_t(const Command&)> value;
    uint64_t expected;
  } cases[] = {
      {{"sim", "--seed", "18446744073709551615", "a.wav", "b.wav"}, [](const Command& c) { return c.channel.seed; },
       std::numeric_limits<uint64_t>::max()},
      {{"ber", "--seed", "0"}, [](const Command& c) { return c.channel.seed; }, 0},
      {{"ber", "--seed", "010"}, [](const Command& c) { return c.channel.seed; }, 10},
      {{"ber"}, [](const Command& c) { return c.channel.seed; }, 1},
      {{"rx", "--squelch", "15", "a.wav"}, [](const Command& c) { return uint64_t(c.rx.squelch); }, 15},
      {{"rx", "--squelch", "007", "a.wav"}, [](const Command& c) { return uint64_t(c.rx.squelch); }, 7},
      {{"rx", "--squelch=0", "a.wav"}, [](const Command& c) { return uint64_t(c.rx.squelch); }, 0},
      {{"rx", "--waterfall", "w.png", "--display", "010", "a.wav"},
       [](const Command& c) { return uint64_t(c.rx.display.value_or(-1)); }, 10},
      {{"tx", "--output-device", "radio", "--ptt", "08", "a.wav"},
       [](const Command& c) { return uint64_t(c.tx.ptt - '0'); }, 8},
      {{"tx", "--output-device", "radio", "--rig", "1000000", "--rig-speed", "10000000", "a.wav"},
       [](const Command& c) { return uint64_t(c.tx.rigModel) * 100000000 + uint64_t(c.tx.rigSpeed); },
       100000010000000},
      {{"tx", "--output-device", "radio", "--rig", "0012", "a.wav"},
       [](const Command& c) { return uint64_t(c.tx.rigModel); }, 12},
  };
  for (const auto& c : cases) {
    // Catching the refusal inside the loop reports it against its own row and lets the remaining
    // rows run.
    try {
      EXPECT_EQ(c.value(parse(c.args)), c.expected) << joined(c.args);
    } catch (const UsageError& e) {
      ADD_FAILURE() << joined(c.args) << "refused: " << e.message;
    }
  }
}

// Never wrapped, never read in another base, never cut short: refused with
// one line naming the option.
TEST(CommandLine, OutOfRangeAndMalformedNumbersAreRefused) {
  // Rows just past a limit sit beside rows that would look valid after narrowing:
  // 18446744073709551616 is 2^64 and would wrap to seed 0.
  const std::vector<std::vector<std::string>> cases = {
      {"sim", "--seed", "-1", "a.wav", "b.wav"},
      {"sim", "--seed", "18446744073709551616", "a.wav", "b.wav"},
      {"ber", "--seed", "99999999999999999999999"},
      {"ber", "--seed", "0x10"},
      {"ber", "--seed", " 5"},
      {"ber", "--seed", "+5"},
      {"ber", "--seed", "5 "},
      {"ber", "--seed", "1e3"},
      {"ber", "--seed", ""},
      {"rx", "--squelch", "16", "a.wav"},
      {"rx", "--squelch", "-1", "a.wav"},
      {"rx", "--squelch", "4294967303", "a.wav"},  // 7 modulo 2^32
      {"rx", "--squelch", "0x7", "a.wav"},
      {"rx", "--squelch", "7.0", "a.wav"},
      {"rx", "--waterfall", "w.png", "--display", "0x9", "a.wav"},
      {"rx", "--waterfall", "w.png", "--display", "4294967300", "a.wav"},  // 4 modulo 2^32
      {"rx", "--waterfall", "w.png", "--display", "7", "a.wav"},
      {"tx", "--output-device", "radio", "--ptt", "9", "a.wav"},
      {"tx", "--output-device", "radio", "--ptt", "-1", "a.wav"},
      {"tx", "--output-device", "radio", "--ptt", "a", "a.wav"},
      {"tx", "--output-device", "radio", "--rig", "0", "a.wav"},
      {"tx", "--output-device", "radio", "--rig", "1000001", "a.wav"},
      {"tx", "--output-device", "radio", "--rig", "4294967298", "a.wav"},  // 2 modulo 2^32
      {"tx", "--output-device", "radio", "--rig", "2", "--rig-speed", "-9600", "a.wav"},
      {"tx", "--output-device", "radio", "--rig", "2", "--rig-speed", "10000001", "a.wav"},
      {"tx", "--output-device", "radio", "--tx-timeout", "-1", "a.wav"},
      {"tx", "--output-device", "radio", "--tx-timeout", "86400.001", "a.wav"},
      {"tx", "--output-device", "radio", "--tx-timeout", "nan", "a.wav"},
      {"tx", "--output-device", "radio", "--tx-timeout", "inf", "a.wav"},
      {"tx", "--output-device", "radio", "--tx-timeout", "soon", "a.wav"},
      {"tx", "--tx-timeout", "10", "a.wav", "b.wav"},  // only for a live output
  };
  for (const auto& args : cases) {
    try {
      parse(args);
      // Reached only when parse returns normally. The failure is non-fatal, so later rows are
      // still tried.
      ADD_FAILURE() << joined(args) << "accepted";
    } catch (const UsageError& e) {
      EXPECT_EQ(e.message.find_first_of("\r\n"), std::string::npos) << joined(args) << e.message;
      // With start position 0, rfind can match only at the very beginning, so this holds just when
      // the message starts with "--".
      EXPECT_EQ(e.message.rfind("--", 0), 0u) << joined(args) << e.message;
    }
  }
}

TEST(CommandLine, TransmitTimeOutIsTakenForALiveOutput) {
  const struct {
    std::vector<std::string> extra;
    // An empty optional means the option was not given, which must stay distinct from an explicit
    // 0.
    std::optional<double> expected;
  } cases[] = {
      {{}, std::nullopt},  // the live default applies
      {{"--tx-timeout", "0"}, 0.0},
      {{"--tx-timeout", "12.5"}, 12.5},
      {{"--tx-timeout=86400"}, 86400.0},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"tx", "--bits", "f.txt", "--output-device", "radio"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    // The input comes last, after the row's options; with an output device named, it is the only
    // positional argument.
    args.push_back("-");
    EXPECT_EQ(parse(args).tx.txTimeoutSeconds, c.expected) << joined(args);
  }
  // With a file as output and no time-out given, the field stays empty too.
  EXPECT_EQ(parse({"tx", "--bits", "f.txt", "-", "out.wav"}).tx.txTimeoutSeconds, std::nullopt);
}

}  // namespace
}  // namespace torva
