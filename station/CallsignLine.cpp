#include "station/CallsignLine.h"

#include "station/OverTracker.h"

namespace torva {

bool CallsignLine::show(const std::string& text, bool confirmed) {
  if (text == text_ && confirmed == confirmed_) return false;
  text_ = text;
  confirmed_ = confirmed;
  return true;
}

bool CallsignLine::endOver() {
  running_ = false;
  lines_.forget();
  return show({}, false);
}

bool CallsignLine::observe(Clock::time_point now, bool squelchOpen, const std::optional<std::string>& completedLine,
                           bool lineWhole) {
  if (!squelchOpen) {
    lines_.observe(false, std::nullopt);
    if (!closedSince_) closedSince_ = now;
    return now - *closedSince_ >= hang_ && endOver();
  }
  // A gap seen only now that the squelch opens again ends the over too.
  bool changed = closedSince_ && now - *closedSince_ >= hang_ && endOver();
  closedSince_.reset();
  running_ = true;
  switch (lines_.observe(true, completedLine, lineWhole)) {
    case LineConfirmation::Verdict::Confirmed:
      return show(*completedLine, true) || changed;
    case LineConfirmation::Verdict::Counted:
      if (!(confirmed_ && !text_.empty()) && !OverTracker::callOf(*completedLine).empty()) {
        changed = show(*completedLine, false) || changed;
      }
      return changed;
    case LineConfirmation::Verdict::Partial:
    case LineConfirmation::Verdict::None:
      return changed;
  }
  return changed;
}

}  // namespace torva
