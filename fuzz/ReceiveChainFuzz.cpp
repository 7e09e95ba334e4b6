// The receive chain on any 16-bit audio: a fresh engine per input, the
// first bytes choosing the operating options (analog pass-through, burst
// detection, squelch, a retune), the rest played in as 1920-sample blocks
// at 48000/s. After every block no double in the shared record may be a
// non-number or infinite.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/SignalChain.h"
#include "fuzz/FuzzChecks.h"

namespace {

using torva::ProcessingEngine;

class DiscardingWriter : public torva::BlockWriter {
 public:
  bool writeOutputBlock(const int16_t*) override { return false; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  torva::fuzz::ByteReader in(data, size);
  const auto options = in.take<uint8_t>();
  const auto retuneTo = in.take<uint16_t>();

  // Fresh codec and burst-library instances: each input starts from the
  // terminal's start-up state, whatever the inputs before it did.
  torva::ChainOptions chainOptions;
  chainOptions.voiceCodec = true;
  chainOptions.burstLibrary = true;
  auto chain = std::make_unique<torva::SignalChain>(chainOptions);
  torva::TerminalState& state = chain->state;
  ProcessingEngine* engine = &chain->engine;
  state.analogMode = options & 1;
  state.detectIdBurst = (options >> 1) & 1;
  state.squelchThreshold = (options >> 2) & 15;

  DiscardingWriter output;
  std::array<int16_t, torva::kBlockLength> block{};
  int blocks = 0;
  while (in.remaining() > 0) {
    for (auto& s : block) s = in.take<int16_t>();
    if ((options & 0x40) != 0 && blocks == 1) {
      // What a click on the display does: a new centre within the passband.
      state.centreFrequency = 500.0 + retuneTo % 2500;
      state.retunePending = 1;
    }
    engine->receiveBlock(block.data(), output);
    torva::fuzz::checkTerminalState(state);
    ++blocks;
  }
  return 0;
}
