#include "ui/GraphWidget.h"

#include <QImage>
#include <QMouseEvent>
#include <QPainter>

#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"

namespace torva {

GraphWidget::GraphWidget(const TerminalState& state, GraphRenderer& renderer, DisplayAveraging& displays,
                         QWidget* parent)
    : QWidget(parent),
      state_(state),
      renderer_(renderer),
      displays_(displays),
      shown_(FrameBuffer::kWidth, FrameBuffer::kHeight, QImage::Format_RGB32) {
  setFixedSize(FrameBuffer::kWidth, FrameBuffer::kHeight);
  setCursor(Qt::CrossCursor);
  // The frame covers the whole widget; Qt need not erase beneath it.
  setAttribute(Qt::WA_OpaquePaintEvent);
  setObjectName("graph");
}

void GraphWidget::paintEvent(QPaintEvent*) {
  renderer_.paintGraph(state_, displays_);
  const uint8_t* from = renderer_.frame().data();
  for (int y = 0; y < FrameBuffer::kHeight; ++y) {
    auto* row = reinterpret_cast<QRgb*>(shown_.scanLine(y));
    for (int x = 0; x < FrameBuffer::kWidth; ++x, from += 3) row[x] = qRgb(from[0], from[1], from[2]);
  }
  // One logical pixel per frame pixel; on a HiDPI screen each becomes a
  // block of device pixels, never a blend.
  QPainter painter(this);
  painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
  painter.drawImage(QRect(0, 0, FrameBuffer::kWidth, FrameBuffer::kHeight), shown_);
}

void GraphWidget::mousePressEvent(QMouseEvent* event) {
  if (event->button() == Qt::LeftButton) {
    displays_.requestAcquisition();
  } else if (event->button() == Qt::RightButton) {
    const int x = static_cast<int>(event->position().x());
    displays_.tuneToBin(static_cast<uint16_t>(x));
  }
}

}  // namespace torva
