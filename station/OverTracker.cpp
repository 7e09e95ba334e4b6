/*
 * Turns successive looks into calls to log. An open look first settles whether the gap ended the
 * over, then counts the SNR figure, then judges any line; a closed one returns no call. Call,
 * confirmation and SNR counts are cleared together.
 */
#include "station/OverTracker.h"

#include <algorithm>
#include <cmath>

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

// With call_ empty the same call can be logged again, once two new counted lines confirm it.
void OverTracker::endOver() {
  call_.clear();
  calls_.forget();
  snrCounts_ = {};
  snrObserved_ = 0;
}

double OverTracker::overSnrDb() const {
  if (snrObserved_ == 0) return 0.0;
  uint32_t below = 0;
  for (std::size_t i = 0; i < snrCounts_.size(); ++i) {
    below += snrCounts_[i];
    // The lower median: of four figures, the bin holding the second is returned.
    if (2 * below >= snrObserved_) return kLeastSnrDb + kSnrStep * static_cast<double>(i);
  }
  return kMostSnrDb;
}

std::optional<std::string> OverTracker::observe(Clock::time_point now, bool squelchOpen,
                                                const std::optional<std::string>& completedLine, double snrDb,
                                                std::optional<bool> lineWhole) {
  if (!squelchOpen) {
    calls_.observe(false, std::nullopt);
    if (!closedSince_) closedSince_ = now;
    if (now - *closedSince_ >= kOverGap) endOver();
    return std::nullopt;
  }
  // The gap can run out between two looks, with no closed look to notice it.
  if (closedSince_ && now - *closedSince_ >= kOverGap) endOver();
  closedSince_.reset();
  if (!std::isnan(snrDb)) {  // a figure that is no number is not counted
    // 12.3 dB gives 89.2, so bin 89, read back as 12.25 dB.
    const double bin = std::round((std::clamp(snrDb, kLeastSnrDb, kMostSnrDb) - kLeastSnrDb) / kSnrStep);
    ++snrCounts_[std::min(static_cast<std::size_t>(bin), snrCounts_.size() - 1)];
    ++snrObserved_;
  }
  if (!completedLine) return std::nullopt;
  const std::string call = callOf(*completedLine);
  // A line without a call is observed too: call, junk, call, all whole, confirms nothing.
  const bool confirmed = calls_.observe(true, call, lineWhole) == LineConfirmation::Verdict::Confirmed;
  if (call.empty() || !confirmed || call == call_) return std::nullopt;
  call_ = call;
  return call;
}

}  // namespace torva
