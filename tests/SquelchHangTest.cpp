// The squelch hang: a close after an over has been open long enough holds
// the voice on for a fixed time, a reopening within it carries the over
// on, and opens too short to be an over, or left over from before our own
// transmission, are never held.

#include "engine/SquelchHang.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace torva {
namespace {

// A run of symbols with the squelch open (true) or closed.
struct Span {
  bool open;
  int symbols;
  bool transmitFirst = false;  // our own transmission just before it
};

TEST(SquelchHang, HoldsCloseOnlyAfterAnOver) {
  constexpr int kArm = SquelchHang::kArmSymbols, kHold = SquelchHang::kHoldSymbols;
  struct Case {
    const char* name;
    std::vector<Span> runs;
    int played;  // symbols the voice plays in all
  };
  const Case cases[] = {
      {"an over, then noise", {{true, 50}, {false, 100}}, 50 + kHold},
      {"opens too short to arm", {{true, kArm - 1}, {false, 5}, {true, kArm - 1}, {false, 100}}, 2 * (kArm - 1)},
      {"just long enough", {{true, kArm}, {false, 100}}, kArm + kHold},
      {"a fade within the hold", {{true, 40}, {false, kHold - 1}, {true, 1}, {false, 100}}, 40 + kHold - 1 + 1 + kHold},
      {"a fade longer than the hold", {{true, 40}, {false, kHold + 10}, {true, kArm - 1}, {false, 100}},
       40 + kHold + kArm - 1},
      {"never open", {{false, 100}}, 0},
      {"keyed up in an over, then its tail, noise and a new over",
       {{true, 50}, {true, 8, true}, {false, 100}, {true, 20}, {false, 100}}, 50 + 8 + 20 + kHold},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SquelchHang hang;
    int played = 0;
    for (const Span& r : c.runs) {
      if (r.transmitFirst) hang.transmitted();
      for (int i = 0; i < r.symbols; ++i) {
        const bool on = hang.hold(r.open);
        if (r.open) {
          EXPECT_TRUE(on) << "an open squelch always plays";
        }
        played += on;
      }
    }
    EXPECT_EQ(played, c.played);
  }
}

}  // namespace
}  // namespace torva
