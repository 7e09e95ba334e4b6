#pragma once
// Whole recordings through the engine's block steps, from the zero state the
// terminal starts in: what torva-modem's commands, the tests and the
// benchmarks run.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace torva {

inline constexpr int kCodecBitCount = 54;
using CodecFrame = std::array<uint8_t, kCodecBitCount>;

struct TransmitSettings {
  std::string callsign = "NOCALL";
  double frequencyHz = 1500.0;
  bool split = false;
  bool alc = false;
  bool idBurst = false;  // the identification burst ahead of the first frame
};

// One transmit block per frame (no lead-in), then a tail of silence-bearing
// blocks that flushes the modulator's tails and filters.
std::vector<int16_t> transmitFrames(const std::vector<CodecFrame>& frames,
                                    const TransmitSettings& settings);

// The same with speech (48000/s, sample units) through the voice codec in
// place of prepared frames: one frame per 40 ms of input, the last block
// padded with silence.
std::vector<int16_t> transmitSpeech(const std::vector<double>& speech,
                                    const TransmitSettings& settings);

struct ReceiveSettings {
  double frequencyHz = 1500.0;
  int squelchThreshold = 7;
  bool analog = false;
  bool detectId = false;  // look for identification bursts
};

struct ReceiveResult {
  std::vector<CodecFrame> frames;  // every frame taken, squelch open or not
  int squelchOpenFrames = 0;
  std::vector<std::string> callsigns;  // lines completed while the squelch was open
  std::vector<double> bursts;          // frequencies [Hz] of detected bursts
  double centreFrequencyHz = 0.0;
  double phaseErrorPower = 0.0;
  std::vector<double> centrePerBlock;  // centreFrequency after each block
  std::vector<uint8_t> squelchPerBlock;  // squelchOpen after each block
};

// The receive chain from the zero state, fed one 1920-sample block at a
// time (from a file or a live device). Callsign lines completed while the
// squelch is open and detected bursts are reported as they come.
class ReceiveSession {
 public:
  ReceiveSession(const ReceiveSettings& settings, std::vector<int16_t>* voice,
                 std::function<void(const std::string&)> onCallsign,
                 std::function<void(double)> onBurst);
  ~ReceiveSession();
  void receiveBlock(const int16_t* block);
  const ReceiveResult& result() const { return result_; }

 private:
  struct Chain;
  std::unique_ptr<Chain> chain_;
  std::vector<int16_t>* voice_;
  std::function<void(const std::string&)> onCallsign_;
  std::function<void(double)> onBurst_;
  ReceiveResult result_;
};

// Receives a 48000/s recording (sample units), block by block; the last
// block is padded with silence. voice, when given, gets one block per input
// block: the last voice block written during it (decoded speech, or the
// input itself in analog mode), or silence.
ReceiveResult receiveSamples(const std::vector<double>& samples, const ReceiveSettings& settings,
                             std::vector<int16_t>* voice = nullptr,
                             const std::function<void(const std::string&)>& onCallsign = {},
                             const std::function<void(double)>& onBurst = {});

struct ErrorCount {
  long bits = 0;
  long bitErrors = 0;
  long frames = 0;
  long frameErrors = 0;
  long leadFrames = 0;  // received frames before the first sent one
};

// Matches received frames to the sent ones from sent frame `skip` on,
// following the receiver's lead and the slips of a few frames that a fade
// can cause.
ErrorCount countFrameErrors(const std::vector<CodecFrame>& sent,
                            const std::vector<CodecFrame>& received, int skip);

}  // namespace torva
