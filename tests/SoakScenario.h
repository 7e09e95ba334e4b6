#pragma once
// A long operating session of the terminal on the simulated sound port,
// run faster than real time: the processing thread alternates between
// transmitting "overs" into the radio output and receiving them back from
// the radio input (a loop through a noisy channel), while a second thread
// acts as the operator and the GUI timer: it switches between receive and
// transmit, reselects devices (now and then one that cannot be opened),
// changes the callsign and the keying port, toggles every option, sends
// identification bursts, clicks into the display and switches display
// modes, repainting the graph on every tick. Every frame carries its number and a check pattern, so
// the frames received back can be matched one by one with those sent.
//
// The ctest suite runs a minute of audio (tests/SoakTest.cpp); the bench
// command torva_soak runs an hour or more (bench/SoakRun.cpp).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace torva::soak {

// The first frames of an over, while the receiver is still settling on the
// new signal [frames]: losses there are counted apart.
inline constexpr int kLockInFrames = 32;

struct SoakSettings {
  double audioSeconds = 60;  // [s] of audio through the processing thread
  double speed = 10;         // simulated clock rate over real time
  unsigned seed = 1;
  double noiseRms = 60;         // [sample units], always on the radio input
  double shortestOverSeconds = 2;
  double longestOverSeconds = 8;
  // Called about once per over with the audio seconds done so far.
  std::function<void(double)> progress;
};

struct SoakReport {
  double audioSeconds = 0;  // what the simulated devices moved
  double wallSeconds = 0;
  int overs = 0, digitalOvers = 0, analogOvers = 0;
  long framesEncoded = 0;     // by the transmit cycles, digital overs only
  long framesReceived = 0;    // received back intact, each matched to its number
  long framesOutOfOrder = 0;  // received twice, or before an earlier one
  long lockInLosses = 0;      // missing within an over's first kLockInFrames, before the first one heard included
  long gapFrames = 0;         // missing after that, up to the last frame heard
  int laggedOvers = 0;        // the processing thread fell behind the simulated clock
  long lagLosses = 0;         // frames missing after lock-in in those overs
  int worstLead = 0;          // frames of an over lost before the receiver locked
  int worstTail = 0;          // frames at the end of an over not received
  int burstsSent = 0, burstsExpected = 0, burstsDetected = 0;
  int callsignChecks = 0, callsignMismatches = 0;
  int callsignChanges = 0, reselections = 0, failedOpens = 0, retunes = 0, clicks = 0, ticks = 0;
  int optionToggles = 0, keyingPortChanges = 0, displayModeChanges = 0;
  bool nonNumberSeen = false;  // in the shared record, on some tick
  bool keyedAtEnd = false;
  bool stoppedInTime = false;
  long rssAfterWarmUpKb = 0, peakRssAfterWarmUpKb = 0, rssEndKb = 0, peakRssKb = 0;
  std::vector<std::string> problems;  // one line each
};

SoakReport runSoak(const SoakSettings& settings);

// A few lines of figures, for logs and the bench.
std::string describe(const SoakReport& report);

}  // namespace torva::soak
