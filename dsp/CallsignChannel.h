#pragma once
// The callsign side channel: one dibit per frame (25 dibits/s). A character
// is a run of one to three nonzero dibits, 0 separates characters, "#" ends
// a line; the transmit stream repeats the callsign line without end.
//
// setCallsign and takeCallsignLine run on the GUI thread, nextSideDibit and
// receiveSideDibit on the processing thread, without a lock: the stream and
// the completed line are relaxed atomics, so a rewrite may put one dibit of
// a partly written stream on air, or a copy may mix two lines, but nothing
// tears or races.

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

namespace torva {

class CallsignChannel {
 public:
  static constexpr int kMaxCharacters = 80;
  static constexpr int kStreamCapacity = kMaxCharacters * 4 + 3;  // 323 dibits
  static constexpr int kLineCapacity = 80;  // 79 characters and a zero byte

  // Rebuilds the transmit stream from the first 80 characters of text (up
  // to a zero byte) with its lower-case letters as capitals; returns text
  // with those capitals, as the terminal stores it.
  std::string setCallsign(std::string_view text);

  // Next dibit (0..3) of the endless transmit stream.
  int nextSideDibit();

  // Side-channel dibit of a received frame.
  void receiveSideDibit(int d);
  // The squelch is closed: what was received of the line so far is dropped,
  // and the line that ends next is not whole.
  void restartLine();

  // Copies the last completed line with its zero byte into buffer (at least
  // 80 bytes) and returns the bytes copied: characters + 1, 0 before any line.
  int takeCallsignLine(char* buffer) const;

  // Lines completed since start, so a caller can tell a new line from the
  // same text again.
  int completedLines() const { return completedLines_.load(std::memory_order_relaxed); }
  // Whether the last completed line is whole: it began where the line
  // before it ended, and no restartLine came in between.
  bool lastLineWhole() const { return completedWhole_.load(std::memory_order_relaxed); }

  int streamLength() const { return streamLength_.load(std::memory_order_relaxed); }
  int streamDibit(int i) const { return stream_[i].load(std::memory_order_relaxed); }

 private:
  // Transmit.
  std::array<std::atomic<uint8_t>, kStreamCapacity> stream_{};
  std::atomic<int> streamLength_{0};
  int readPosition_ = 0;

  // Receive.
  std::array<int, 7> digits_{};
  int digitCount_ = 0;
  std::array<char, kMaxCharacters> assembled_{};
  int assembledLength_ = 0;
  bool lineBroken_ = true;  // no line end seen yet, or the squelch closed since the last
  std::array<std::atomic<char>, kLineCapacity> completed_{};
  std::atomic<int> completedLength_{0};
  std::atomic<int> completedLines_{0};
  std::atomic<bool> completedWhole_{false};
};

}  // namespace torva
