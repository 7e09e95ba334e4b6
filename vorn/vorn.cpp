// The C interface: every function forwards to the library's one instance.

#include "vorn/vorn.h"

#include <cstdint>
#include <span>
#include <type_traits>

#include "vorn/VornLibrary.h"

namespace {

static_assert(std::is_same_v<int, int32_t> && std::is_same_v<short, int16_t>,
              "the C interface passes int and short arrays as int32_t and int16_t");

using torva::VornLibrary;

// The library's single instance: constant-initialised, so loading the
// library runs no code.
constinit VornLibrary library;

}  // namespace

extern "C" {

void VornEncode(int mode, unsigned char codeword[15]) {
  VornLibrary::VornEncode(mode, std::span<uint8_t, VornLibrary::kCodewordLength>(
                                    codeword, VornLibrary::kCodewordLength));
}

int vorn_init(int start, int end) { return library.vornInit(start, end); }

int init_vorn(void) { return library.initVorn(); }

int vorn_check(const double samples[960]) {
  return library.vornCheck(std::span<const double, VornLibrary::kCheckBlockLength>(
      samples, VornLibrary::kCheckBlockLength));
}

int vorn_search_amp(const int magnitudes[334], int* mode, int* bin, int* mismatches) {
  int32_t reportedMode = 0;
  int32_t reportedBin = 0;
  int32_t reportedMismatches = 0;
  const int32_t reported = library.vornSearchAmp(
      std::span<const int32_t, VornLibrary::kBinCount>(magnitudes, VornLibrary::kBinCount),
      reportedMode, reportedBin, reportedMismatches);
  // Outputs are written only with a report; a caller may pass null for one
  // it does not want.
  if (reported == 1) {
    if (mode != nullptr) *mode = reportedMode;
    if (bin != nullptr) *bin = reportedBin;
    if (mismatches != nullptr) *mismatches = reportedMismatches;
  }
  return reported;
}

double getrsfreq(void) { return library.getrsfreq(); }

int vorn_encode(double frequency) { return library.vornEncode(frequency); }

int vorn_get(short block[1920]) {
  return library.vornGet(
      std::span<int16_t, VornLibrary::kTxBlockLength>(block, VornLibrary::kTxBlockLength));
}

}  // extern "C"
