/*
 * Runs one table of doubles through the 16-bit sample conversion and the 32-bit integer
 * conversion, checking each result against its own expected column.
 */
#include "base/Saturate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace torva {
namespace {

struct SaturateCase {
  double in;
  int16_t sample16;
  int32_t int32;
};

TEST(Saturate, TruncatesTowardZeroAndClampsEveryDouble) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  // Rows sit on both sides of each limit: -32768.9 truncates to -32768 and still fits, while
  // -32769.0 clamps in 16 bits but passes unchanged in 32; NaN must give 0.
  const SaturateCase cases[] = {
      {0.0, 0, 0},
      {1.9, 1, 1},
      {-2.7, -2, -2},
      {32767.9, 32767, 32767},
      {32768.0, 32767, 32768},
      {-32768.9, -32768, -32768},
      {-32769.0, -32768, -32769},
      {32908.0, 32767, 32908},
      {2147483647.5, 32767, 2147483647},
      {-2147483648.9, -32768, -2147483647 - 1},
      {1e300, 32767, std::numeric_limits<int32_t>::max()},
      {-1e300, -32768, std::numeric_limits<int32_t>::min()},
      {inf, 32767, std::numeric_limits<int32_t>::max()},
      {-inf, -32768, std::numeric_limits<int32_t>::min()},
      {std::nan(""), 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(toSample16(c.in), c.sample16) << c.in;
    EXPECT_EQ(truncateSaturate<int32_t>(c.in), c.int32) << c.in;
  }
}

}  // namespace
}  // namespace torva
