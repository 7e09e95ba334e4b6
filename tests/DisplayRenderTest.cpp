// Whole recordings through the receive path and the emulated 150 ms GUI
// timer into pictures: a real modem signal under the band marker, the tick
// timing, the whole-file waterfall's layout and orientation, and the errors.

#include "tools/DisplayRender.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "display/GraphRenderer.h"
#include "tools/ChannelSimulator.h"
#include "tools/ModemSession.h"

namespace torva {
namespace {

constexpr int kRate = 48000;

std::vector<double> modemSignal(int frames, double centreHz, double snrDb) {
  std::mt19937 rng(77);
  std::vector<CodecFrame> bits(frames);
  for (auto& f : bits) {
    for (auto& b : f) b = static_cast<uint8_t>(rng() & 1);
  }
  TransmitSettings tx;
  tx.frequencyHz = centreHz;
  const std::vector<int16_t> pcm = transmitFrames(bits, tx);
  std::vector<double> clean(pcm.begin(), pcm.end());
  double power = 0.0;
  for (double v : clean) power += v * v;
  ChannelSettings channel;
  channel.snrDb = snrDb;
  channel.seed = 5;
  ChannelSimulator sim(channel, power / clean.size());
  std::vector<double> out(clean.size());
  sim.process(clean.data(), out.data(), clean.size());
  return out;
}

std::vector<double> tone(double hz, double seconds, double amplitude) {
  std::vector<double> s(static_cast<std::size_t>(seconds * kRate));
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = amplitude * std::sin(2 * std::numbers::pi * hz * i / kRate);
  return s;
}

// Sum of red + green + blue over columns [from, to) of rows [top, bottom).
double brightness(const std::vector<uint8_t>& rgb, int width, int top, int bottom, int from, int to) {
  double sum = 0.0;
  for (int y = top; y < bottom; ++y) {
    for (int x = from; x < to; ++x) {
      const uint8_t* p = rgb.data() + 3 * (y * width + x);
      sum += p[0] + p[1] + p[2];
    }
  }
  return sum / ((bottom - top) * (to - from));
}

Rgb at(const std::vector<uint8_t>& rgb, int width, int x, int y) {
  const uint8_t* p = rgb.data() + 3 * (y * width + x);
  return Rgb{p[0], p[1], p[2]};
}

// The band marker follows the tracked centre, which on these signals ends
// within a few hundredths of a Hz of the tuning, on a column's edge: the
// columns below are the original receiver's, whose tracker ends just above.
ReceiveSettings standardAt(double centreHz) {
  ReceiveSettings settings;
  settings.frequencyHz = centreHz;
  settings.receiver = ReceiverKind::Standard;
  return settings;
}

TEST(DisplayRender, ModemSignalLiesUnderTheBandMarker) {
  // 8 s at 10 dB: 53 ticks; the band of a 1500 Hz signal is 106..278.
  const std::vector<double> rx = modemSignal(200, 1500.0, 10.0);
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(renderDisplay(rx, kDisplayScrollingWaterfall, standardAt(1500.0), rgb, width, height, error)) << error;
  ASSERT_EQ(width, 400);
  ASSERT_EQ(height, 260);
  const int ticks = static_cast<int>(rx.size() / kDisplayTickSamples);
  for (int x = 0; x < 400; ++x) {
    EXPECT_EQ(at(rgb, width, x, 1), (x >= 106 && x < 278) ? kRedPen : kBlackPen) << x;
  }
  // The 15 carriers span 1500 +- 562.5 Hz, bins 102..282; skip the first
  // ticks, before the first spectrum.
  const int top = 3, bottom = 3 + ticks - 2;
  const double inside = brightness(rgb, width, top, bottom, 110, 274);
  const double outsideLow = brightness(rgb, width, top, bottom, 0, 90);
  const double outsideHigh = brightness(rgb, width, top, bottom, 300, 400);
  // 10 dB in 3000 Hz with the signal in 1125 Hz of it puts about 14 dB more
  // power per Hz inside the band than outside, five times the magnitude
  // that the ramp shows; the ramp saturates at white, so half of that is
  // the floor asked for here (measured: about 4).
  EXPECT_GT(inside, 2.5 * outsideLow);
  EXPECT_GT(inside, 2.5 * outsideHigh);
  EXPECT_GT(inside, 50.0);
  // Below the painted lines the picture is still the black of first use.
  EXPECT_EQ(brightness(rgb, width, 3 + ticks, 260, 0, 400), 0.0);
}

TEST(DisplayRender, SpectrumDisplayPeaksInsideTheBand) {
  const std::vector<double> rx = modemSignal(100, 1200.0, 10.0);
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  std::string error;
  ASSERT_TRUE(renderDisplay(rx, kDisplaySpectrum, standardAt(1200.0), rgb, width, height, error)) << error;
  // markerX for 1200 Hz is 144, band 58..230; the green trace's highest
  // point must fall within the band.
  int highestRow = 260, highestColumn = -1;
  for (int x = 0; x < 400; ++x) {
    for (int y = 0; y < 260; ++y) {
      if (at(rgb, width, x, y) == kGreenPen && y < highestRow) {
        highestRow = y;
        highestColumn = x;
      }
    }
  }
  EXPECT_GE(highestColumn, 58);
  EXPECT_LE(highestColumn, 230);
  EXPECT_LT(highestRow, 240);
  EXPECT_EQ(at(rgb, width, 144, 100), kRedPen);
  EXPECT_EQ(at(rgb, width, 58, 100), kBluePen);
  EXPECT_EQ(at(rgb, width, 230, 100), kBluePen);
}

TEST(DisplayRender, ADetectedBurstMovesTheBandMarker) {
  // The sender's burst at 1200 Hz ahead of its frames; the receiver starts
  // at 1500 Hz and follows the burst only when it looks for one.
  std::mt19937 rng(4);
  std::vector<CodecFrame> bits(50);
  for (auto& f : bits) {
    for (auto& b : f) b = static_cast<uint8_t>(rng() & 1);
  }
  TransmitSettings tx;
  tx.frequencyHz = 1200.0;
  tx.idBurst = true;
  const std::vector<int16_t> pcm = transmitFrames(bits, tx);
  const std::vector<double> rx(pcm.begin(), pcm.end());
  struct Case {
    bool detectId;
    int lowestMarker, highestMarker;  // [column]
  };
  // 1200 Hz is column 144; the detected frequency comes from a 10.77 Hz
  // tone grid, so a column either side is allowed. Without detection the
  // frequency tracker wanders a little on a signal 300 Hz away (measured:
  // column 191) but stays far from it.
  for (const Case& c : {Case{false, 186, 198}, Case{true, 143, 145}}) {
    ReceiveSettings settings;
    settings.detectId = c.detectId;
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(renderDisplay(rx, kDisplaySpectrum, settings, rgb, width, height, error)) << error;
    int marker = -1;
    for (int x = 0; x < 400; ++x) {
      if (at(rgb, width, x, 5) == kRedPen) marker = x;
    }
    EXPECT_GE(marker, c.lowestMarker) << c.detectId;
    EXPECT_LE(marker, c.highestMarker) << c.detectId;
  }
}

TEST(DisplayRender, OneLinePerTickOfInput) {
  struct Case {
    std::size_t samples;
    int lines;
  };
  for (const Case& c : {Case{7200, 1}, Case{14399, 1}, Case{14400, 2}, Case{48000, 6}, Case{72000, 10}}) {
    const std::vector<double> silence(c.samples, 0.0);
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(renderWaterfallHistory(silence, ReceiveSettings{}, rgb, width, height, error)) << error;
    EXPECT_EQ(width, 400) << c.samples;
    EXPECT_EQ(height, 3 + c.lines) << c.samples;
    EXPECT_EQ(rgb.size(), static_cast<std::size_t>(3 * width * height));
  }
}

TEST(DisplayRender, WholeFileWaterfallIsTheTopOfTheLastFrame) {
  // A tone at 1000 Hz (bin 112) for 3 s, then at 2000 Hz (bin 272) for 3 s.
  std::vector<double> rx = tone(1000.0, 3.0, 8000.0);
  const std::vector<double> second = tone(2000.0, 3.0, 8000.0);
  rx.insert(rx.end(), second.begin(), second.end());
  ReceiveSettings settings;
  settings.frequencyHz = 1500.0;
  std::vector<uint8_t> history, frame;
  int hw = 0, hh = 0, fw = 0, fh = 0;
  std::string error;
  ASSERT_TRUE(renderWaterfallHistory(rx, settings, history, hw, hh, error)) << error;
  ASSERT_TRUE(renderDisplay(rx, kDisplayScrollingWaterfall, settings, frame, fw, fh, error)) << error;
  ASSERT_EQ(hh, 3 + 40);
  // 40 ticks fit the window: the history is the frame's top rows.
  for (int y = 0; y < hh; ++y) {
    for (int x = 0; x < 400; ++x) ASSERT_EQ(at(history, hw, x, y), at(frame, fw, x, y)) << x << "," << y;
  }
  // Newest at the top: the 2000 Hz tone above, the 1000 Hz tone below.
  EXPECT_GT(brightness(history, hw, 3, 15, 270, 275), 100.0);
  EXPECT_EQ(brightness(history, hw, 3, 15, 105, 120), 0.0);
  EXPECT_GT(brightness(history, hw, 30, 41, 110, 115), 100.0);
  EXPECT_EQ(brightness(history, hw, 30, 41, 265, 280), 0.0);
}

TEST(DisplayRender, WholeFileWaterfallKeepsLinesTheWindowHasDropped) {
  // 300 ticks of silence after 2 s of a 1500 Hz tone: the terminal's
  // picture has lost the tone, the history keeps it at the bottom.
  std::vector<double> rx = tone(1500.0, 2.0, 8000.0);
  rx.resize(300 * kDisplayTickSamples, 0.0);
  std::vector<uint8_t> history, frame;
  int hw = 0, hh = 0, fw = 0, fh = 0;
  std::string error;
  ASSERT_TRUE(renderWaterfallHistory(rx, ReceiveSettings{}, history, hw, hh, error)) << error;
  ASSERT_TRUE(renderDisplay(rx, kDisplayScrollingWaterfall, 1500.0, frame, fw, fh, error)) << error;
  EXPECT_EQ(hh, 303);
  EXPECT_EQ(brightness(frame, fw, 3, 260, 180, 200), 0.0);
  EXPECT_GT(brightness(history, hw, 303 - 10, 303 - 2, 190, 195), 100.0);
}

TEST(DisplayRender, EveryDisplayDrawsFromTheReceivedSignal) {
  const std::vector<double> rx = modemSignal(75, 1500.0, 20.0);
  struct Case {
    int mode;
    Rgb mustShow;
  };
  for (const Case& c : {Case{kDisplayScope, kGreenPen}, Case{kDisplaySpectrum, kGreenPen},
                        Case{kDisplayAcquisition, kGreenPen}, Case{kDisplayConstellation, kConstellationPoint},
                        Case{kDisplayPhaseError, kGreenPen}, Case{kDisplayWaterfall, kRedPen},
                        Case{kDisplayScrollingWaterfall, kRedPen}}) {
    std::vector<uint8_t> rgb;
    int width = 0, height = 0;
    std::string error;
    ASSERT_TRUE(renderDisplay(rx, c.mode, 1500.0, rgb, width, height, error)) << c.mode << ": " << error;
    int count = 0;
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) count += at(rgb, width, x, y) == c.mustShow;
    }
    EXPECT_GT(count, 10) << "mode " << c.mode;
  }
}

