#pragma once
// What every fuzz target asserts besides "no crash, no sanitizer report":
// no value that is not a number (or is infinite) reaches the record the
// GUI reads. A finding prints the field and aborts, so libFuzzer keeps the
// input as a crash.

#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "engine/TerminalState.h"

namespace torva::fuzz {

[[noreturn]] inline void fail(const char* what, double value, std::size_t index = 0) {
  std::fprintf(stderr, "fuzz finding: %s[%zu] = %g\n", what, index, value);
  std::abort();
}

inline void checkFinite(const char* what, double value) {
  if (!std::isfinite(value)) fail(what, value);
}

template <typename Array>
void checkFiniteArray(const char* what, const Array& values) {
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double v = values.load(i);
    if (!std::isfinite(v)) fail(what, v, i);
  }
}

// Every double of the shared record.
inline void checkTerminalState(const TerminalState& s) {
  checkFinite("centreFrequency", s.centreFrequency);
  checkFinite("phaseErrorPower", s.phaseErrorPower);
  checkFinite("timingMarker", s.timingMarker);
  checkFiniteArray("analysisWindow", s.analysisWindow);
  checkFiniteArray("spectrumBins", s.spectrumBins);
  checkFiniteArray("constellationTraceRe", s.constellationTraceRe);
  checkFiniteArray("constellationTraceIm", s.constellationTraceIm);
  checkFiniteArray("carrierPhaseErrors", s.carrierPhaseErrors);
}

// Reads fuzz bytes as a stream of typed values; past the end it gives zeros.
class ByteReader {
 public:
  ByteReader(const uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t remaining() const { return size_ - position_; }
  template <typename T>
  T take() {
    unsigned char bytes[sizeof(T)] = {};
    const std::size_t n = remaining() < sizeof(T) ? remaining() : sizeof(T);
    std::memcpy(bytes, data_ + position_, n);
    position_ += n;
    T value;
    std::memcpy(&value, bytes, sizeof(T));
    return value;
  }

 private:
  const uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

}  // namespace torva::fuzz
