#pragma once
// How the audio layer tells the operator about its sound devices, the
// keying port, the CAT rig and the SDR loop library: one line of plain text
// at a time, without its line end, possibly from the processing thread (or
// the CAT worker). The terminal
// shows them in its text line; by default they go to standard error.

#include <cstdio>
#include <functional>

namespace torva {

using StatusLines = std::function<void(const char* line)>;

inline void printStatusLine(const char* line) { std::fprintf(stderr, "%s\n", line); }

}  // namespace torva
