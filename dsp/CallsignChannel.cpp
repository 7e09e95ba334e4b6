/*
 * Turns the callsign into a repeating run of dibits for sending, and rebuilds lines of text from
 * the dibits received. Both directions share one code table: setCallsign looks a code up by
 * character index, receiveSideDibit searches for the code and maps its index back. No code
 * contains a zero dibit, which is what lets 0 mark the gap between characters.
 */
#include "dsp/CallsignChannel.h"

#include <cstring>

namespace torva {

namespace {

constexpr std::memory_order kRelaxed = std::memory_order_relaxed;

// Character code: index -> code; its dibits are sent low pair first.
constexpr std::array<uint16_t, 39> callsignCodes = {
    3,  1,  2,                                       // space / #
    15, 7,  11, 13, 5,  9,  14, 6,  10,              // 1..9
    63, 31, 47, 55, 23, 39, 59, 27, 43, 61, 29, 45,  // A..L
    53, 21, 37, 57, 25, 41, 62, 30, 46, 54, 22, 38,  // M..X
    58, 26,                                          // Y Z
    42,                                              // 0
};

struct CharacterClass {
  int index;
  int dibits;
};

// The offsets follow the table's order: '1' gives 49 - 46 = 3, 'A' gives 65 - 53 = 12. characterOf
// has to undo the same mapping.
CharacterClass classify(char c) {
  if (c == ' ') return {0, 1};
  if (c == '/') return {1, 1};
  if (c == '#') return {2, 1};
  if (c >= '1' && c <= '9') return {c - 46, 2};
  if (c >= 'A' && c <= 'Z') return {c - 53, 3};
  if (c == '0') return {38, 3};
  return {0, 1};  // anything else goes out as a space
}

char characterOf(int index) {
  if (index == 0) return ' ';
  if (index == 1) return '/';
  if (index == 2) return '#';
  if (index <= 11) return static_cast<char>(index + 46);
  if (index <= 37) return static_cast<char>(index + 53);
  return '0';
}

}  // namespace

std::string CallsignChannel::setCallsign(std::string_view original) {
  std::string text(original);
  int length = static_cast<int>(std::strlen(text.c_str()));
  if (length > kMaxCharacters) length = kMaxCharacters;
  int j = 0;
  for (int i = 0; i < length; ++i) {
    char& c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    CharacterClass cls = classify(c);
    stream_[j++].store(0, kRelaxed);
    int code = callsignCodes[cls.index];
    // '2' has code 7 and goes out as 3, 1 after its separator; the receiver gets 3 + 4 * 1 = 7
    // back.
    for (int n = 0; n < cls.dibits; ++n) stream_[j++].store((code >> (2 * n)) & 3, kRelaxed);
  }
  stream_[j++].store(0, kRelaxed);
  stream_[j++].store(2, kRelaxed);
  stream_[j++].store(0, kRelaxed);
  streamLength_.store(j, kRelaxed);
  return text;
}

// Until a callsign is set the length is 0, so the position stays at 0 and zeros go out.
int CallsignChannel::nextSideDibit() {
  int d = stream_[readPosition_].load(kRelaxed);
  ++readPosition_;
  // A position left beyond the end of a new, shorter stream wraps here too,
  // after one dibit of the older stream.
  if (readPosition_ >= streamLength_.load(kRelaxed)) readPosition_ = 0;
  return d;
}

void CallsignChannel::receiveSideDibit(int d) {
  if (d != 0) {
    digits_[digitCount_] = d;
    // The count stops at 6 to stay inside digits_. A run of four or more matches none of the
    // lengths below, so its value stays 0 and it is dropped.
    if (digitCount_ != 6) ++digitCount_;
    return;
  }
  int value = 0;
  if (digitCount_ == 1) value = digits_[0];
  if (digitCount_ == 2) value = digits_[0] + 4 * digits_[1];
  if (digitCount_ == 3) value = digits_[0] + 4 * digits_[1] + 16 * digits_[2];
  digitCount_ = 0;
  if (value == 0) return;

  int index = -1;
  for (int i = 0; i < static_cast<int>(callsignCodes.size()); ++i) {
    if (callsignCodes[i] == value) {
      index = i;
      break;
    }
  }
  if (index < 0) return;
  char c = characterOf(index);
  if (c == '#') {
    for (int i = 0; i < assembledLength_; ++i) completed_[i].store(assembled_[i], kRelaxed);
    completed_[assembledLength_].store('\0', kRelaxed);
    completedLength_.store(assembledLength_ + 1, kRelaxed);
    completedWhole_.store(!lineBroken_, kRelaxed);
    lineBroken_ = false;
    completedLines_.store(completedLines_.load(kRelaxed) + 1, kRelaxed);
    assembledLength_ = 0;
    return;
  }
  assembled_[assembledLength_++] = c;
  // Keeps the length at 79 or less, so the zero byte written at a line end fits completed_.
  if (assembledLength_ == kMaxCharacters) assembledLength_ = 0;
}

void CallsignChannel::restartLine() {
  assembledLength_ = 0;
  digitCount_ = 0;
  lineBroken_ = true;
}

// Before the first completed line buffer is left untouched, without even a zero byte, so check the
// result first.
int CallsignChannel::takeCallsignLine(char* buffer) const {
  int length = completedLength_.load(kRelaxed);
  for (int i = 0; i < length; ++i) buffer[i] = completed_[i].load(kRelaxed);
  return length;
}

}  // namespace torva
