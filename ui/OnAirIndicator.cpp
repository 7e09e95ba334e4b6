#include "ui/OnAirIndicator.h"

namespace torva {

OnAirIndicator::Shown OnAirIndicator::tick(bool wanted, bool onAir) {
  Shown shown;
  shown.red = wanted && onAir;
  if (!wanted || onAir) {
    // A new over, or this one on air: a later failure is told again.
    waitingTicks_ = 0;
    if (!wanted) told_ = false;
    return shown;
  }
  if (++waitingTicks_ >= kGraceTicks && !told_) {
    told_ = true;
    shown.text = kNotPlayingText;
  }
  return shown;
}

}  // namespace torva
