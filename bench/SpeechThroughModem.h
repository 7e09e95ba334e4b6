#pragma once
// Speech frames through the transmitter, a simulated channel and a
// receiver, for the benches that judge what the receivers' decisions are
// worth to the voice codec.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "dsp/CodecAdapter.h"
#include "dsp/InstanceCodec.h"
#include "tools/ChannelSimulator.h"
#include "tools/CodecFrame.h"
#include "tools/ModemSession.h"

namespace torva {

// The frames a fresh codec makes of speech at 48000/s, through the
// terminal's encode path; speech added later continues the same over (the
// codec keeps its state). A last part of a block is left out.
class SpeechFrames {
 public:
  SpeechFrames() { adapter_.codecInit(); }
  void add(const std::vector<double>& speech48k);
  const std::vector<CodecFrame>& frames() const { return frames_; }

 private:
  InstanceCodec codec_;
  CodecAdapter adapter_{codec_};
  std::vector<CodecFrame> frames_;
};

// The frames as sent, after the channel (noise in 3 kHz at snrDb against
// the whole signal's power).
std::vector<double> sendThrough(const std::vector<CodecFrame>& frames, ChannelModel model, double snrDb,
                                uint64_t seed);

// Every frame the receiver completes, with its LLRs: the squelch open.
ReceiveResult receiveFrames(ReceiverKind kind, const std::vector<double>& signal);

int bitDistance(const CodecFrame& a, const CodecFrame& b);

// The lead j - i (within +-widest) of sent frame j over received frame i
// that most bits agree on, over received frames from..from + count.
int bestLead(const std::vector<CodecFrame>& sent, const std::vector<CodecFrame>& got, std::size_t from,
             std::size_t count, int widest);

}  // namespace torva
