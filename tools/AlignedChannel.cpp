/*
 * Passes each block through the simulator and drops the first delay() output samples; finish comes
 * last, as its silence pushes out the tail.
 */
#include "tools/AlignedChannel.h"

#include <algorithm>

namespace torva {

AlignedChannel::AlignedChannel(const ChannelSettings& settings, double signalPower, Sink sink)
    : channel_(settings, signalPower), skip_(channel_.delay()), sink_(std::move(sink)) {}

void AlignedChannel::process(const double* in, std::size_t n) {
  out_.resize(n);
  channel_.process(in, out_.data(), n);
  // With a delay of 100, two blocks of 60 lose 60 and then 40.
  const std::size_t cut = std::min(skip_, n);
  skip_ -= cut;
  if (cut < n) sink_(out_.data() + cut, n - cut);
}

void AlignedChannel::finish() {
  const std::vector<double> silence(channel_.delay(), 0.0);
  process(silence.data(), silence.size());
}

}  // namespace torva
