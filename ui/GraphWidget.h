#pragma once
// The graph control: shows the renderer's 400 x 260 frame, one logical pixel
// per frame pixel (nearest-neighbour on HiDPI screens, so lines stay sharp),
// and hands mouse presses to the tuning operations. Every paint, whether the
// timer or the window system asks for it, draws the current display mode
// into the frame first, so the waterfalls advance per paint.

#include <QImage>
#include <QWidget>

namespace torva {

class DisplayAveraging;
class GraphRenderer;
struct TerminalState;

class GraphWidget : public QWidget {
  Q_OBJECT

 public:
  GraphWidget(const TerminalState& state, GraphRenderer& renderer, DisplayAveraging& displays,
              QWidget* parent = nullptr);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;

 private:
  const TerminalState& state_;
  GraphRenderer& renderer_;
  DisplayAveraging& displays_;
  // The frame in the backing store's own pixel format, allocated once: a
  // blit then needs no conversion (which Qt would spread over its thread
  // pool) and a paint allocates nothing.
  QImage shown_;
};

}  // namespace torva
