#pragma once
// The engine's burst calls on a VornLibrary object of the caller's own,
// for tests and benchmarks that need fresh, independent instances (the
// program itself uses VornPort and the library's single instance).
// Header only: link torva::vorn_core where it is used.

#include <span>

#include "engine/BlockPorts.h"
#include "vorn/VornLibrary.h"

namespace torva {

class VornInstancePort : public IdBurstPort {
 public:
  explicit VornInstancePort(VornLibrary& library) : library_(library) {}
  int vornCheck(const double* samples) override {
    return library_.vornCheck(std::span<const double, VornLibrary::kCheckBlockLength>(
        samples, VornLibrary::kCheckBlockLength));
  }
  double getrsfreq() override { return library_.getrsfreq(); }
  int vornEncode(double frequency) override { return library_.vornEncode(frequency); }
  int vornGet(int16_t* block) override {
    return library_.vornGet(
        std::span<int16_t, VornLibrary::kTxBlockLength>(block, VornLibrary::kTxBlockLength));
  }

 private:
  VornLibrary& library_;
};

}  // namespace torva
