/*
 * Checks the numbers that ModemTables and Tuning hold once modemInit has run, which the fixture
 * does before each test. The tests then compare pulse taps, carrier steps and offsets, and mixer
 * steps with known values. The pulse is treated as two parts: taps 0 to 191 mirror each other
 * about the middle, and taps 192 to 287 are a small tail that brings the sum to 1.
 */
#include "dsp/ModemTables.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "dsp/Tuning.h"

namespace torva {
namespace {

class ModemTablesTest : public ::testing::Test {
 protected:
  void SetUp() override { tables.modemInit(tuning); }
  Tuning tuning;
  ModemTables tables;
};

TEST_F(ModemTablesTest, PulseTapsMatchTheDocumentedValues) {
  const auto& p = tables.pulseTaps();
  struct Tap {
    int n;
    double value;
  };
  // Values given to nine decimals; 1e-9 is the rounding of the last digit.
  for (const Tap& t : {Tap{95, 0.023785536}, Tap{96, 0.023785536}, Tap{0, 0.000893561},
                       Tap{191, 0.000893561}, Tap{287, -0.000211951}}) {
    EXPECT_NEAR(p[t.n], t.value, 1e-9) << t.n;
  }
  EXPECT_NEAR(std::accumulate(p.begin(), p.end(), 0.0), 1.0, 1e-12);
  EXPECT_NEAR(std::accumulate(p.begin(), p.begin() + 192, 0.0), 0.99351, 5e-6);
  EXPECT_NEAR(std::accumulate(p.begin() + 192, p.end(), 0.0), 0.00649, 5e-6);
  for (int n = 0; n < 192; ++n) EXPECT_NEAR(p[n], p[191 - n], 1e-15) << n;
  EXPECT_EQ(*std::max_element(p.begin(), p.end()), p[95]);
}

TEST_F(ModemTablesTest, PulseChangesSignWhereTheRootRaisedCosineCrossesZero) {
  std::vector<int> crossings;  // n such that taps n and n + 1 differ in sign
  const auto& p = tables.pulseTaps();
  for (int n = 0; n < 191; ++n) {
    if ((p[n] < 0) != (p[n + 1] < 0)) crossings.push_back(n);
  }
  // The mirror sends the pair (n, n + 1) to (190 - n, 191 - n), so crossings come in twos: 14 +
  // 176 = 190 and 53 + 137 = 190.
  EXPECT_EQ(crossings, (std::vector<int>{14, 53, 137, 176}));
  bool tailCrosses = false;
  for (int n = 191; n < 287; ++n) tailCrosses |= (p[n] < 0) != (p[n + 1] < 0);
  EXPECT_TRUE(tailCrosses);
}

TEST_F(ModemTablesTest, CarrierTables) {
  const auto& inc = tables.carrierIncrement();
  const auto& off = tables.carrierOffset();
  EXPECT_EQ(inc[7], 0.0);
  EXPECT_EQ(inc[0], -inc[14]);
  for (int k = 0; k < 15; ++k) {
    EXPECT_DOUBLE_EQ(inc[k], (k - 7) / 32.0 * 6.2831853) << k;
    EXPECT_EQ(off[k], k % 2 == 0 ? 3.14159265 : 0.0) << k;
  }
  EXPECT_EQ(off[7], 0.0);
  EXPECT_EQ(off[14], 3.14159265);
}

TEST_F(ModemTablesTest, ModemInitTunesTo1500Hz) {
  // 1500 Hz at 12 kHz is an eighth of a turn per sample: 6.28318531 / 8 = 0.78539816375.
  EXPECT_DOUBLE_EQ(tuning.rxIncrement(), 0.78539816375);
  EXPECT_DOUBLE_EQ(tuning.txIncrement(), 0.78539816375);
}

}  // namespace
}  // namespace torva
