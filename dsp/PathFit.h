#pragma once
// The two-path model's fit of a pair of slopes to a block of symbols
// (PathModel.h). Each symbol j gives the channel across the carriers,
// h_j[k]: its value over the phasor decided for it. A pair of slopes
// D0, D1 fits each symbol's channel by the two paths' exponentials,
// c_0 e^(j k D0) + c_1 e^(j k D1), least squares, with every carrier's
// phase first turned by a quarter turn of its own, the same for the whole
// block (a carrier whose phase was decided a quarter turn off). The turns
// are found by turning each carrier to agree best with the fit, and
// fitting again.
//
// All of it goes through the block's covariance across the carriers,
// R_kl = sum_j h_jk conj(h_jl): a pair costs the same however many
// symbols the block holds, and a carrier turned changes only its own
// column of the fit.

#include <array>
#include <cstddef>

#include "base/Complex.h"

namespace torva {

class PathFit {
 public:
  using Turns = std::array<int, kCarrierCount>;  // [quarter turns] per carrier

  // A new block, then its symbols' channels one by one.
  void clear();
  void add(const std::array<Complex, kCarrierCount>& channel);
  // The block's power, sum_j |h_j|^2.
  double power() const { return trace_; }
  // The power the slopes' fit leaves of the block. turns: each carrier's
  // quarter turn (as the receiver turns its values, times (-j)^t), found
  // in up to `iterations` rounds of turning and fitting again; with none,
  // all 0.
  double residual(double slope0, double separation, int iterations, Turns& turns) const;

  // The carriers padded to a multiple of the vector width, with zeros.
  static constexpr std::size_t kLanes = 16;
  using Square = std::array<std::array<double, kLanes>, kCarrierCount>;

 private:
  Square re_{};  // R_kl, row k
  Square im_{};
  double trace_ = 0.0;
};

}  // namespace torva
