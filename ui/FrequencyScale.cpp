/*
 * Paints the strip under the graph to suit the display mode: a frequency scale with the tuned
 * frequency and band edges, carrier numbers for the phase-error display, or plain black. Mode and
 * centre frequency are read from the shared state at each paint, so a change shows only after a
 * repaint. Positions come from the functions of FrequencyAxis, which keeps the strip in line with
 * the graph.
 */
#include "ui/FrequencyScale.h"

#include <QPainter>

#include "display/GraphRenderer.h"
#include "engine/TerminalState.h"

namespace torva {

namespace {

const QColor kBackground(0, 0, 0);
const QColor kTickColour(200, 200, 200);
const QColor kOutsideClickColour(55, 55, 55);
const QColor kTunedColour(255, 0, 0);
const QColor kBandColour(0, 0, 255);

}  // namespace

FrequencyScale::FrequencyScale(const TerminalState& state, QWidget* parent) : QWidget(parent), state_(state) {
  setObjectName("frequencyScale");
  // Qt no longer clears the strip before painting, so paintEvent() has to fill all of it first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  setToolTip(QString("Audio frequency [Hz]. Red: the tuned frequency; blue: the edges of the signal's band. "
                     "A right click in the graph tunes to %1 to %2 Hz, the bright part of the scale; "
                     "beyond it, to the nearer end.")
                 .arg(lowestClickHz(), 0, 'f', 0)
                 .arg(highestClickHz(), 0, 'f', 0));
}

bool FrequencyScale::hasFrequencyAxis(int displayMode) {
  return displayMode == kDisplaySpectrum || displayMode == kDisplayAcquisition || displayMode == kDisplayWaterfall ||
         displayMode == kDisplayScrollingWaterfall;
}

// Follows the font's height, but never less than 4 pixels.
int FrequencyScale::tickLength() const { return std::max(4, fontMetrics().height() / 3); }

QSize FrequencyScale::sizeHint() const { return QSize(FrameBuffer::kWidth, tickLength() + 2 + fontMetrics().height()); }

QSize FrequencyScale::minimumSizeHint() const { return QSize(FrameBuffer::kWidth / 2, sizeHint().height()); }

void FrequencyScale::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), kBackground);
  // Cleared before the mode is looked at, so displays without a frequency axis leave no old ticks
  // behind.
  ticks_.clear();
  const int w = width();
  const int tick = tickLength();
  if (state_.displayMode == kDisplayPhaseError) {
    paintCarrierNumbers(painter);
    return;
  }
  if (!hasFrequencyAxis(state_.displayMode)) return;

  // Beyond the stretch a click reaches, the strip is grey.
  const int low = pixelOfFrequency(lowestClickHz(), w);
  const int high = pixelOfFrequency(highestClickHz(), w);
  // The two grey areas leave out the pixels low to high, both included, so the end frequencies
  // themselves lie on the black part.
  painter.fillRect(QRect(0, 0, low, height()), kOutsideClickColour);
  painter.fillRect(QRect(high + 1, 0, w - high - 1, height()), kOutsideClickColour);

  const QFontMetrics metrics = fontMetrics();
  // Four digits are the widest label, as the axis ends below 10000 Hz.
  ticks_ = scaleTicks(w, metrics.horizontalAdvance("0000"));
  painter.setPen(kTickColour);
  for (const ScaleTick& t : ticks_) {
    painter.drawLine(t.x, 0, t.x, t.labelled ? tick : tick * 2 / 3);
    if (!t.labelled) continue;
    const QString label = QString::number(t.frequencyHz);
    const int labelWidth = metrics.horizontalAdvance(label);
    // A label that would cross an edge is pushed inwards. The inner max() keeps the upper limit
    // from falling below 0 in a very narrow widget, which std::clamp does not allow.
    const int left = std::clamp(t.x - labelWidth / 2, 0, std::max(0, w - labelWidth));
    painter.drawText(QRect(left, tick + 1, labelWidth, metrics.height()), Qt::AlignCenter, label);
  }

  // The markers of the graph's own columns, a little heavier than a tick.
  const int marker = markerColumn(state_.centreFrequency);
  painter.setPen(QPen(kBandColour, 2));
  for (int edge : {marker - GraphRenderer::kBandHalfWidth, marker + GraphRenderer::kBandHalfWidth}) {
    // Near the ends of the axis a band edge can lie off the graph; it is then left out, not drawn
    // at the border.
    if (edge >= 0 && edge < FrameBuffer::kWidth) painter.drawLine(columnMiddle(edge), 0, columnMiddle(edge), tick);
  }
  if (marker >= 0 && marker < FrameBuffer::kWidth) {
    const int x = columnMiddle(marker);
    painter.setPen(Qt::NoPen);
    painter.setBrush(kTunedColour);
    // Points downwards from the top edge, and is painted last so that it covers ticks and band
    // edges.
    painter.drawPolygon(QPolygon({QPoint(x - tick, 0), QPoint(x + tick, 0), QPoint(x, tick + 1)}));
  }
}

// Goes by way of the column's frequency, so markers and ticks share one rounding.
int FrequencyScale::columnMiddle(int column) const { return pixelOfFrequency(columnFrequency(column), width()); }

void FrequencyScale::paintCarrierNumbers(QPainter& painter) const {
  // The phase-error display's bars: carrier n in column 25 n + 25.
  const QFontMetrics metrics = fontMetrics();
  const int tick = tickLength();
  painter.setPen(kTickColour);
  for (int n = 0; n < static_cast<int>(kCarrierCount); ++n) {
    // Carrier 0 stands in column 25, carrier 3 in column 100.
    const int x = columnMiddle(25 * n + 25);
    painter.drawLine(x, 0, x, tick);
    const QString label = QString::number(n);
    const int labelWidth = metrics.horizontalAdvance(label);
    painter.drawText(QRect(x - labelWidth / 2, tick + 1, labelWidth, metrics.height()), Qt::AlignCenter, label);
  }
}

}  // namespace torva
