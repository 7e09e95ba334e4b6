/*
 * Weighs each completed line against the last counted one, which outlasts a closed squelch until
 * forget().
 */
#include "station/LineConfirmation.h"

namespace torva {

LineConfirmation::Verdict LineConfirmation::observe(bool squelchOpen, const std::optional<std::string>& said,
                                                    std::optional<bool> lineWhole) {
  if (!squelchOpen) {
    trusted_ = false;
    return Verdict::None;
  }
  if (!said) return Verdict::None;
  // Read before trusted_ is set: without lineWhole, the first line after opening is Partial.
  const bool counts = lineWhole.value_or(trusted_);
  trusted_ = true;
  if (!counts) return Verdict::Partial;
  const bool repeated = last_ == *said;
  last_ = *said;
  return repeated ? Verdict::Confirmed : Verdict::Counted;
}

}  // namespace torva
