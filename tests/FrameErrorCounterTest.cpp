// Bit and frame errors counted as frames arrive, against the same count
// over the whole lists: the receiver's lead, bit errors, lost, repeated and
// faded frames, however far the received frames trail or lead the sent.

#include "tools/FrameErrorCounter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "tools/ModemSession.h"

namespace torva {
namespace {

std::vector<CodecFrame> randomFrames(std::size_t n, std::mt19937& rng) {
  std::vector<CodecFrame> frames(n);
  for (auto& f : frames) {
    for (auto& b : f) b = static_cast<uint8_t>(rng() & 1);
  }
  return frames;
}

void expectSame(const ErrorCount& a, const ErrorCount& b) {
  EXPECT_EQ(a.bits, b.bits);
  EXPECT_EQ(a.bitErrors, b.bitErrors);
  EXPECT_EQ(a.frames, b.frames);
  EXPECT_EQ(a.frameErrors, b.frameErrors);
  EXPECT_EQ(a.leadFrames, b.leadFrames);
  EXPECT_EQ(a.slips, b.slips);
}

// Sent and received interleaved as in a link: sent frame i goes at time
// i, received frame r arrives at time r + delay (a negative delay: the
// receiver is ahead).
ErrorCount streamed(const std::vector<CodecFrame>& sent, const std::vector<CodecFrame>& received, int skip,
                    long delay, std::size_t window = FrameErrorCounter::kDefaultWindow) {
  FrameErrorCounter counter(skip, window);
  std::size_t s = 0, r = 0;
  while (s < sent.size() || r < received.size()) {
    if (s < sent.size() && (r == received.size() || long(s) <= long(r) + delay)) {
      counter.addSent(sent[s++]);
    } else {
      counter.addReceived(received[r++]);
    }
  }
  return counter.finish();
}

TEST(FrameErrorCounter, LeadAndBitErrorsAreCountedAsTheyArrive) {
  constexpr int kSkip = 10;
  // The receiver's lead: garbage frames ahead of the signal, or (negative)
  // the first sent frames never received.
  for (const int lead : {-2, 0, 4, 11}) {
    SCOPED_TRACE("lead " + std::to_string(lead));
    std::mt19937 rng(3 + unsigned(lead + 2));
    const auto sent = randomFrames(400, rng);
    std::vector<CodecFrame> received = randomFrames(std::size_t(std::max(lead, 0)), rng);
    long injected = 0, damaged = 0;
    for (std::size_t j = std::size_t(std::max(-lead, 0)); j < sent.size(); ++j) {
      CodecFrame f = sent[j];
      const int errors = j % 7 == 0 ? int(j % 4) + 1 : 0;
      for (int e = 0; e < errors; ++e) f[std::size_t(e * 11)] ^= 1;
      if (j >= kSkip) {
        injected += errors;
        damaged += errors > 0;
      }
      received.push_back(f);
    }
    const ErrorCount whole = countFrameErrors(sent, received, kSkip);
    EXPECT_EQ(whole.leadFrames, lead);
    EXPECT_EQ(whole.frames, long(sent.size()) - kSkip);
    EXPECT_EQ(whole.bits, whole.frames * kCodecBits);
    EXPECT_EQ(whole.bitErrors, injected);
    EXPECT_EQ(whole.frameErrors, damaged);
    EXPECT_EQ(whole.slips, 0);
    for (const long delay : {0L, 3L, 25L, 300L, -2L, -40L}) {
      SCOPED_TRACE(delay);
      expectSame(streamed(sent, received, kSkip, delay), whole);
    }
  }
}

// A fade: frames lost, repeated and replaced by noise; the count follows
// the slips the same way whether the frames come at once or one by one.
TEST(FrameErrorCounter, SlipsAreFollowedTheSameWayAsTheyArrive) {
  std::mt19937 rng(4);
  const auto sent = randomFrames(600, rng);
  std::vector<CodecFrame> received = randomFrames(2, rng);
  for (std::size_t j = 0; j < sent.size(); ++j) {
    if (j == 100 || j == 101 || j == 350) continue;      // lost
    if (j >= 200 && j < 206) {                            // faded into noise
      received.push_back(randomFrames(1, rng)[0]);
      continue;
    }
    received.push_back(sent[j]);
    if (j == 250 || j == 480) received.push_back(sent[j]);  // repeated
  }
  const ErrorCount whole = countFrameErrors(sent, received, 10);
  // Three lost frames and six faded ones at least; the matcher finds its
  // way back after each, so the rest is error-free.
  EXPECT_GE(whole.frameErrors, 9);
  EXPECT_LE(whole.frameErrors, 9 + 8);
  // The lead moves once for each loss (the two at 100 and 101 together)
  // and once for each repeat; the fade into noise moves nothing.
  EXPECT_EQ(whole.slips, 4);
  for (const long delay : {0L, 5L, 60L, -8L}) {
    SCOPED_TRACE(delay);
    expectSame(streamed(sent, received, 10, delay), whole);
  }
}

// The window bounds what is kept: a receiver that keeps up within it
// counts as without one, and one that delivers nothing has every frame
// counted lost, as without one.
TEST(FrameErrorCounter, ABoundedWindowCountsTheSameWhileTheReceiverKeepsUp) {
  std::mt19937 rng(5);
  const auto sent = randomFrames(2000, rng);
  std::vector<CodecFrame> received = randomFrames(3, rng);
  received.insert(received.end(), sent.begin(), sent.end());
  expectSame(streamed(sent, received, 10, 40, 64), countFrameErrors(sent, received, 10));
  const ErrorCount silent = streamed(sent, {}, 10, 0, 64);
  expectSame(silent, countFrameErrors(sent, {}, 10));
  EXPECT_EQ(silent.frameErrors, silent.frames);
  EXPECT_EQ(silent.bitErrors, silent.frames * kCodecBits / 2);
}

}  // namespace
}  // namespace torva
