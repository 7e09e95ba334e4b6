#include "tools/FrameErrorCounter.h"

#include <algorithm>
#include <bit>

namespace torva {

namespace {

constexpr long kMaxSlip = 8;
// The lead is the offset that matches the first kLeadFrames counted frames
// best, among kFirstLead..kLastLead.
constexpr long kLeadFrames = 40;
constexpr long kFirstLead = -2;
constexpr long kLastLead = 12;
// Received frames kept behind the current match: a slip goes back at most
// kMaxSlip frames at a time.
constexpr long kBackMargin = 1024;

}  // namespace

FrameErrorCounter::FrameErrorCounter(int skip, std::size_t window)
    : skip_(skip), window_(std::max<std::size_t>(window, std::size_t(kLeadFrames))), sentBase_(skip) {}

FrameErrorCounter::Packed FrameErrorCounter::pack(const CodecFrame& frame) {
  Packed p = 0;
  for (int i = 0; i < kCodecBits; ++i) p |= Packed(frame[i] != 0) << i;
  return p;
}

bool FrameErrorCounter::lost(long rxIndex) const { return rxIndex < rxBase_ || rxIndex >= rxCount_; }

int FrameErrorCounter::distanceAt(long sentIndex, long rxIndex) const {
  // A frame never received (or long dropped from the window) differs in every bit.
  if (rxIndex < 0 || lost(rxIndex)) return kCodecBits;
  const Packed sent = sent_[std::size_t(sentIndex - sentBase_)];
  const Packed received = received_[std::size_t(rxIndex - rxBase_)];
  return std::popcount(sent ^ received);
}

void FrameErrorCounter::addSent(const CodecFrame& frame) {
  const long index = sentCount_++;
  if (index >= skip_) sent_.push_back(pack(frame));
  advance(false);
}

void FrameErrorCounter::addReceived(const CodecFrame& frame) {
  received_.push_back(pack(frame));
  ++rxCount_;
  if (received_.size() > window_) {
    received_.pop_front();
    ++rxBase_;
  }
  advance(false);
}

ErrorCount FrameErrorCounter::finish() {
  ended_ = true;
  advance(true);
  return count_;
}

// Decides what the frames so far decide: the lead once the first counted
// frames and the received ones they may match are in, then each sent frame
// once every received frame it may match is in. A receiver that falls more
// than the window behind has its oldest sent frames judged as they stand.
void FrameErrorCounter::advance(bool force) {
  if (!leadKnown_) {
    const bool decided =
        force || sent_.size() > window_ ||
        (sentCount_ >= skip_ + kLeadFrames && rxCount_ > skip_ + kLeadFrames - 1 + kLastLead);
    if (!decided) return;
    findLead();
  }
  while (!sent_.empty()) {
    const bool decided = force || sent_.size() > window_ || sentBase_ + lead_ + kMaxSlip < rxCount_;
    if (!decided) return;
    matchNext();
  }
}

void FrameErrorCounter::findLead() {
  const long end = std::min(skip_ + kLeadFrames, sentCount_);
  long best = -1;
  for (long candidate = kFirstLead; candidate <= kLastLead; ++candidate) {
    long total = 0;
    for (long j = skip_; j < end; ++j) total += distanceAt(j, j + candidate);
    if (best < 0 || total < best) {
      best = total;
      lead_ = candidate;
    }
  }
  count_.leadFrames = lead_;
  leadKnown_ = true;
}

void FrameErrorCounter::matchNext() {
  const long j = sentBase_;
  int d = distanceAt(j, j + lead_);
  if (d > kCodecBits / 4) {
    // After a fade the receiver may have skipped or repeated a few frames.
    // A random frame lies within 6 bits of a sent one with a probability
    // near 1e-9, so a match that close is the sent frame.
    for (long slip = 1; slip <= kMaxSlip; ++slip) {
      bool found = false;
      for (long sign : {-1L, 1L}) {
        const int alt = distanceAt(j, j + lead_ + sign * slip);
        if (alt <= kCodecBits / 9 && alt < d) {
          d = alt;
          lead_ += sign * slip;
          ++count_.slips;
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  const bool missing = j + lead_ < 0 || lost(j + lead_);
  count_.bits += kCodecBits;
  // A frame never received is a lost frame; its bits count as guessed.
  count_.bitErrors += missing ? kCodecBits / 2 : d;
  count_.frames += 1;
  count_.frameErrors += (missing || d > 0) ? 1 : 0;
  sent_.pop_front();
  ++sentBase_;
  while (!received_.empty() && rxBase_ < sentBase_ + lead_ - kMaxSlip - kBackMargin) {
    received_.pop_front();
    ++rxBase_;
  }
}

}  // namespace torva
