#pragma once
// The channel simulator's output aligned with its input and of the same
// length, streamed: the simulator's own delay is cut off the front and
// flushed out with silence at the end.

#include <cstddef>
#include <functional>
#include <vector>

#include "tools/ChannelSimulator.h"

namespace torva {

class AlignedChannel {
 public:
  // Gets the aligned output as it comes, in pieces of any length.
  using Sink = std::function<void(const double* samples, std::size_t count)>;

  // signalPower: meanPower of the whole input, as ChannelSimulator takes it.
  AlignedChannel(const ChannelSettings& settings, double signalPower, Sink sink);
  void process(const double* in, std::size_t n);
  // After the last input: the rest of the output.
  void finish();

 private:
  ChannelSimulator channel_;
  std::size_t skip_;  // output samples still to cut off the front
  std::vector<double> out_;
  Sink sink_;
};

}  // namespace torva
