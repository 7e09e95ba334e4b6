#pragma once
// Which received callsign lines go into the heard log: one entry per over.
//
// A call is heard when it is confirmed (see LineConfirmation: two whole
// lines in a row carry it), and logged when no over is running or it
// differs from the over's call; an over ends
// when the squelch has stayed closed for kOverGap (a pause between two
// transmissions, longer than a fade within one) or when another call is
// heard.
//
// Each observation also brings the receiver's SNR figure; the over's is
// the median of those taken while the squelch was open, since it opened
// after the gap: one fade or one noisy moment does not move it.
//
// Pure logic over the observations it is given; the caller owns the clock.

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "station/LineConfirmation.h"

namespace torva {

class OverTracker {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kOverGap{5};

  // One observation: the squelch now, and the line completed since the
  // last observation, if any (lines completed while the squelch is closed
  // are passed as none), and the SNR figure now [dB]; lineWhole: the
  // receiver's account of the line, as for LineConfirmation. Returns the call to
  // log, if this line starts an over.
  std::optional<std::string> observe(Clock::time_point now, bool squelchOpen,
                                     const std::optional<std::string>& completedLine, double snrDb,
                                     std::optional<bool> lineWhole = std::nullopt);

  // The over's SNR figure [dB]: the median of the figures observed with
  // the squelch open since it opened after the gap, to kSnrStep; 0 before
  // any.
  double overSnrDb() const;
  static constexpr double kSnrStep = 0.25;     // [dB]
  static constexpr double kLeastSnrDb = -10.0;  // figures outside are counted at the ends
  static constexpr double kMostSnrDb = 60.0;

  // The call of a received line: its first word, empty when the line holds
  // none or one with a character no callsign has.
  static std::string callOf(const std::string& line);

  // The call of the over now running, empty when none runs.
  const std::string& currentCall() const { return call_; }

 private:
  std::string call_;
  LineConfirmation calls_;  // compares the lines' calls
  std::optional<Clock::time_point> closedSince_;
  // How often the over's figures fell in each kSnrStep from kLeastSnrDb.
  std::array<uint32_t, static_cast<std::size_t>((kMostSnrDb - kLeastSnrDb) / kSnrStep) + 1> snrCounts_{};
  uint32_t snrObserved_ = 0;
  void endOver();
};

}  // namespace torva
