#pragma once
// The frequency scale under the graph, in Hz, for the displays whose
// columns are frequencies (spectrum, acquisition score, both waterfalls):
// ticks and labels, the tuned frequency (red) and the signal's pass band
// (blue) as the graph marks them, and grey beyond the stretch a right click
// tunes to. Drawn beside the graph, never into it. The
// phase-error display gets its carriers' numbers; scope and constellation
// an empty strip.

#include <QWidget>

class QPainter;

#include <vector>

#include "ui/FrequencyAxis.h"

namespace torva {

struct TerminalState;

class FrequencyScale : public QWidget {
  Q_OBJECT

 public:
  explicit FrequencyScale(const TerminalState& state, QWidget* parent = nullptr);

  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;
  // The ticks of the last paint; none while the display has no frequency axis.
  const std::vector<ScaleTick>& ticks() const { return ticks_; }

  static bool hasFrequencyAxis(int displayMode);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  int tickLength() const;
  int columnMiddle(int column) const;
  void paintCarrierNumbers(QPainter& painter) const;

  const TerminalState& state_;
  std::vector<ScaleTick> ticks_;
};

}  // namespace torva
