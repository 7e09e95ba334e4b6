#pragma once
// The engine's burst calls on the vorn library's C interface.

#include "engine/BlockPorts.h"

namespace torva {

class VornPort : public IdBurstPort {
 public:
  int vornCheck(const double* samples) override;
  double getrsfreq() override;
  int vornEncode(double frequency) override;
  int vornGet(int16_t* block) override;
};

}  // namespace torva
