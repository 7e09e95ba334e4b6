// The graph window's pixels: the colour ramp, GDI lines, each display's
// geometry, the two waterfalls' state from paint to paint, the erase rule,
// golden frames drawn by an independent script (tests/golden/make_golden),
// and that neither the timer's averaging nor a paint allocates.

#include "display/GraphRenderer.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "display/DisplayAveraging.h"
#include "engine/TerminalState.h"
#include "tools/PngFile.h"
#include "AllocationCount.h"

namespace torva {
namespace {

using Pixel = std::pair<int, int>;
// The expected values below take the window as 400 columns by 260 rows with row 0 at the top, so
// the baseline is row 259 and a higher value has a smaller y. Changing either size invalidates the
// literals in the tables.
constexpr int W = FrameBuffer::kWidth;
constexpr int H = FrameBuffer::kHeight;

// Matches the exact colour in the finished picture. A pixel that something else has painted over
// since is missing from the set, so the result also depends on the drawing order.
std::set<Pixel> pixelsOf(const FrameBuffer& f, Rgb colour) {
  std::set<Pixel> s;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (f.pixel(x, y) == colour) s.insert({x, y});
    }
  }
  return s;
}

// Complements pixelsOf: comparing this set with the expected one also catches stray pixels in a
// colour the test did not ask about.
std::set<Pixel> nonBlack(const FrameBuffer& f) {
  std::set<Pixel> s;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      if (!(f.pixel(x, y) == kBlackPen)) s.insert({x, y});
    }
  }
  return s;
}

// --- Colour ramp -----------------------------------------------------------

