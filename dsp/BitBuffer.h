#pragma once
// The one-bit-per-entry store with a single cursor through which frames pass
// in both directions: buildFrame fills it for the modulator, assembleFrame
// fills it from detected symbols for the voice decoder. Callers keep the
// cursor within 0..56; the frame path never goes further.

#include <array>
#include <cassert>
#include <cstdint>

namespace torva {

class BitBuffer {
 public:
  static constexpr int kCapacity = 100;

  void setCursor(int n) { cursor_ = n; }
  int cursor() const { return cursor_; }

  void putBit(int v) {
    assert(cursor_ >= 0 && cursor_ < kCapacity);
    entries_[cursor_++] = v & 1;
  }
  void putDibit(int d) {
    putBit(d);
    putBit(d >> 1);
  }
  void putSixBits(int v) {
    for (int i = 0; i < 6; ++i) putBit(v >> i);
  }
  int getBit() {
    assert(cursor_ >= 0 && cursor_ < kCapacity);
    return entries_[cursor_++];
  }
  int getDibit() {
    int low = getBit();
    return low + 2 * getBit();
  }
  // out[i] = entry i for the 54 codec bits; leaves the cursor at 54.
  void copyCodecBits(uint8_t* out);

  int entry(int i) const { return entries_[i]; }

 private:
  std::array<int, kCapacity> entries_{};
  int cursor_ = 0;
};

}  // namespace torva
