/*
 * Decides from a series of squelch and line observations when a call should be logged. observe
 * keeps the over's call, the last counted call and the time of closing between calls, so
 * observations must arrive in time order.
 */
#include "station/OverTracker.h"

namespace torva {

std::string OverTracker::callOf(const std::string& line) {
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string::npos) return {};
  const std::size_t end = line.find(' ', start);
  std::string call = line.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // Letters, digits and '/' (portable, prefixes); anything else is not a
  // call, whatever the sender typed.
  for (const char c : call) {
    const bool fits = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/';
    if (!fits) return {};
  }
  return call;
}

std::optional<std::string> OverTracker::observe(Clock::time_point now, bool squelchOpen,
                                                const std::optional<std::string>& completedLine) {
  if (!squelchOpen) {
    lineTrusted_ = false;
    if (!closedSince_) closedSince_ = now;
    if (now - *closedSince_ >= kOverGap) {
      call_.clear();
      lastCall_.clear();
    }
    return std::nullopt;
  }
  // Checked again on opening, because no observation may have come after the gap ran out: closed
  // at 0 s and next seen at 6 s, already open.
  if (closedSince_ && now - *closedSince_ >= kOverGap) {
    call_.clear();
    lastCall_.clear();
  }
  closedSince_.reset();
  if (!completedLine) return std::nullopt;
  const bool complete = lineTrusted_;
  lineTrusted_ = true;
  if (!complete) return std::nullopt;
  const std::string call = callOf(*completedLine);
  const bool confirmed = call == lastCall_;
  // Stored even when empty, so a line without a valid call between two equal ones breaks the pair.
  lastCall_ = call;
  if (call.empty() || !confirmed || call == call_) return std::nullopt;
  call_ = call;
  return call;
}

}  // namespace torva