TEST(WaterfallColour, RampFollowsTwiceTheValue) {
  // Twice the value, truncated, fills blue, then green, then red, 255 steps each. For d = 200 the
  // 400 steps give blue 255 and green 145; for d = 300 the 600 steps leave 90 for red. From 382.5
  // (765 steps) on the colour stays white, and negative values and NaN give black.
  struct Case {
    double d;
    Rgb expected;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (const Case& c : {
           Case{-1e9, {0, 0, 0}},      Case{-3.0, {0, 0, 0}},      Case{0.0, {0, 0, 0}},
           Case{0.49, {0, 0, 0}},      Case{0.5, {0, 0, 1}},       Case{1.99, {0, 0, 3}},
           Case{127.0, {0, 0, 254}},   Case{127.4, {0, 0, 254}},   Case{127.5, {0, 0, 255}},
           Case{200.0, {0, 145, 255}}, Case{254.9, {0, 254, 255}}, Case{255.0, {0, 255, 255}},
           Case{300.0, {90, 255, 255}}, Case{382.0, {254, 255, 255}}, Case{382.5, {255, 255, 255}},
           Case{1e12, {255, 255, 255}}, Case{nan, {0, 0, 0}},
       }) {
    const Rgb got = waterfallColour(c.d);
    EXPECT_EQ(got, c.expected) << "d = " << c.d << ": got " << int(got.red) << "," << int(got.green) << ","
                               << int(got.blue);
  }
}

// --- Lines -----------------------------------------------------------------

// The textbook incremental Bresenham line over an unbounded plane, end point
// excluded: the plain reference the clipped closed form must agree with.
std::set<Pixel> referenceLine(long x0, long y0, long x1, long y1) {
  std::set<Pixel> s;
  const long dx = std::labs(x1 - x0), dy = std::labs(y1 - y0);
  const long sx = x1 >= x0 ? 1 : -1, sy = y1 >= y0 ? 1 : -1;
  long x = x0, y = y0;
  const auto plot = [&] {
    // Clipping happens only here, while the error term keeps running outside the window. A line
    // that starts far away therefore enters the window with the right phase.
    if (x >= 0 && x < W && y >= 0 && y < H) s.insert({int(x), int(y)});
  };
  if (dx >= dy) {
    long d = 2 * dy - dx;
    // Stopping before i reaches dx leaves the end point out. A line to its own start has dx = dy =
    // 0 and plots nothing.
    for (long i = 0; i < dx; ++i, x += sx) {
      plot();
      // The strict comparison makes an exact half keep the minor coordinate. From (0,0) to (4,1),
      // d runs -2, 0, 2: at x = 1 the zero does not step, at x = 2 the 2 does, so row 1 first
      // appears at x = 3.
      if (d > 0) {
        y += sy;
        d -= 2 * dx;
      }
      d += 2 * dy;
    }
  } else {
    long d = 2 * dx - dy;
    for (long i = 0; i < dy; ++i, y += sy) {
      plot();
      if (d > 0) {
        x += sx;
        d -= 2 * dy;
      }
      d += 2 * dx;
    }
  }
  return s;
}

TEST(FrameBufferLine, StartIncludedEndExcluded) {
  struct Case {
    const char* name;
    int x0, y0, x1, y1;
    std::set<Pixel> expected;
  };
  const std::vector<Case> cases = {
      {"horizontal", 2, 5, 6, 5, {{2, 5}, {3, 5}, {4, 5}, {5, 5}}},
      {"horizontal backwards", 6, 5, 2, 5, {{6, 5}, {5, 5}, {4, 5}, {3, 5}}},
      {"vertical up", 7, 4, 7, 0, {{7, 4}, {7, 3}, {7, 2}, {7, 1}}},
      {"single step", 3, 3, 4, 3, {{3, 3}}},
      {"to its own start", 3, 3, 3, 3, {}},
      {"diagonal", 0, 0, 3, 3, {{0, 0}, {1, 1}, {2, 2}}},
      // An exact half keeps the minor coordinate, seen from the start.
      {"half step forward", 0, 0, 4, 1, {{0, 0}, {1, 0}, {2, 0}, {3, 1}}},
      {"half step backward", 4, 1, 0, 0, {{4, 1}, {3, 1}, {2, 1}, {1, 0}}},
      {"steep", 10, 10, 11, 14, {{10, 10}, {10, 11}, {10, 12}, {11, 13}}},
      {"across the whole width", 0, 100, 400, 100, {}},  // filled in below
      {"entering from the left", -3, 0, 2, 0, {{0, 0}, {1, 0}}},
      {"leaving at the bottom", 50, 257, 50, 300, {{50, 257}, {50, 258}, {50, 259}}},
      {"wholly outside", -10, -5, -1, 200, {}},
  };
  for (const Case& c : cases) {
    // A new buffer for each case keeps pixels of the previous line out of the comparison.
    FrameBuffer f;
    f.drawLine(c.x0, c.y0, c.x1, c.y1, kRedPen);
    std::set<Pixel> expected = c.expected;
    // The table leaves this set empty because it would need W entries. The line's excluded end is
    // column 400, already outside, so columns 0 to W - 1 are all expected.
    if (std::string(c.name) == "across the whole width") {
      for (int x = 0; x < W; ++x) expected.insert({x, 100});
    }
    EXPECT_EQ(pixelsOf(f, kRedPen), expected) << c.name;
    // The first check proves that the right pixels are red, this one that no pixel of another
    // colour was touched.
    EXPECT_EQ(nonBlack(f), expected) << c.name;
  }
}

TEST(FrameBufferLine, MatchesIncrementalBresenhamEverywhere) {
  // Seeded: short lines in and around the window, and long ones reaching
  // far outside it, whose clipped start the closed form computes directly.
  std::mt19937 rng(20240611);
  std::uniform_int_distribution<int> near(-40, 440);
  std::uniform_int_distribution<int> far(-5000, 5000);
  for (int trial = 0; trial < 3000; ++trial) {
    // Every third line starts up to 5000 pixels away, but its end stays near the window, so many
    // of these lines still cross it. Taking 100 from the near rows gives -140 to 340, which
    // centres them on the 260 rows.
    const bool longLine = trial % 3 == 0;
    const int x0 = longLine ? far(rng) : near(rng), y0 = longLine ? far(rng) : near(rng) - 100;
    const int x1 = near(rng), y1 = near(rng) - 100;
    FrameBuffer f;
    f.drawLine(x0, y0, x1, y1, kGreenPen);
    ASSERT_EQ(nonBlack(f), referenceLine(x0, y0, x1, y1))
        << "(" << x0 << "," << y0 << ") to (" << x1 << "," << y1 << ")";
  }
}

// From kMin to kMax is 2^32 - 1 steps, more than a 32-bit integer holds, so the differences must
// be formed in a wider type. The expected pixels are written out because referenceLine would walk
// every one of those steps.
TEST(FrameBufferLine, ExtremeCoordinatesAreClippedWithoutOverflow) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  FrameBuffer f;
  f.drawLine(kMin, 10, kMax, 10, kBluePen);  // the whole of row 10
  f.drawLine(20, kMax, 20, kMin, kBluePen);  // the whole of column 20
  std::set<Pixel> expected;
  for (int x = 0; x < W; ++x) expected.insert({x, 10});
  for (int y = 0; y < H; ++y) expected.insert({20, y});
  EXPECT_EQ(nonBlack(f), expected);
}

