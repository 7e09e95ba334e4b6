#pragma once
// What the text line shows of the received callsign lines: the line of the
// over now heard, and nothing once it has ended.
//
// A line is shown confirmed once two whole lines in a row carry the same
// text (LineConfirmation, as for the heard log). Before that a whole line
// that begins with a call may be shown tentative (dimmed), unless a confirmed
// one is up: a line made of the end of one over and the start of the next
// never replaces what was confirmed. A different confirmed text is a new
// over and replaces it at once. The line is cleared when the squelch has
// stayed closed for the hang; a line completed with the squelch closed is
// never shown.
//
// Pure logic over the looks it is given; the caller owns the clock.

#include <chrono>
#include <optional>
#include <string>

#include "station/LineConfirmation.h"

namespace torva {

class CallsignLine {
 public:
  using Clock = std::chrono::steady_clock;

  // hang: how long the squelch stays closed before the over counts as ended.
  explicit CallsignLine(Clock::duration hang) : hang_(hang) {}

  // One look: the squelch now, and the line completed since the last look,
  // if any; lineWhole as for LineConfirmation. True when what is shown
  // changed.
  bool observe(Clock::time_point now, bool squelchOpen, const std::optional<std::string>& completedLine,
               std::optional<bool> lineWhole = std::nullopt);

  // The text shown, empty for none; confirmed, or tentative.
  const std::string& text() const { return text_; }
  bool confirmed() const { return confirmed_; }
  // The squelch is open, or closed for less than the hang since it was.
  bool overRunning() const { return running_; }

 private:
  bool show(const std::string& text, bool confirmed);
  bool endOver();

  Clock::duration hang_;
  LineConfirmation lines_;
  std::string text_;
  bool confirmed_ = false;
  bool running_ = false;
  std::optional<Clock::time_point> closedSince_;
};

}  // namespace torva
