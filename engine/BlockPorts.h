#pragma once
// The seams between the engine's block steps and what surrounds them: the
// output device (or a file), the voice codec adapter and the
// mode-identification library. The processing thread and torva-modem plug
// in their own implementations.

#include <cstdint>

#include "dsp/VoiceCodecPort.h"

namespace torva {

class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  // Queues one 1920-sample block at 48000/s; true on an underrun or a drop.
  virtual bool writeOutputBlock(const int16_t* block) = 0;
};

class IdBurstPort {
 public:
  virtual ~IdBurstPort() = default;
  // 960 samples at 6000/s; non-zero once a burst has been detected.
  virtual int vornCheck(const double* samples) = 0;
  // The detected burst's frequency [Hz].
  virtual double getrsfreq() = 0;
  // Prepares a burst at frequency [Hz].
  virtual int vornEncode(double frequency) = 0;
  // Fills one 1920-sample block; non-zero while the burst continues.
  virtual int vornGet(int16_t* block) = 0;
};

// A burst detector fed the receive stream itself rather than the analysis
// window; the engine uses it in place of IdBurstPort::vornCheck.
class BurstDetectorPort {
 public:
  virtual ~BurstDetectorPort() = default;
  // One block of 480 samples at 12000/s. True when a burst was detected,
  // with its base frequency [Hz] in frequencyHz.
  virtual bool detectBurst(const double* block12k, double& frequencyHz) = 0;
  // The next block does not follow the last one given.
  virtual void restart() {}
};

}  // namespace torva
