#include "dsp/CallsignChannel.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva {
namespace {

std::vector<int> streamOf(const CallsignChannel& c) {
  std::vector<int> s;
  for (int i = 0; i < c.streamLength(); ++i) s.push_back(c.streamDibit(i));
  return s;
}

// N is 1 1 1, O is 1 1 2, and so on: 1 + 6 x 4 + 2 = 27 dibits.
const std::vector<int> kNocall = {0, 1, 1, 1, 0, 1, 1, 2, 0, 3, 3, 2, 0, 3,
                                  3, 3, 0, 1, 3, 2, 0, 1, 3, 2, 0, 2, 0};

TEST(CallsignChannel, BuildsTheTransmitStream) {
  struct Case {
    std::string text;
    std::string storedText;
    std::vector<int> stream;
  };
  std::vector<int> n0call = {0, 1, 1, 1, 0, 2, 2, 2};  // N, 0
  // The first eight dibits of kNocall cover N and O, so the copy starts at the separator before C.
  n0call.insert(n0call.end(), kNocall.begin() + 8, kNocall.end());
  const Case cases[] = {
      {"NOCALL", "NOCALL", kNocall},
      {"", "", {0, 2, 0}},
      {"n0call", "N0CALL", n0call},
      {"N0CALL", "N0CALL", n0call},
      // A line feed, like any character outside the table, goes out as a space.
      {"5\n", "5\n", {0, 1, 1, 0, 3, 0, 2, 0}},
      {"1 9/", "1 9/", {0, 3, 3, 0, 3, 0, 2, 2, 0, 1, 0, 2, 0}},
  };
  for (const auto& c : cases) {
    CallsignChannel channel;
    EXPECT_EQ(channel.setCallsign(c.text), c.storedText);
    EXPECT_EQ(streamOf(channel), c.stream) << c.text;
  }
}

TEST(CallsignChannel, CutsTheCallsignToEightyCharacters) {
  CallsignChannel channel;
  const std::string text = channel.setCallsign(std::string(100, 'q'));
  EXPECT_EQ(channel.streamLength(), 80 * 4 + 3);
  EXPECT_EQ(text.substr(0, 80), std::string(80, 'Q'));
  EXPECT_EQ(text.substr(80), std::string(20, 'q'));  // beyond 80 untouched
}

TEST(CallsignChannel, StreamRepeatsAndAShorterStreamWrapsAfterOneOldDibit) {
  CallsignChannel channel;
  channel.setCallsign("NOCALL");
  for (int round = 0; round < 2; ++round) {
    for (int expected : kNocall) EXPECT_EQ(channel.nextSideDibit(), expected);
  }
  for (int i = 0; i < 10; ++i) channel.nextSideDibit();  // read position 10
  // The read position survives setCallsign: position 10 still gives the old 3, and the wrap to the
  // start comes only after that read.
  channel.setCallsign("");  // stream 0 2 0, old dibits behind it
  EXPECT_EQ(channel.nextSideDibit(), kNocall[10]);
  EXPECT_EQ(channel.nextSideDibit(), 0);
  EXPECT_EQ(channel.nextSideDibit(), 2);
  EXPECT_EQ(channel.nextSideDibit(), 0);
}

// The length counts the terminating zero: 0 means no line yet, 1 an empty line, 2 the line "N".
// Both 0 and 1 give an empty string here, so the length is passed back as well.
std::string takeLine(const CallsignChannel& c, int* length) {
  char buffer[80] = {};
  *length = c.takeCallsignLine(buffer);
  return *length > 0 ? std::string(buffer) : std::string();
}

TEST(CallsignChannel, ReceiverAssemblesLines) {
  struct Case {
    std::vector<int> dibits;
    int length;  // takeCallsignLine's result afterwards
    std::string line;
  };
  const Case cases[] = {
      {{}, 0, ""},
      {{1, 1, 1, 0}, 0, ""},                // "N" assembled, no line yet
      {{1, 1, 1, 0, 2, 0}, 2, "N"},         // "#" ends the line
      {{2, 0}, 1, ""},                      // an empty line
      {{3, 3, 3, 3, 0, 2, 0}, 1, ""},       // four digits: nothing
      {{0, 0, 0, 3, 0, 2, 0}, 2, " "},      // repeated separators are harmless
      {{1, 1, 1, 0, 2, 0, 3, 3, 3, 0}, 2, "N"},  // the last line stays until the next
  };
  for (const auto& c : cases) {
    CallsignChannel channel;
    for (int d : c.dibits) channel.receiveSideDibit(d);
    int length = -1;
    EXPECT_EQ(takeLine(channel, &length), c.line);
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(channel.takeCallsignLine(std::array<char, 80>{}.data()), c.length);  // repeatable
  }
}

TEST(CallsignChannel, OverLongLineStartsOver) {
  CallsignChannel channel;
  // With its terminator a line of 80 would need 81 places, so the whole line is dropped, the last
  // "A" included.
  for (int i = 0; i < 80; ++i) {
    for (int d : {3, 3, 3, 0}) channel.receiveSideDibit(d);  // "A"
  }
  for (int d : {1, 1, 1, 0, 2, 0}) channel.receiveSideDibit(d);  // "N#"
  int length = 0;
  EXPECT_EQ(takeLine(channel, &length), "N");
  EXPECT_EQ(length, 2);

  for (int i = 0; i < 79; ++i) {
    for (int d : {3, 3, 3, 0}) channel.receiveSideDibit(d);
  }
  for (int d : {2, 0}) channel.receiveSideDibit(d);
  EXPECT_EQ(takeLine(channel, &length), std::string(79, 'A'));
  EXPECT_EQ(length, 80);
}

TEST(CallsignChannel, ALineIsWholeOnlyFromALineEndWithNoRestartSince) {
  constexpr int kRestart = -1;  // the squelch closed here
  struct Case {
    const char* what;
    std::vector<int> dibits;
    const char* line;
    bool whole;
  };
  const Case cases[] = {
      {"the first line may have begun anywhere", {1, 1, 1, 0, 2, 0}, "N", false},
      {"a line after a line end is whole", {2, 0, 1, 1, 1, 0, 2, 0}, "N", true},
      {"a restart drops what came before it", {2, 0, 1, 1, 1, 0, kRestart, 3, 3, 3, 0, 2, 0}, "A", false},
      {"a restart in the middle of a character drops it too", {2, 0, 1, 1, kRestart, 0, 3, 3, 3, 0, 2, 0}, "A",
       false},
      {"the line after the broken one is whole again", {2, 0, kRestart, 3, 0, 2, 0, 1, 1, 1, 0, 2, 0}, "N", true},
      {"a restart after a line end leaves that line whole", {2, 0, 1, 1, 1, 0, 2, 0, kRestart}, "N", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CallsignChannel channel;
    for (int d : c.dibits) {
      if (d == kRestart) {
        channel.restartLine();
      } else {
        channel.receiveSideDibit(d);
      }
    }
    int length = 0;
    EXPECT_EQ(takeLine(channel, &length), c.line);
    EXPECT_EQ(channel.lastLineWhole(), c.whole);
  }
}

TEST(CallsignChannel, EveryCharacterRoundTrips) {
  // One to three dibits of value 1 to 3 make 3 + 9 + 27 = 39 codes; one is the line end, which
  // leaves these 38 characters.
  std::string all = " /123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ0";
  CallsignChannel tx;
  tx.setCallsign(all);
  CallsignChannel rx;
  // Start mid-stream: the first "#" completes a partial line, the next a whole one.
  for (int i = 0; i < 7; ++i) tx.nextSideDibit();
  // The partial line starts at "2". Two stream lengths then bring one whole pass, and the 7 dibits
  // left over reach no further line end.
  for (int i = 0; i < 2 * tx.streamLength(); ++i) rx.receiveSideDibit(tx.nextSideDibit());
  int length = 0;
  EXPECT_EQ(takeLine(rx, &length), all);
}

}  // namespace
}  // namespace torva
