#pragma once
// The enhanced receiver's phase references, one symbol at a time: each
// data carrier's step is measured against a reference of its own past, and
// seven kinds of reference run side by side. The last value alone (plain
// differential detection); a running mean of the last values, each turned
// on by its decided step, which on a steady channel averages the noise of
// the reference away; or, on a channel that turns fast and smoothly
// (flutter), the last value carried on along the trend from the one
// before. Which is best depends on the channel, so each reference decides
// its own steps and follows them, and the one whose forecasts of the next
// values have lately missed least (averaged over about a second) decides
// the symbol. Values are the front end's carrier values at the symbol's
// instant; the pilot carrier has no reference here.

#include <array>
#include <cstddef>

#include "base/Complex.h"

namespace torva {

class ReferenceBank {
 public:
  static constexpr std::size_t kReferences = 7;
  // The weight of the past in the averaged misses the choice is made by,
  // per symbol.
  static constexpr double kChoiceMemory = 0.98;

  struct Kind {
    double memory;  // running mean: the weight of the past, turned on
    double trend;   // or, when not 0, forecast (1 + trend) x last - trend x the one before
  };
  static Kind kind(std::size_t reference);

  // What the chosen reference decided of a carrier's step.
  struct Step {
    Complex product;  // the value times the conjugate reference
    int dibit = 0;    // [quarter turns]
  };

  // Data carrier k's value this symbol (previous: its value a symbol ago).
  // Every reference decides the step, counts how far its forecast missed
  // and follows the value; the chosen one's decision is returned.
  Step decide(int k, const Complex& value, const Complex& previous);
  // After all data carriers of a symbol, heard: their power. The misses
  // counted go into each reference's average and the best is chosen for
  // the next symbol; a symbol of digital silence (heard 0) changes nothing.
  void choose(double heard);
  // Forgets how well each has foretold: a new over may suit another.
  void forgetChoice() { miss_ = {}; }

  std::size_t chosen() const { return chosen_; }
  // The chosen one's averaged miss, over the values' power.
  double chosenMiss() const { return miss_[chosen_]; }
  // What this symbol's steps were measured against, carrier by carrier.
  const CarrierSet& chosenReferences() const { return measuredAgainst_; }
  // The chosen reference's noise, in units of one value's.
  double referenceNoise() const;
  // A wrong step turns the reference with it, and a reference that
  // remembers passes the mistake on: each bit's llrs (two per data
  // carrier, 28) made no surer than its carrier's reference is right.
  void limitByReference(float* llrs);

 private:
  std::array<CarrierSet, kReferences> references_{};
  std::array<double, kReferences> symbolMiss_{};  // this symbol's, [value units squared]
  std::array<double, kReferences> miss_{};        // how badly each has lately foretold the values
  std::size_t chosen_ = 0;
  CarrierSet measuredAgainst_{};
  std::array<double, kCarrierCount - 1> referenceWrong_{};  // chance each data carrier's reference is turned wrong
};

}  // namespace torva
