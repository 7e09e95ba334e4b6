#pragma once
// Filter history ring with a write position: a new value is stored at the
// position, which then advances modulo N. After a push the position indexes
// the oldest entry, so oldest(j) walks from oldest (j = 0) to newest.

#include <array>
#include <cstddef>

namespace torva {

template <typename T, std::size_t N>
class HistoryRing {
 public:
  static constexpr std::size_t size() { return N; }

  void push(const T& value) {
    entries_[position_] = value;
    position_ = position_ + 1 == N ? 0 : position_ + 1;
  }

  // j-th oldest entry, j in 0..N-1.
  const T& oldest(std::size_t j) const {
    std::size_t i = position_ + j;
    return entries_[i >= N ? i - N : i];
  }

  std::size_t position() const { return position_; }

 private:
  std::array<T, N> entries_{};
  std::size_t position_ = 0;
};

}  // namespace torva
