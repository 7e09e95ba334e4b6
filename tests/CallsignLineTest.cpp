// What the text line shows of the received callsign lines: only confirmed
// or tentative lines of the over now heard, never what came with the
// squelch closed, cleared once the over has ended.

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "station/CallsignLine.h"

namespace torva {
namespace {

constexpr auto kHang = std::chrono::milliseconds(480);

enum Whole { Looks, Yes, No };  // the receiver's account of the line: none, whole, broken

struct Step {
  int atMs;
  bool open;
  const char* line;  // completed since the last step, or nullptr
  Whole whole;
  const char* shown;  // the text line after this step; "~" before a tentative text
};

struct Case {
  const char* what;
  std::vector<Step> steps;
};

std::string shownOf(const CallsignLine& c) { return c.confirmed() || c.text().empty() ? c.text() : "~" + c.text(); }

TEST(CallsignLine, ShowsOnlyTheOversOwnConfirmedLines) {
  const Case cases[] = {
      {"a line is confirmed by the second whole line in a row; the first after opening is not whole",
       {{0, true, "7DL1ABC", Looks, ""},
        {1000, true, "DL1ABC", Looks, "~DL1ABC"},
        {2000, true, "DL1ABC", Looks, "DL1ABC"},
        {3000, true, "DL1ABC", Looks, "DL1ABC"}}},
      {"the receiver's account decides: a line it saw whole counts at once",
       {{0, true, "UN0CALL", No, ""},
        {1000, true, "N0CALL", Yes, "~N0CALL"},
        {2000, true, "N0CALL", Yes, "N0CALL"}}},
      {"a close the looks missed still breaks the line",
       {{0, true, "X", No, ""},
        {1000, true, "DL1ABC", Yes, "~DL1ABC"},
        {2000, true, "1ABC", No, "~DL1ABC"},
        {3000, true, "DL1ABC", Yes, "DL1ABC"}}},
      {"lines completed with the squelch closed are never shown, however often they come",
       {{0, false, "//197 G/ 1 9/", Yes, ""},
        {1000, false, "//197 G/ 1 9/", Yes, ""},
        {2000, false, "1 RFEN", Yes, ""},
        {3000, false, "1 RFEN", Yes, ""},
        {3100, true, nullptr, Looks, ""}}},
      {"a whole line that holds no call is not shown tentative",
       {{0, true, "X", Looks, ""},
        {1000, true, "//197 G/", Looks, ""},
        {2000, true, "1 RFEN", Looks, ""},
        {3000, true, "ABC", Looks, ""},
        {4000, true, "#", Looks, ""}}},
      {"after a quick change-over a line the receiver saw broken is not shown, not even tentative",
       {{0, true, "X", Looks, ""},
        {1000, true, "DL1AB", Looks, "~DL1AB"},
        {1400, true, "DL1AB 8G4XYZ/P", No, "~DL1AB"},
        {2400, true, "8G4XYZ/P", Yes, "~8G4XYZ/P"},
        {3400, true, "8G4XYZ/P", Yes, "8G4XYZ/P"}}},
      {"a different line does not replace a confirmed one until it is confirmed itself",
       {{0, true, "X", Looks, ""},
        {1000, true, "DL1ABC", Looks, "~DL1ABC"},
        {2000, true, "DL1ABC", Looks, "DL1ABC"},
        {3000, true, "DL1ABX", Looks, "DL1ABC"},
        {4000, true, "DL1ABC", Looks, "DL1ABC"}}},
      {"two quick overs: the glued line never shows, the next call replaces the first once confirmed",
       {{0, true, "X", Looks, ""},
        {1000, true, "DL1AB", Looks, "~DL1AB"},
        {2000, true, "DL1AB", Looks, "DL1AB"},
        {2300, false, nullptr, Looks, "DL1AB"},
        {2450, true, nullptr, Looks, "DL1AB"},
        {3000, true, "DL1AB 8G4XYZ/P", Yes, "DL1AB"},
        {4000, true, "8G4XYZ/P", Yes, "DL1AB"},
        {5000, true, "8G4XYZ/P", Yes, "8G4XYZ/P"}}},
      {"closed for less than the hang keeps the line",
       {{0, true, "X", Looks, ""},
        {1000, true, "DL1ABC", Looks, "~DL1ABC"},
        {2000, true, "DL1ABC", Looks, "DL1ABC"},
        {2100, false, nullptr, Looks, "DL1ABC"},
        {2500, false, nullptr, Looks, "DL1ABC"},
        {2550, true, nullptr, Looks, "DL1ABC"}}},
      {"closed for the hang clears it, and the next over must confirm its line afresh",
       {{0, true, "X", Looks, ""},
        {1000, true, "DL1ABC", Looks, "~DL1ABC"},
        {2000, true, "DL1ABC", Looks, "DL1ABC"},
        {2100, false, nullptr, Looks, "DL1ABC"},
        {2580, false, nullptr, Looks, ""},
        {3000, true, "DL1ABC", Looks, ""},
        {4000, true, "DL1ABC", Looks, "~DL1ABC"},
        {5000, true, "DL1ABC", Looks, "DL1ABC"}}},
      {"a gap seen only when the squelch opens again clears it too",
       {{0, true, "X", Looks, ""},
        {1000, true, "G4XYZ", Looks, "~G4XYZ"},
        {2000, true, "G4XYZ", Looks, "G4XYZ"},
        {2100, false, nullptr, Looks, "G4XYZ"},
        {3000, true, nullptr, Looks, ""}}},
      {"a tentative line is cleared with its over",
       {{0, true, "X", Looks, ""},
        {1000, true, "G4XYZ", Looks, "~G4XYZ"},
        {1100, false, nullptr, Looks, "~G4XYZ"},
        {1700, false, nullptr, Looks, ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallsignLine line(kHang);
    std::string before;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(s.atMs);
      const std::optional<std::string> completed = s.line ? std::optional<std::string>(s.line) : std::nullopt;
      const std::optional<bool> whole = s.whole == Looks ? std::nullopt : std::optional<bool>(s.whole == Yes);
      const bool changed = line.observe(CallsignLine::Clock::time_point(std::chrono::milliseconds(s.atMs)), s.open,
                                        completed, whole);
      EXPECT_EQ(shownOf(line), s.shown);
      EXPECT_EQ(changed, shownOf(line) != before);
      before = shownOf(line);
    }
  }
}

TEST(CallsignLine, TheOverRunsFromTheSquelchOpeningUntilItHasStayedClosedForTheHang) {
  CallsignLine line(kHang);
  const auto at = [](int ms) { return CallsignLine::Clock::time_point(std::chrono::milliseconds(ms)); };
  EXPECT_FALSE(line.overRunning());
  line.observe(at(0), false, std::nullopt);
  EXPECT_FALSE(line.overRunning());
  line.observe(at(100), true, std::nullopt);
  EXPECT_TRUE(line.overRunning());
  line.observe(at(200), false, std::nullopt);
  line.observe(at(679), false, std::nullopt);
  EXPECT_TRUE(line.overRunning());
  line.observe(at(680), false, std::nullopt);
  EXPECT_FALSE(line.overRunning());
}

}  // namespace
}  // namespace torva