// --- The displays ------------------------------------------------------------

class GraphTest : public ::testing::Test {
 protected:
  // Paints with the fixture's own inputs into its one renderer. Paints within a test build on each
  // other, which the waterfall tests need, while each test starts with a new fixture and so a new
  // renderer.
  void paint(int32_t mode) {
    state.displayMode = mode;
    graph.paintGraph(state, spectrum, trace);
  }
  const FrameBuffer& frame() const { return graph.frame(); }

  TerminalState state;
  GraphRenderer graph;
  std::array<double, kSpectrumBinCount> spectrum{};
  std::array<double, kCarrierCount> trace{};
};

// The table follows column = centre / 6.25 - 48, with the edges 86 columns to either side: 1000 Hz
// gives 160 - 48 = 112, with edges at 26 and 198. 1503.1 Hz comes to 192.496 and stays at column
// 192.
TEST_F(GraphTest, MarkerAndBandEdgesFollowTheCentreFrequency) {
  struct Case {
    double centreHz;
    int marker, low, high;
  };
  for (const Case& c : {Case{1500.0, 192, 106, 278}, Case{1000.0, 112, 26, 198}, Case{2175.0, 300, 214, 386},
                        Case{1503.1, 192, 106, 278}}) {
    state.centreFrequency = c.centreHz;
    paint(kDisplaySpectrum);
    EXPECT_EQ(graph.markerX(), c.marker) << c.centreHz;
    // The lines run from the baseline (row 259) up to, not including, row 0.
    for (int y = 1; y < H; ++y) {
      ASSERT_EQ(frame().pixel(c.marker, y), kRedPen) << c.centreHz << " row " << y;
      ASSERT_EQ(frame().pixel(c.low, y), kBluePen) << c.centreHz << " row " << y;
      ASSERT_EQ(frame().pixel(c.high, y), kBluePen) << c.centreHz << " row " << y;
    }
    EXPECT_EQ(frame().pixel(c.marker, 0), kBlackPen);
    EXPECT_EQ(frame().pixel(c.low, 0), kBlackPen);
    EXPECT_EQ(frame().pixel(c.high, 0), kBlackPen);
  }
}

TEST_F(GraphTest, SpectrumTraceStandsOnTheBaseline) {
  spectrum[50] = 100.0;  // 0.3 x 100 = 30 rows above the baseline
  paint(kDisplaySpectrum);
  const std::set<Pixel> green = pixelsOf(frame(), kGreenPen);
  // The first point, entry 0, is on the baseline; the last point (399) is a
  // line's end and stays undrawn.
  EXPECT_TRUE(green.count({0, 259}));
  EXPECT_TRUE(green.count({398, 259}));
  EXPECT_FALSE(green.count({399, 259}));
  EXPECT_TRUE(green.count({50, 229}));   // the peak
  EXPECT_FALSE(green.count({50, 228}));  // no higher
  // Rows count downwards, so a green pixel above row 229 would mean the trace overshoots its peak.
  for (const auto& [x, y] : green) EXPECT_GE(y, 229) << x;
}

TEST_F(GraphTest, AcquisitionTraceRunsFrom99To300OnTheBaseline) {
  struct Case {
    const char* name;
    double at299;
    std::set<int> columnsAt300;  // rows drawn in column 300
  };
  // At the half way row, 229, the tie keeps column 299, so column 300 begins at row 230.
  std::set<int> steepEnd;
  // (299, 199) to (300, 259): 60 steps, the column changes at the half way
  // point; the baseline pixel itself is the line's end.
  for (int y = 230; y <= 258; ++y) steepEnd.insert(y);
  for (const Case& c : {Case{"score 0 at bin 299", 0.0, {}}, Case{"score 200 at bin 299", 200.0, steepEnd}}) {
    spectrum.fill(0.0);
    // Scores outside 100..299 must not be drawn.
    for (int x = 0; x < 100; ++x) spectrum[x] = 500.0;
    // A score of 500 would lie at row 109, so reading one of these entries would pull green pixels
    // outside columns 99 to 300 or above the flat trace.
    for (int x = 300; x < 400; ++x) spectrum[x] = 500.0;
    spectrum[299] = c.at299;
    state.centreFrequency = 1000.0;  // marker at column 112
    paint(kDisplayAcquisition);
    const std::set<Pixel> green = pixelsOf(frame(), kGreenPen);
    EXPECT_TRUE(green.count({99, 259})) << c.name;
    // Column 112 is exempt because the red marker is drawn over the trace there, as the full red
    // column expected below confirms. Column 299 is left out because its height differs between
    // the cases.
    for (int x = 100; x < 299; ++x) EXPECT_TRUE(green.count({x, 259}) || x == 112) << c.name << " " << x;
    std::set<int> at300;
    for (const auto& [x, y] : green) {
      EXPECT_GE(x, 99) << c.name;
      EXPECT_LE(x, 300) << c.name;
      if (x == 300) at300.insert(y);
    }
    EXPECT_EQ(at300, c.columnsAt300) << c.name;
    // Apart from the trace only the red marker, without band edges.
    std::set<Pixel> expectedRed;
    for (int y = 1; y < H; ++y) expectedRed.insert({112, y});
    EXPECT_EQ(pixelsOf(frame(), kRedPen), expectedRed) << c.name;
    EXPECT_TRUE(pixelsOf(frame(), kBluePen).empty()) << c.name;
  }
}

