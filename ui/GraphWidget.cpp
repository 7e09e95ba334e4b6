#include "ui/GraphWidget.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"
#include "ui/FrequencyAxis.h"

namespace torva {

GraphWidget::GraphWidget(const TerminalState& state, GraphRenderer& renderer, DisplayAveraging& displays,
                         QWidget* parent)
    : QWidget(parent),
      state_(state),
      renderer_(renderer),
      displays_(displays),
      shown_(FrameBuffer::kWidth, FrameBuffer::kHeight, QImage::Format_RGB32) {
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
  setCursor(Qt::CrossCursor);
  // The frame covers the whole widget; Qt need not erase beneath it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName("graph");
}

QSize GraphWidget::sizeHint() const { return QSize(FrameBuffer::kWidth, FrameBuffer::kHeight); }

// Half the frame's size: below it the frame's one-pixel lines would fade away.
QSize GraphWidget::minimumSizeHint() const { return QSize(FrameBuffer::kWidth / 2, FrameBuffer::kHeight / 2); }

void GraphWidget::paintEvent(QPaintEvent*) {
  renderer_.paintGraph(state_, displays_);
  const uint8_t* from = renderer_.frame().data();
  for (int y = 0; y < FrameBuffer::kHeight; ++y) {
    auto* row = reinterpret_cast<QRgb*>(shown_.scanLine(y));
    for (int x = 0; x < FrameBuffer::kWidth; ++x, from += 3) row[x] = qRgb(from[0], from[1], from[2]);
  }
  // At the frame's own size on a scale-1 screen this is a plain copy;
  // scaled, it is filtered, so a line stays a line instead of a staircase
  // of blocks.
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, true);
  painter.drawImage(rect(), shown_);
}

void GraphWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    displays_.requestAcquisition();
  } else if (event->button() == Qt::RightButton) {
    const int column = columnAt(static_cast<int>(event->position().x()), width());
    displays_.tuneToBin(static_cast<uint16_t>(column));
    if (column < DisplayAveraging::kLowestClickBin || column > DisplayAveraging::kHighestClickBin) {
      emit clickLimited(state_.centreFrequency.load());
    }
  }
}

}  // namespace torva
