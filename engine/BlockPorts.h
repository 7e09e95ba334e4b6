#pragma once
// The seams between the engine's block steps and what surrounds them: the
// output device (or a file), the voice codec adapter and the
// mode-identification library. The processing thread and torva-modem plug
// in their own implementations.

#include <cstdint>

namespace torva {

class BlockWriter {
 public:
  virtual ~BlockWriter() = default;
  // Queues one 1920-sample block at 48000/s; true on an underrun or a drop.
  virtual bool writeOutputBlock(const int16_t* block) = 0;
};

class VoiceCodecPort {
 public:
  virtual ~VoiceCodecPort() = default;
  // 1920 samples at 48000/s -> 54 codec bits, one per byte in bit 0.
  virtual void codecEncode(const int16_t* in, uint8_t* bits) = 0;
  // 54 codec bits (bytes 0 or 1) -> 1920 samples at 48000/s.
  virtual void codecDecode(const uint8_t* bits, int16_t* out) = 0;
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

}  // namespace torva
