// vorn_check through the library's C interface on any doubles, non-numbers
// and infinities included: the input is a series of 960-sample windows fed
// in order after init_vorn. A detection must give a finite frequency.

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "fuzz/FuzzChecks.h"
#include "vorn/vorn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  torva::fuzz::ByteReader in(data, size);
  init_vorn();
  std::array<double, 960> window{};
  while (in.remaining() > 0) {
    for (auto& s : window) s = in.take<double>();
    const int found = vorn_check(window.data());
    if (found != 0 && found != 1) torva::fuzz::fail("vorn_check result", found);
    if (found == 1) torva::fuzz::checkFinite("getrsfreq", getrsfreq());
  }
  return 0;
}
