/*
 * Converts between frequencies, graph columns and widget pixels, and picks the ticks of the scale.
 * The conversions share the bin offset and spacing of DisplayAveraging, so drawing and clicking
 * agree at every widget width.
 */
#include "ui/FrequencyAxis.h"

#include <algorithm>
#include <cmath>

#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"

namespace torva {

namespace {

constexpr int kColumns = FrameBuffer::kWidth;

double binFrequency(int bin) { return (bin + DisplayAveraging::kBinOffset) * DisplayAveraging::kBinSpacingHz; }

}  // namespace

double lowestClickHz() { return binFrequency(DisplayAveraging::kLowestClickBin); }
double highestClickHz() { return binFrequency(DisplayAveraging::kHighestClickBin); }

double graphColumn(double frequencyHz) {
  return frequencyHz / DisplayAveraging::kBinSpacingHz - DisplayAveraging::kBinOffset;
}

int pixelOfFrequency(double frequencyHz, int width) {
  // Adding 0.5 aims at the column's middle: 1500 Hz is column 192, and at width 800 that is 192.5
  // x 800 / 400 = pixel 385.
  return static_cast<int>(std::floor((graphColumn(frequencyHz) + 0.5) * width / kColumns));
}

int markerColumn(double centreHz) {
  // The renderer's own rule: trunc(f x 0.16) - 48.
  return truncateToCoordinate(centreHz * 0.16) - DisplayAveraging::kBinOffset;
}

int columnAt(int x, int width) {
  if (width <= 0) return 0;
  // The column under the pixel's middle, so a pixel narrower or wider than
  // a column gives the column it shows most of.
  const long column = static_cast<long>(std::floor((x + 0.5) * kColumns / width));
  // A pointer outside the widget gives the first or last column.
  return static_cast<int>(std::clamp<long>(column, 0, kColumns - 1));
}

double columnFrequency(int column) { return binFrequency(column); }

// At width 400 a hertz takes 0.16 pixels. Labels 28 pixels wide need 42: 250 Hz gives 40, too
// little, 500 Hz gives 80 and is taken. If no step fits, 1000 stays.
std::vector<ScaleTick> scaleTicks(int width, int labelWidth) {
  const double pixelsPerHz = static_cast<double>(width) / kColumns / DisplayAveraging::kBinSpacingHz;
  int labelStep = 1000;
  for (int step : {250, 500, 1000}) {
    if (step * pixelsPerHz >= labelWidth * 1.5) {
      labelStep = step;
      break;
    }
  }
  // Either tick step divides its label step, so each labelled frequency falls on a tick.
  const int tickStep = labelStep == 250 ? 50 : 100;
  const double first = columnFrequency(0);
  const double last = columnFrequency(kColumns - 1);
  std::vector<ScaleTick> ticks;
  for (int f = static_cast<int>(std::ceil(first / tickStep)) * tickStep; f <= last; f += tickStep) {
    ticks.push_back({f, pixelOfFrequency(f, width), f % labelStep == 0});
  }
  return ticks;
}

}  // namespace torva
