/*
 * Remembers the keying hardware last described by text lines and unkeys it on request. take() only
 * updates the stored state and touches no device; unkeyAll() works from whatever was stored last,
 * the serial lines first and then the rig.
 */
#include "guard/GuardedKeying.h"

#include <sys/ioctl.h>

#include <cstdio>
#include <sstream>
#include <thread>

#include "audio/HamlibRig.h"

namespace torva {
namespace {

using Clock = std::chrono::steady_clock;

// value changes only on success; negative numbers and those above limit are refused, so the cast
// to int cannot overflow.
bool parseInt(std::istringstream& in, int limit, int& value) {
  long long parsed = -1;
  if (!(in >> parsed) || parsed < 0 || parsed > limit) return false;
  value = static_cast<int>(parsed);
  return true;
}

void say(const std::string& text) { std::fprintf(stderr, "torva-keyguard: %s\n", text.c_str()); }

}  // namespace

bool GuardedKeying::take(const std::string& line) {
  if (line == "keyed" || line == "unkeyed") {
    keyed_ = line == "keyed";
    return true;
  }
  if (line == "serial" || line.rfind("serial ", 0) == 0) {
    serialPath_ = line.size() > 7 ? line.substr(7) : std::string();
    return true;
  }
  if (line.rfind("rig ", 0) == 0) {
    std::istringstream in(line.substr(4));
    // Filled as a local and stored only once both numbers parse, so a malformed line leaves the
    // earlier rig in force.
    RigChoice rig;
    if (!parseInt(in, kMaxRigModel, rig.model) || !parseInt(in, kMaxRigSpeed, rig.speed)) return false;
    std::string port;
    if (in.peek() == ' ') in.get();
    std::getline(in, port);
    rig.port = port;
    rig_ = rig;
    return true;
  }
  return false;
}

bool GuardedKeying::unkeySerial() {
  if (serialPath_.empty()) return true;
  const int fd = lines_.openDevice(serialPath_);
  if (fd < 0) {
    say("cannot open " + serialPath_ + " to lower RTS and DTR");
    return false;
  }
  const bool lowered = lines_.clearLines(fd, TIOCM_RTS | TIOCM_DTR) == 0;
  lines_.closeDevice(fd);
  say(std::string(lowered ? "lowered" : "could not lower") + " RTS and DTR on " + serialPath_);
  return lowered;
}

bool GuardedKeying::unkeyRig(std::chrono::milliseconds persistence) {
  if (rig_.model == 0) return true;
  const auto deadline = Clock::now() + persistence;
  int problem = 0;
  do {
    const auto attempt = Clock::now();
    HamlibRig rig;
    problem = rig.open(rig_);
    if (problem == 0) problem = rig.setPtt(false);
    if (problem == 0) {
      say("unkeyed " + describeRig(rig_));
      return true;
    }
    // Counted from the start of the attempt: one that took 0.3 s is followed by a 0.7 s pause, one
    // longer than a second by none.
    std::this_thread::sleep_until(attempt + std::chrono::seconds(1));
  } while (Clock::now() < deadline);
  say("could not unkey " + describeRig(rig_) + ": " + rigProblemText(problem) + "; it may still be keyed");
  return false;
}

bool GuardedKeying::unkeyAll(std::chrono::milliseconds persistence) {
  say("the terminal ended while the transmitter may have been keyed");
  // Two separate calls, not one && expression, so that a serial failure does not skip the rig. The
  // serial lines go first because the rig may use up the whole persistence.
  const bool serial = unkeySerial();
  const bool rig = unkeyRig(persistence);
  keyed_ = !(serial && rig);
  return !keyed_;
}

}  // namespace torva
