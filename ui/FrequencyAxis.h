#pragma once
// Where the graph's frequencies lie across a widget of any width: column j
// of the 400-column graph shows spectrum bin j, (j + 48) x 6.25 Hz, and a
// widget of width w shows column j over [j w / 400, (j + 1) w / 400). The
// scale under the graph and the graph's clicks use the same mapping, so a
// tick lands on the column its frequency is drawn in and a click tunes to
// the column under the pointer.

#include <vector>

namespace torva {

struct ScaleTick {
  int frequencyHz = 0;
  int x = 0;              // [pixels from the widget's left edge]
  bool labelled = false;  // a major tick, with its frequency written under it
};

// Lowest and highest centre frequencies a right click tunes to [Hz]; a click
// beyond them tunes to the nearer one.
double lowestClickHz();
double highestClickHz();

// The graph's column of a frequency, fractional (1500 Hz: 192).
double graphColumn(double frequencyHz);
// The pixel, in a widget of the given width, of the middle of the column
// frequencyHz is drawn in.
int pixelOfFrequency(double frequencyHz, int width);
// The column of the tuned-frequency marker, as the graph draws it.
int markerColumn(double centreHz);
// The graph column under the middle of pixel x of a widget of the given
// width (0..399).
int columnAt(int x, int width);
// The frequency a column shows [Hz].
double columnFrequency(int column);

// Ticks every 50 or 100 Hz over the graph's span, the labelled ones every
// 250, 500 or 1000 Hz: the finest spacing at which labels of labelWidth
// pixels keep a gap between them.
std::vector<ScaleTick> scaleTicks(int width, int labelWidth);

}  // namespace torva