TEST_F(GraphTest, ScopeShowsTheFirst400SamplesAroundTheMiddle) {
  struct Case {
    double sample;
    int row;  // -1: outside the window
  };
  for (const Case& c : {Case{0.0, 130}, Case{1000.0, 134}, Case{-1000.0, 126}, Case{-249.9, 130},
                        Case{32249.0, 258}, Case{32500.0, -1}, Case{32767.0, -1}, Case{-32768.0, -1}}) {
    // The samples after the first 400 would land on row 130 + 39 = 169, so reading too far shows
    // up as extra pixels.
    for (std::size_t i = 0; i < kAnalysisWindowLength; ++i) state.analysisWindow.store(i, i < 400 ? c.sample : 9999.0);
    paint(kDisplayScope);
    std::set<Pixel> expected;
    if (c.row >= 0) {
      // The 400 samples are joined by lines without their end points, so column 399 is never
      // drawn.
      for (int x = 0; x < 399; ++x) expected.insert({x, c.row});
    }
    EXPECT_EQ(pixelsOf(frame(), kGreenPen), expected) << c.sample;
    EXPECT_EQ(nonBlack(frame()), expected) << c.sample;
  }
}

// The tick stands at 200 + trunc(marker), the marker being truncated before the sum: -37.5 gives
// 200 - 37 = 163, where truncating 162.5 would give 162. For the same reason -200.9 still shows at
// column 0.
TEST_F(GraphTest, ConstellationPointsAndTimingTick) {
  struct Case {
    double marker;
    int tickColumn;  // -1: outside the window
  };
  for (const Case& c : {Case{0.0, 200}, Case{-200.0, 0}, Case{-200.9, 0}, Case{-37.5, 163}, Case{199.7, 399},
                        Case{200.0, -1}}) {
    for (std::size_t k = 0; k < kConstellationLength; ++k) {
      state.constellationTraceRe.store(k, 0.0);
      state.constellationTraceIm.store(k, 0.0);
    }
    // Imaginary part across, real part down; trunc(x / 80).
    state.constellationTraceRe.store(0, 800.0);
    state.constellationTraceIm.store(0, -1600.0);
    state.constellationTraceRe.store(1, -159.0);
    state.constellationTraceIm.store(1, 3999.0);
    state.timingMarker = c.marker;
    paint(kDisplayConstellation);
    // The 30 other points all lie on the centre, drawn after the grey.
    EXPECT_EQ(pixelsOf(frame(), kConstellationPoint), (std::set<Pixel>{{180, 140}, {249, 129}, {200, 130}}))
        << c.marker;
    std::set<Pixel> tick;
    if (c.tickColumn >= 0) {
      for (int y = 0; y < 30; ++y) tick.insert({c.tickColumn, y});
    }
    EXPECT_EQ(pixelsOf(frame(), kRedPen), tick) << c.marker;
  }
  // With every point elsewhere the centre shows grey.
  for (std::size_t k = 0; k < kConstellationLength; ++k) state.constellationTraceRe.store(k, 8000.0);
  paint(kDisplayConstellation);
  EXPECT_EQ(frame().pixel(200, 130), kConstellationCentre);
  EXPECT_EQ(frame().pixel(200, 230), kConstellationPoint);
}

