#pragma once
// Whole recordings through the engine's block steps, from the zero state the
// terminal starts in, for the tests and the benchmarks: vectors in and out,
// over the streaming sessions that torva-modem's commands run.

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tools/CodecFrame.h"
#include "tools/FrameErrorCounter.h"
#include "tools/ReceiveSession.h"
#include "tools/TransmitSession.h"

namespace torva {

// One transmit block per frame (no lead-in), then a tail of silence-bearing
// blocks that flushes the modulator's tails and filters.
std::vector<int16_t> transmitFrames(const std::vector<CodecFrame>& frames,
                                    const TransmitSettings& settings);

// The same with speech (48000/s, sample units) through the voice codec in
// place of prepared frames: one frame per 40 ms of input, the last block
// padded with silence.
std::vector<int16_t> transmitSpeech(const std::vector<double>& speech,
                                    const TransmitSettings& settings);

struct ReceiveResult {
  std::vector<CodecFrame> frames;  // every frame taken, squelch open or not
  std::vector<std::array<float, kCodecBits>> llrs;  // each one's bits' log P(1)/P(0)
  int squelchOpenFrames = 0;
  std::vector<std::string> callsigns;  // lines completed while the squelch was open
  std::vector<double> bursts;          // frequencies [Hz] of detected bursts
  double centreFrequencyHz = 0.0;
  double phaseErrorPower = 0.0;
  std::vector<double> centrePerBlock;  // centreFrequency after each block
  std::vector<uint8_t> squelchPerBlock;  // squelchOpen after each block
};

// Receives a 48000/s recording (sample units), block by block; the last
// block is padded with silence. voice, when given, gets one block per input
// block: the last voice block written during it (decoded speech, or the
// input itself in analog mode), or silence.
ReceiveResult receiveSamples(const std::vector<double>& samples, const ReceiveSettings& settings,
                             std::vector<int16_t>* voice = nullptr,
                             const std::function<void(const std::string&)>& onCallsign = {},
                             const std::function<void(double)>& onBurst = {});

// Matches received frames to the sent ones from sent frame `skip` on,
// following the receiver's lead and the slips of a few frames that a fade
// can cause.
ErrorCount countFrameErrors(const std::vector<CodecFrame>& sent,
                            const std::vector<CodecFrame>& received, int skip);

// A 48000/s sample (sample units) as the 16-bit sample a block carries.
int16_t toBlockSample(double v);
// The 1920-sample block made of samples[0..valid), padded with silence.
void toBlock(const double* samples, std::size_t valid, int16_t* block);

}  // namespace torva
