#pragma once
// What the TX button and the text line say about a transmission: the
// button is red only while the transmitter is keyed and its output plays,
// never for a press that sends nothing; a transmission wanted that does not
// get on air within a grace time (the switch to transmit and the first
// blocks) says once why, in the text line. No Qt here.

#include <optional>
#include <string>

namespace torva {

class OnAirIndicator {
 public:
  // A TX press refused before any device was chosen.
  static constexpr const char* kNoDevicesText = "Nothing is sent: choose the sound devices under Sound first.";
  // Wanted, not on air after the grace time.
  static constexpr const char* kNotPlayingText =
      "Nothing is sent: the transmit output does not play (see Sound and the device messages).";
  // Timer ticks a transmission may take to get on air [150 ms ticks].
  static constexpr int kGraceTicks = 10;

  struct Shown {
    bool red = false;
    std::optional<std::string> text;  // a line for the text line, once
  };

  // One timer tick: wanted is txActive, onAir that the output plays keyed.
  Shown tick(bool wanted, bool onAir);

 private:
  int waitingTicks_ = 0;
  bool told_ = false;
};

}  // namespace torva