// Bar n stands in column 25 x (n + 1), one row per unit, from row 130 to 130 - trunc(value) with
// the end row excluded. A value of 3 covers rows 130 to 128, and -10.5 covers 130 to 139.
TEST_F(GraphTest, PhaseErrorBarsRiseFromTheMiddleLine) {
  trace.fill(0.0);
  trace[0] = 200.0;   // half a quarter turn: 200 pixels, clipped at the top
  trace[1] = -10.5;   // below the line
  trace[14] = 3.0;
  paint(kDisplayPhaseError);
  std::set<Pixel> green;
  for (int y = 130; y >= 0; --y) green.insert({25, y});
  for (int y = 130; y < 140; ++y) green.insert({50, y});
  for (int y = 130; y > 127; --y) green.insert({375, y});
  EXPECT_EQ(pixelsOf(frame(), kGreenPen), green);
  // The blue line spans the width; a zero bar draws nothing, so it stays blue.
  for (int x = 0; x < W; ++x) {
    if (x != 25 && x != 50 && x != 375) {
      EXPECT_EQ(frame().pixel(x, 130), kBluePen) << x;
    }
  }
  // Each of the three bars starts on row 130 and turns one blue pixel green, so W - 3 blue ones
  // remain beside the green set.
  EXPECT_EQ(nonBlack(frame()).size(), green.size() + W - 3);
}

// The row counts upwards through the window and wraps from -1 to 260. Both values lie outside, so
// the second and third paints show no new line, and the third only brings the cursor back at row
// 259.
TEST_F(GraphTest, PlainWaterfallRowSequence) {
  state.centreFrequency = 1500.0;
  struct Step {
    int drawnRow;   // where this paint's line goes; -1 or 260 are outside
    int rowAfter;   // waterfallRow after the paint: the cursor line
  };
  const std::vector<Step> steps = {{0, -1}, {-1, 260}, {260, 259}, {259, 258}, {258, 257}};
  for (std::size_t p = 0; p < steps.size(); ++p) {
    // The level differs from paint to paint, so a line drawn from old values or at the wrong row
    // cannot pass.
    for (int x = 0; x < 400; ++x) spectrum[x] = 10.0 * p + x * 0.5;
    ASSERT_EQ(graph.waterfallRow(), steps[p].drawnRow) << p;
    // This must be a copy: frame() returns a reference to the buffer that the next paint changes.
    const FrameBuffer before = frame();
    paint(kDisplayWaterfall);
    EXPECT_EQ(graph.waterfallRow(), steps[p].rowAfter) << p;
    // Everything but the new line and the cursor line is as it was.
    for (int y = 0; y < H; ++y) {
      for (int x = 0; x < W; ++x) {
        Rgb expected = before.pixel(x, y);
        // The order of these two assignments does not matter, since the cursor is always on a
        // different row from the new line. The next paint then draws its line over that cursor.
        if (y == steps[p].drawnRow) expected = waterfallColour(spectrum[x]);
        // The cursor line is red inside the band and blue outside it. The band is half open, 106
        // to 277, because the right edge is a line's excluded end.
        if (y == steps[p].rowAfter) expected = (x >= 106 && x < 278) ? kRedPen : kBluePen;
        ASSERT_EQ(frame().pixel(x, y), expected) << "paint " << p << " at " << x << "," << y;
      }
    }
  }
}

TEST_F(GraphTest, FirstScrollingPaintIsBlackWithOneLineAtRow3) {
  state.centreFrequency = 1500.0;
  for (int x = 0; x < 400; ++x) spectrum[x] = x;  // every ramp colour
  ASSERT_FALSE(graph.scrollPictureUsed());
  paint(kDisplayScrollingWaterfall);
  EXPECT_TRUE(graph.scrollPictureUsed());
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      Rgb expected = kBlackPen;
      if ((y == 1 || y == 2) && x >= 106 && x < 278) expected = kRedPen;
      if (y == 3) expected = waterfallColour(x);
      ASSERT_EQ(frame().pixel(x, y), expected) << x << "," << y;
    }
  }
  // Stored blue, green, red, the top line last.
  const auto& picture = graph.scrollPicture();
  // A line takes 3 x 400 = 1200 bytes and 310800 = 259 x 1200, so the top line is the last of 260
  // and the stored picture runs from bottom to top.
  for (int x = 0; x < 400; ++x) {
    const Rgb c = waterfallColour(x);
    ASSERT_EQ(picture[310800 + 3 * x], c.blue);
    ASSERT_EQ(picture[310800 + 3 * x + 1], c.green);
    ASSERT_EQ(picture[310800 + 3 * x + 2], c.red);
  }
  for (int i = 0; i < 310800; ++i) ASSERT_EQ(picture[i], 0) << i;
}

