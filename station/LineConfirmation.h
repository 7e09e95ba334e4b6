#pragma once
// When a received callsign line is believed; the one rule for the heard
// log and the text line.
//
// A line counts only when it is whole, that is when the line before it
// also ended while the squelch was open and the squelch has not closed
// since: the first line after the squelch opens may have begun in noise or
// in the middle of the sender's repetition. The receiver can tell that
// exactly, frame by frame; without its account the looks tell it, as well
// as they see the squelch. What a line says is confirmed
// when two counted lines in a row say it, so a bit error cannot put up a
// text nobody sent. A line that does not count leaves the last counted one
// as it was.
//
// Pure logic over the looks it is given: the caller chooses what of a line
// is compared (the heard log its call, the text line all of it).

#include <optional>
#include <string>

namespace torva {

class LineConfirmation {
 public:
  enum class Verdict {
    None,       // no line completed with the squelch open
    Partial,    // a line that does not count
    Counted,    // a counted line that says something else than the last one
    Confirmed,  // the second counted line in a row that says it
  };

  // One look: the squelch now, and what the line completed since the last
  // look says, if any (none while the squelch is closed). lineWhole is the
  // receiver's own account of the line, when it has one (see
  // CallsignChannel::lastLineWhole): a close between two looks is missed by
  // them, not by the receiver.
  Verdict observe(bool squelchOpen, const std::optional<std::string>& said,
                  std::optional<bool> lineWhole = std::nullopt);

  // The over ended: the next line confirms nothing by itself.
  void forget() { last_.reset(); }

 private:
  std::optional<std::string> last_;  // what the last counted line said
  bool trusted_ = false;             // the last line ended with the squelch open, and it has stayed open
};

}  // namespace torva
