// A minute of operating the terminal on the simulated port, at several
// times real time: every frame of every over comes back intact and in
// order (but for the receiver's lock-in at the start of an over and the
// output pool dropped at its end), every burst sent to a listening
// receiver is detected, the callsign sent is the one heard, and at the end
// the thread stops in time with the transmitter unkeyed. The hour-long
// run with memory figures is bench/SoakRun.cpp.

#include <gtest/gtest.h>

#include "SoakScenario.h"
#include "audio/SoundDeviceLayer.h"

namespace torva::soak {
namespace {

// Sanitizers slow the processing thread several times over; the simulated
// clock must stay within what it can keep up with.
#if defined(__SANITIZE_THREAD__)
constexpr double kSpeed = 2;
constexpr double kAudioSeconds = 30;
#elif defined(__SANITIZE_ADDRESS__)
constexpr double kSpeed = 4;
constexpr double kAudioSeconds = 40;
#else
constexpr double kSpeed = 6;  // the input ring then covers 213 ms of a busy machine's scheduling
constexpr double kAudioSeconds = 60;
#endif

// Frames an over may lose at its end: the output pool's 16 queued blocks
// are dropped when the over ends, and the last frames still sit in the
// receiver's pipeline. At its start it may lose frames until the receiver
// has locked, within kLockInFrames.
constexpr int kTailAllowance = SoundDeviceLayer::kOutputBuffers + 4;

TEST(Soak, AMinuteOfOperatingLosesNoFrameAndLeavesTheTransmitterUnkeyed) {
  SoakSettings settings;
  settings.audioSeconds = kAudioSeconds;
  settings.speed = kSpeed;
  settings.seed = 20261222;
  // Long enough overs that each one's callsign line is checked.
  settings.shortestOverSeconds = 5;
  settings.longestOverSeconds = 7;
  const SoakReport r = runSoak(settings);
  RecordProperty("soak", describe(r));
  SCOPED_TRACE(describe(r));
  EXPECT_GE(r.audioSeconds, kAudioSeconds);
  EXPECT_GE(r.digitalOvers - r.laggedOvers, 2) << "too few overs ran at the simulated clock's pace";
  EXPECT_GE(r.callsignChecks, 1);
  EXPECT_TRUE(r.problems.empty());
  EXPECT_EQ(r.gapFrames, 0);
  EXPECT_EQ(r.framesOutOfOrder, 0);
  EXPECT_LE(r.worstLead, kLockInFrames);
  EXPECT_LE(r.worstTail, kTailAllowance);
  EXPECT_GE(r.framesReceived, r.framesEncoded - r.digitalOvers * (kLockInFrames + kTailAllowance));
  EXPECT_EQ(r.burstsDetected, r.burstsExpected);
  EXPECT_EQ(r.callsignMismatches, 0);
  EXPECT_TRUE(r.stoppedInTime);
  EXPECT_FALSE(r.keyedAtEnd);
}

}  // namespace
}  // namespace torva::soak
