#pragma once
// The frequency readout: where the receiver is, and how far the signal it
// found lies from the frequency the operator chose ("1537.2 Hz, +37 Hz").

#include <cmath>
#include <cstdio>
#include <string>

namespace torva {

inline std::string tuningReadout(double centreHz, double chosenHz) {
  char text[48];
  const double offset = centreHz - chosenHz;
  // Less than half a hertz is the tracker's own motion, not a signal elsewhere.
  if (!std::isfinite(offset) || std::abs(offset) < 0.5) {
    std::snprintf(text, sizeof text, "%.1f Hz", centreHz);
  } else {
    std::snprintf(text, sizeof text, "%.1f Hz, %+.0f Hz", centreHz, offset);
  }
  return text;
}

}  // namespace torva