TEST(DisplayRender, BadInputGivesOneLineAndLeavesTheOutputAlone) {
  struct Case {
    const char* name;
    std::vector<double> samples;
    int mode;
    double centreHz;
    const char* mentions;
  };
  const std::vector<Case> cases = {
      {"unknown mode", std::vector<double>(10000, 0.0), 7, 1500.0, "display mode 7"},
      {"mode 0", std::vector<double>(10000, 0.0), 0, 1500.0, "display mode 0"},
      {"too short", std::vector<double>(7199, 0.0), kDisplaySpectrum, 1500.0, "less than one 150 ms"},
      {"empty", {}, kDisplaySpectrum, 1500.0, "lasts 0 ms"},
      {"centre not a number", std::vector<double>(10000, 0.0), kDisplaySpectrum, std::nan(""), "not a number"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> rgb{1, 2, 3};
    int width = -5, height = -6;
    std::string error;
    EXPECT_FALSE(renderDisplay(c.samples, c.mode, c.centreHz, rgb, width, height, error)) << c.name;
    EXPECT_NE(error.find(c.mentions), std::string::npos) << c.name << ": " << error;
    EXPECT_EQ(error.find('\n'), std::string::npos) << c.name;
    EXPECT_EQ(rgb, (std::vector<uint8_t>{1, 2, 3})) << c.name;
    EXPECT_EQ(width, -5) << c.name;
    EXPECT_EQ(height, -6) << c.name;
  }
  std::vector<uint8_t> rgb;
  int width = 0, height = 0;
  std::string error;
  EXPECT_FALSE(renderWaterfallHistory({}, ReceiveSettings{}, rgb, width, height, error));
  EXPECT_FALSE(error.empty());
}

}  // namespace
}  // namespace torva
