#pragma once
// Whole files in and out of torva-modem, for tests and benches: a recording
// read into memory, a WAV or a text written in one go. torva-modem itself
// streams through AudioReader, OutputFile and WavWriter, which these wrap.
// Inputs at other rates or with more channels come out as 48000/s mono;
// outputs are 48000/s mono 16-bit WAV, written to a temporary file and
// renamed so an existing file is never left half-written.

#include <cstdint>
#include <string>
#include <vector>

#include "base/SignalPlan.h"
#include "base/SystemText.h"

namespace torva {


// Reads path into 48000/s mono samples in 16-bit sample units
// (-32768..32767 scale). On failure returns false with one clear line in error
// and leaves samples as they were.
bool readAudio48k(const std::string& path, std::vector<double>& samples, std::string& error);

// Writes 48000/s mono 16-bit WAV atomically.
bool writeWav48k(const std::string& path, const std::vector<int16_t>& samples, std::string& error);

// Writes text atomically (temporary file in the same directory, then rename).
bool writeFileAtomic(const std::string& path, const std::string& content, std::string& error);

// A library's message as one of ours: one line, no full stop at the end.
std::string oneLine(const char* text);
// The system's text for an errno value.

}  // namespace torva