TEST_F(GraphTest, ScrollingPictureContinuesAfterAnotherDisplay) {
  state.centreFrequency = 2000.0;  // marker 272
  // The levels 20, 80, 140, 200 and 260 give five different ramp colours, so each row tells which
  // paint it came from.
  const auto level = [](int p) { return 20.0 + 60.0 * p; };
  const auto paintScroll = [&](int p) {
    spectrum.fill(level(p));
    paint(kDisplayScrollingWaterfall);
  };
  for (int p = 0; p < 3; ++p) paintScroll(p);
  // If the spectrum paint added a line to the scrolling picture, this level would appear between
  // paints 2 and 3, and if it cleared the picture, paints 0 to 2 would be gone.
  spectrum.fill(300.0);
  paint(kDisplaySpectrum);  // erases and draws the spectrum
  paintScroll(3);
  paintScroll(4);
  // Newest at row 3, then back in time; below that the black of first use.
  for (int y = 3; y < H; ++y) {
    const int age = y - 3;
    const Rgb expected = age <= 4 ? waterfallColour(level(4 - age)) : kBlackPen;
    for (int x = 0; x < W; ++x) ASSERT_EQ(frame().pixel(x, y), expected) << x << "," << y;
  }
  for (int x = 0; x < W; ++x) {
    ASSERT_EQ(frame().pixel(x, 0), kBlackPen);
    ASSERT_EQ(frame().pixel(x, 1), (x >= 186 && x < 358) ? kRedPen : kBlackPen) << x;
  }
}

TEST_F(GraphTest, ScrollingPictureDropsItsLowestLines) {
  // 262 paints: the first two lines have left the stored picture and the
  // next three lie below the window.
  for (int p = 0; p < 262; ++p) {
    // Neighbouring paints alternate between blue and cyan, so a picture that is one line off fails
    // on every row.
    spectrum.fill(p % 2 ? 127.5 : 255.0);
    paint(kDisplayScrollingWaterfall);
  }
  for (int y = 3; y < H; ++y) {
    // Row 3 shows paint 261 and the bottom row, 259, shows paint 5.
    const int p = 261 - (y - 3);
    ASSERT_EQ(frame().pixel(7, y), waterfallColour(p % 2 ? 127.5 : 255.0)) << y;
  }
}

TEST_F(GraphTest, OnlyTheWaterfallsPaintOverThePreviousPicture) {
  struct Case {
    int32_t mode;
    bool keepsOldPixels;
  };
  for (const Case& c : {Case{kDisplayScope, false}, Case{kDisplaySpectrum, false}, Case{kDisplayAcquisition, false},
                        Case{kDisplayConstellation, false}, Case{kDisplayPhaseError, false}, Case{6, false},
                        Case{8, false}, Case{0, false}, Case{-3, false}, Case{kDisplayWaterfall, true},
                        Case{11, true}, Case{12, true}}) {
    // A new renderer for each case means that the only old picture is the spectrum painted just
    // below.
    GraphRenderer fresh;
    std::array<double, kSpectrumBinCount> old{};
    old.fill(400.0);  // a green line at row 139 across the window
    state.displayMode = kDisplaySpectrum;
    state.centreFrequency = 1500.0;
    fresh.paintGraph(state, old, trace);
    ASSERT_EQ(fresh.frame().pixel(10, 139), kGreenPen);
    state.displayMode = c.mode;
    spectrum.fill(0.0);
    // With zero inputs the new picture has nothing green at (10, 139): a zero spectrum lies on row
    // 259 and a zero scope on row 130. Green there can only be left from the old picture.
    for (std::size_t k = 0; k < kConstellationLength; ++k) state.constellationTraceRe.store(k, 0.0);
    for (std::size_t i = 0; i < kAnalysisWindowLength; ++i) state.analysisWindow.store(i, 0.0);
    fresh.paintGraph(state, spectrum, trace);
    EXPECT_EQ(fresh.frame().pixel(10, 139) == kGreenPen, c.keepsOldPixels) << "mode " << c.mode;
    // These modes are erased and then draw nothing, so the whole window must be black and not only
    // the probed pixel.
    if (c.mode == 6 || c.mode == 8 || c.mode == 0 || c.mode == -3) {
      EXPECT_TRUE(nonBlack(fresh.frame()).empty()) << "mode " << c.mode << " has no branch";
    }
  }
}

