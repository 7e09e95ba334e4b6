// Which callsign lines make the heard log: one entry per over, only lines
// received whole, only calls confirmed by a second line.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "station/OverTracker.h"

namespace torva {
namespace {

using namespace std::chrono_literals;

// One call to observe(). Times are milliseconds from the clock's epoch, so the table sets the pace
// and the test never waits.
struct Step {
  int atMs;
  bool open;
  // A null pointer means no line was completed. An empty string is different: it is a completed
  // line with nothing in it.
  const char* line;  // completed in this step, or nullptr
};

// The calls in logged are compared in order and with repeats, so a call expected from two overs is
// listed twice.
struct Case {
  const char* what;
  std::vector<Step> steps;
  std::vector<std::string> logged;
};

TEST(OverTracker, LogsEachOverOnceFromWholeConfirmedLines) {
  // Most rows open with a throwaway line such as "X" or "L", because the first line after the
  // squelch opens does not count: in the second row two equal lines still log nothing. The gap is
  // bracketed from both sides: closed at 2100, reopening at 7000 (4.9 s) keeps the over, while
  // reopening at 7200 (5.1 s) ends it.
  const Case cases[] = {
      {"the first line after the squelch opens may be partial; two whole lines log once",
       {{0, true, "CALL"}, {1000, true, "N0CALL"}, {2000, true, "N0CALL"}, {3000, true, "N0CALL"}},
       {"N0CALL"}},
      {"a single whole line is not confirmed",
       {{0, true, "N0CALL"}, {1000, true, "N0CALL"}},
       {}},
      {"a line garbled by a bit error neither logs nor confirms",
       {{0, true, "X"}, {1000, true, "N0CALL"}, {2000, true, "N0CAXL"}, {3000, true, "N0CALL"}, {4000, true, "N0CALL"}},
       {"N0CALL"}},
      {"a fade shorter than the gap keeps the over",
       {{0, true, "X"}, {1000, true, "N0CALL"}, {2000, true, "N0CALL"}, {2100, false, nullptr},
        {6000, true, "N0CALL"}, {7000, true, "N0CALL"}, {8000, true, "N0CALL"}},
       {"N0CALL"}},
      {"the squelch closed for the gap ends the over; the same call is a new over",
       {{0, true, "X"}, {1000, true, "N0CALL"}, {2000, true, "N0CALL"}, {2100, false, nullptr},
        {7100, false, nullptr}, {8000, true, "L"}, {9000, true, "N0CALL"}, {10000, true, "N0CALL"}},
       {"N0CALL", "N0CALL"}},
      {"closed just short of the gap (4.9 s) keeps the over",
       {{0, true, "X"}, {1000, true, "N0CALL"}, {2000, true, "N0CALL"}, {2100, false, nullptr},
        {6900, false, nullptr}, {7000, true, "L"}, {8000, true, "N0CALL"}, {9000, true, "N0CALL"}},
       {"N0CALL"}},
      {"a gap seen only when the squelch opens again still ends the over",
       {{0, true, "X"}, {1000, true, "N0CALL"}, {2000, true, "N0CALL"}, {2100, false, nullptr},
        {7200, true, "L"}, {8000, true, "N0CALL"}, {9000, true, "N0CALL"}},
       {"N0CALL", "N0CALL"}},
      {"another call is another over, at once",
       {{0, true, "X"}, {1000, true, "N0CALL"}, {2000, true, "N0CALL"}, {3000, true, "G4XYZ/P"},
        {4000, true, "G4XYZ/P"}, {5000, true, "N0CALL"}, {6000, true, "N0CALL"}},
       {"N0CALL", "G4XYZ/P", "N0CALL"}},
      {"a line that completed just after the squelch opened is not trusted",
       {{0, false, nullptr}, {100, true, "N0CALL"}, {1100, true, "N0CALL"}, {1200, false, nullptr},
        {1300, true, "N0CALL"}, {2300, true, "N0CALL"}},
       {"N0CALL"}},
      {"the call is the line's first word",
       {{0, true, "X"}, {1000, true, " DL1ABC  JOHN"}, {2000, true, "DL1ABC JOHN "}},
       {"DL1ABC"}},
      {"empty lines and lines that hold no call log nothing",
       {{0, true, ""}, {1000, true, ""}, {2000, true, ""}, {3000, true, "#/ "}, {4000, true, "  "}},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case needs its own tracker, since the state of an over carries from one observe() to
    // the next.
    OverTracker tracker;
    std::vector<std::string> logged;
    for (const Step& s : c.steps) {
      // The null check must come first: building a std::string from a null pointer is undefined.
      const std::optional<std::string> line = s.line ? std::optional<std::string>(s.line) : std::nullopt;
      // The constant 10.0 is the SNR figure, which plays no part in what this test checks.
      const auto call = tracker.observe(OverTracker::Clock::time_point(std::chrono::milliseconds(s.atMs)), s.open, line, 10.0);
      if (call) logged.push_back(*call);
    }
    // Comparing the whole list catches surplus entries as well as missing ones, but not the step
    // at which a call was logged.
    EXPECT_EQ(logged, c.logged);
  }
}

TEST(OverTracker, CallOfTakesTheFirstWordOfCallsignCharacters) {
  // An empty result stands for no call. A bad character rejects the word instead of cutting it
  // short: "N0#CALL" gives "", not "N0". "/P" passes, so a word needs neither letters before the
  // stroke nor a digit.
  const std::pair<const char*, const char*> cases[] = {
      {"N0CALL", "N0CALL"}, {"  PA3XYZ/M  ", "PA3XYZ/M"}, {"DL1ABC OP JOE", "DL1ABC"},
      {"", ""},             {"   ", ""},                 {"N0#CALL", ""},
      {"n0call", ""},       {"/P", "/P"},
  };
  // The quotes make leading and trailing blanks visible in a failure message.
  for (const auto& [line, call] : cases) EXPECT_EQ(OverTracker::callOf(line), call) << '"' << line << '"';
}

TEST(OverTracker, TheOversSnrIsTheMedianOfItsOpenFiguresSinceTheGap) {
  struct Figure {
    int atMs;
    bool open;
    double snrDb;
  };
  struct SnrCase {
    const char* what;
    std::vector<Figure> figures;
    double overSnrDb;
  };
  // The figures are chosen so that a wrong method shows. In the fade row the sorted values are
  // -10, 3, 12, 12, 12.2: the median is 12, where a mean would give 5.84. Without the restart at
  // the gap, 3, 3, 20 would give 3 instead of 20. In the last row the median figure is 99, which
  // is reported as the upper end, 60.
  const SnrCase cases[] = {
      {"nothing observed", {}, 0.0},
      {"a fade and the first moments do not move it",
       {{0, true, -10}, {100, true, 12}, {200, true, 12.2}, {300, true, 3}, {400, true, 12}},
       12.0},
      {"figures while closed are not counted", {{0, true, 12}, {100, false, 0}, {200, false, 0}, {300, true, 12}}, 12.0},
      {"a gap starts a new over", {{0, true, 3}, {100, true, 3}, {200, false, 0}, {5300, true, 20}}, 20.0},
      {"not a number is not counted", {{0, true, 8}, {100, true, NAN}, {200, true, NAN}}, 8.0},
      {"figures beyond the ends count at the ends", {{0, true, 99}, {100, true, 99}, {200, true, 1}}, 60.0},
  };
  for (const SnrCase& c : cases) {
    SCOPED_TRACE(c.what);
    OverTracker tracker;
    for (const Figure& f : c.figures) {
      // No lines are passed, so the SNR has to build up without any call being heard.
      tracker.observe(OverTracker::Clock::time_point(std::chrono::milliseconds(f.atMs)), f.open, std::nullopt, f.snrDb);
    }
    // Half of kSnrStep is allowed, the most that rounding to the nearest step can move a value.
    // With no figures the loop above does not run, and a new tracker must answer 0.
    EXPECT_NEAR(tracker.overSnrDb(), c.overSnrDb, OverTracker::kSnrStep / 2);
  }
}

}  // namespace
}  // namespace torva
