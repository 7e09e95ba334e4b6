#pragma once
// The graph control: shows the renderer's 400 x 260 frame scaled to the
// widget, whatever its size and the screen's scale (one frame pixel per
// logical pixel at the default size; larger, or on a HiDPI screen, smoothly
// scaled, not in blocks), and hands mouse presses to the tuning operations,
// a right click by the column under the pointer. Every paint, whether the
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

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 signals:
  // A right click beyond the frequencies a click tunes to: tuned to the
  // nearer end, frequencyHz.
  void clickLimited(double frequencyHz);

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