// 9000 Hz puts the marker at column 1392 and its lower edge at 1306, and -5000 Hz puts the upper
// edge at -762, so the whole band is outside. 1e300 fits no integer type, so it also tries the
// conversion to a column.
TEST_F(GraphTest, CentreFrequenciesFarOutsideTheWindowDrawNoBand) {
  for (double hz : {1e300, -1e300, -5000.0, 9000.0}) {
    state.centreFrequency = hz;
    paint(kDisplaySpectrum);
    EXPECT_TRUE(pixelsOf(frame(), kRedPen).empty()) << hz;
    EXPECT_TRUE(pixelsOf(frame(), kBluePen).empty()) << hz;
    paint(kDisplayScrollingWaterfall);
    EXPECT_TRUE(pixelsOf(frame(), kRedPen).empty()) << hz;
  }
}

// --- Golden frames ---------------------------------------------------------

// The scenes of tests/golden/make_golden, in the same words.
double triangle(int i) {
  // Rises from 0 to 80 and falls back with a period of 160: 79 gives 79, 80 gives 80 and 159 gives
  // 1.
  const int p = i % 160;
  return p < 80 ? p : 160 - p;
}

struct Paint {
  int32_t mode;
  std::array<double, kSpectrumBinCount> spectrum{};
};

// A hump of height 700 at column 192 that reaches zero 78 columns away, a repeating ripple of 0 to
// 33, and a block of 1000 at columns 300 to 305. At 0.3 rows per unit the block would be at least
// 300 rows high, so the top edge has to clip it.
std::array<double, kSpectrumBinCount> goldenSpectrum() {
  std::array<double, kSpectrumBinCount> s{};
  for (int x = 0; x < 400; ++x) {
    s[x] = double(std::max(0, 700 - 9 * std::abs(x - 192))) + ((x * 37) % 23) * 1.5 +
           ((x >= 300 && x < 306) ? 1000.0 : 0.0);
  }
  return s;
}

std::array<double, kSpectrumBinCount> goldenAcquisition() {
  std::array<double, kSpectrumBinCount> s{};
  // 53 and 400 share no factor, so each of the 400 scores from 0 to 199.5 occurs once, in a jagged
  // order that makes steep lines.
  for (int x = 0; x < 400; ++x) s[x] = ((x * 53) % 400) * 0.5;
  return s;
}

std::array<double, kSpectrumBinCount> waterfallLine(int p) {
  std::array<double, kSpectrumBinCount> s{};
  // Each line runs from -9.75 to 389.25, past both ends of the colour ramp, and moves 40 columns
  // to the left per paint so that the lines can be told apart.
  for (int x = 0; x < 400; ++x) s[x] = ((x + 40 * p) % 400) - 9.75;
  return s;
}

// The name serves both as the PNG's file name and as the test's name, so it may hold only letters,
// digits and underscores. The paints run in order on one renderer.
struct Scene {
  const char* name;
  double centreHz;
  std::vector<Paint> paints;
};

// GoldenFrames picks a scene by its index here, so adding or removing one also means changing the
// range in INSTANTIATE_TEST_SUITE_P.
std::vector<Scene> goldenScenes() {
  std::vector<Scene> scenes;
  scenes.push_back({"scope", 1500.0, {{kDisplayScope, {}}}});
  scenes.push_back({"spectrum", 1500.0, {{kDisplaySpectrum, goldenSpectrum()}}});
  scenes.push_back({"acquisition", 1000.0, {{kDisplayAcquisition, goldenAcquisition()}}});
  scenes.push_back({"constellation", 1500.0, {{kDisplayConstellation, {}}}});
  scenes.push_back({"phase_error", 1500.0, {{kDisplayPhaseError, {}}}});
  // Starting with a spectrum shows that the waterfall draws over the old picture instead of
  // erasing it.
  Scene waterfall{"waterfall_over_spectrum", 1500.0, {{kDisplaySpectrum, goldenSpectrum()}}};
  for (int p = 0; p < 5; ++p) waterfall.paints.push_back({kDisplayWaterfall, waterfallLine(p)});
  scenes.push_back(waterfall);
  Scene scrolling{"scrolling_with_switch", 1000.0, {}};
  for (int p = 0; p < 4; ++p) scrolling.paints.push_back({kDisplayScrollingWaterfall, waterfallLine(p)});
  scrolling.paints.push_back({kDisplaySpectrum, goldenSpectrum()});
  for (int p : {4, 5}) scrolling.paints.push_back({kDisplayScrollingWaterfall, waterfallLine(p)});
  scenes.push_back(scrolling);
  return scenes;
}

