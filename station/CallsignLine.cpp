#include "station/CallsignLine.h"

#include "station/OverTracker.h"

namespace torva {

namespace {

// Shown before it is confirmed only when its first word could be a call:
// letters and digits, at least one of each.
bool holdsACall(const std::string& line) {
  const std::string call = OverTracker::callOf(line);
  bool letter = false;
  bool digit = false;
  for (const char c : call) {
    letter = letter || (c >= 'A' && c <= 'Z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

}  // namespace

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
                           std::optional<bool> lineWhole) {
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
      if (!(confirmed_ && !text_.empty()) && holdsACall(*completedLine)) {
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