void setGoldenInputs(TerminalState& state, std::array<double, kCarrierCount>& trace) {
  // The peaks are 40 x 850.25 = 34010 on either side, 136 rows from the middle, so the scope trace
  // leaves the window at the top and the bottom.
  for (int i = 0; i < 960; ++i) state.analysisWindow.store(i, (triangle(i) - 40) * 850.25);
  for (int k = 0; k < 32; ++k) {
    // Point 31 falls on row 130 + 250 = 380 and must be dropped, while the others lie within 102
    // rows of the middle.
    state.constellationTraceRe.store(k, k == 31 ? 20000.0 : ((k * 13) % 32 - 16) * 512.5);
    state.constellationTraceIm.store(k, ((k * 7) % 32 - 16) * 431.25);
  }
  state.timingMarker = -137.5;
  // The values run from -288.75 to 288.75, so the outer bars are clipped at both edges, and n = 7
  // gives a zero bar, which draws nothing.
  for (int n = 0; n < 15; ++n) trace[n] = (n - 7) * 41.25;
}

class GoldenFrames : public ::testing::TestWithParam<std::size_t> {};

TEST_P(GoldenFrames, MatchTheIndependentDrawingPixelForPixel) {
  const Scene scene = goldenScenes()[GetParam()];
  TerminalState state;
  std::array<double, kCarrierCount> trace{};
  setGoldenInputs(state, trace);
  state.centreFrequency = scene.centreHz;
  GraphRenderer graph;
  // Only the picture after the last paint is compared. The earlier ones count through what they
  // leave in the frame, the waterfall row and the scrolling picture.
  for (const Paint& p : scene.paints) {
    state.displayMode = p.mode;
    graph.paintGraph(state, p.spectrum, trace);
  }
  const std::string path = std::string(TORVA_GOLDEN_DIR) + "/" + scene.name + ".png";
  std::vector<uint8_t> golden;
  int width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(readPng(path, golden, width, height, error)) << error;
  // The size must be checked before the loop, whose offsets 3 * (y * W + x) are right only for a
  // picture of exactly W by H.
  ASSERT_EQ(width, W);
  ASSERT_EQ(height, H);
  int mismatches = 0;
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) {
      const uint8_t* g = golden.data() + 3 * (y * W + x);
      const Rgb want{g[0], g[1], g[2]};
      const Rgb got = graph.frame().pixel(x, y);
      // The increment runs only for a differing pixel and counts all of them, while the limit of
      // 10 restricts just the messages.
      if (!(got == want) && ++mismatches <= 10) {
        ADD_FAILURE() << scene.name << " at " << x << "," << y << ": got " << int(got.red) << ","
                      << int(got.green) << "," << int(got.blue) << ", golden " << int(want.red) << ","
                      << int(want.green) << "," << int(want.blue);
      }
    }
  }
  EXPECT_EQ(mismatches, 0) << scene.name;
}

// Range excludes its end, so the indices are 0 to 6, one for each of the seven scenes.
INSTANTIATE_TEST_SUITE_P(Scenes, GoldenFrames, ::testing::Range<std::size_t>(0, 7),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                           return std::string(goldenScenes()[info.param].name);
                         });

// --- No allocation on the timer's path ---------------------------------------

TEST(TimerPath, AveragingAndPaintingDoNotAllocate) {
  TerminalState state;
  DisplayAveraging displays(state);
  GraphRenderer graph;
  for (std::size_t j = 1; j < kSpectrumBinCount; ++j) state.spectrumBins.store(j, 10.0 + j % 7);
  long allocations = 0;
  // Mode 10 comes twice in a row to cover both its first paint and a repeated one, and the last 9
  // covers returning to a mode used before.
  for (int32_t mode : {1, 2, 3, 4, 5, 9, 10, 10, 9}) {
    state.displayMode = mode;
    state.spectrumCount = 1;
    displays.requestAcquisition();
    // Counting covers only the three calls below. The setup before it and the test macros after
    // the loop may allocate without affecting the sum.
    startCountingAllocations();
    displays.updateDisplays();
    displays.tuneToBin(200);
    graph.paintGraph(state, displays);
    allocations += stopCountingAllocations();
  }
  EXPECT_EQ(allocations, 0);
  // The counter itself works: a vector does allocate.
  startCountingAllocations();
  std::vector<int> probe(3);
  EXPECT_GT(stopCountingAllocations(), 0);
  EXPECT_EQ(probe.size(), 3u);
}

}  // namespace
}  // namespace torva
