// ReadRX values from the SDR loop library, whatever doubles it hands over:
// a real library (the test loop, loaded through dlopen like any other)
// serves the fuzz input as its blocks, the sound device layer reads them
// with the loop input selected, and the receive chain takes them. Every
// sample must be the double truncated toward zero and saturated to 16 bits
// (NaN as 0), and nothing that is not a number may reach the shared record.

#include <dlfcn.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <cstdlib>
#include <limits>
#include <vector>

#include "audio/LoopLibrary.h"
#include "audio/SimulatedPort.h"
#include "audio/SoundDeviceLayer.h"
#include "engine/ProcessingEngine.h"
#include "engine/SignalChain.h"
#include "engine/TerminalState.h"
#include "fuzz/FuzzChecks.h"

namespace {

using torva::ProcessingEngine;
constexpr int kBlock = torva::kBlockLength;

class DiscardingWriter : public torva::BlockWriter {
 public:
  bool writeOutputBlock(const int16_t*) override { return false; }
};

// The plain reference: what the conversion must give.
int16_t expectedSample(double v) {
  if (std::isnan(v)) return 0;
  const double t = std::trunc(v);
  if (t <= -32768.0) return -32768;
  if (t >= 32767.0) return 32767;
  return static_cast<int16_t>(t);
}

struct Loop {
  using SetValues = void (*)(const double*, int);
  using SetResult = void (*)(unsigned char, double);

  Loop() {
    if (!library.loadLoopLibrary(TORVA_FUZZLOOP_DIR)) std::abort();
    // The same file is already mapped; this only finds its test controls.
    void* handle = dlopen(TORVA_FUZZLOOP_DIR "/libloop.so", RTLD_NOW | RTLD_NOLOAD);
    if (handle == nullptr) std::abort();
    setValues = reinterpret_cast<SetValues>(dlsym(handle, "TestLoop_setReadValues"));
    setResult = reinterpret_cast<SetResult>(dlsym(handle, "TestLoop_setReadResult"));
    if (setValues == nullptr || setResult == nullptr) std::abort();
  }
  torva::LoopLibrary library;
  SetValues setValues = nullptr;
  SetResult setResult = nullptr;
};

Loop& loop() {
  static Loop instance;
  return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  Loop& l = loop();
  torva::fuzz::ByteReader in(data, size);

  torva::SimulatedPort port({}, {});
  torva::SoundDeviceLayer devices(port, l.library, [](const char*) {});
  devices.enumerateSoundDevices(48000, TORVA_FUZZLOOP_DIR);
  if (!devices.loopLibraryPresent()) std::abort();
  devices.selectInputDevice(devices.inputDeviceCount() - 1, true);  // SDR Loop In Device
  devices.startInput(kBlock);

  auto chain = std::make_unique<torva::SignalChain>();
  torva::TerminalState& state = chain->state;
  ProcessingEngine* engine = &chain->engine;
  state.detectIdBurst = 1;
  DiscardingWriter output;

  std::vector<double> values(kBlock);
  std::array<int16_t, kBlock> block{};
  while (in.remaining() > 0) {
    const auto refused = in.take<uint8_t>() == 0xff;
    for (auto& v : values) v = in.take<double>();
    l.setValues(values.data(), kBlock);
    l.setResult(refused ? 0 : 1, values[0]);
    const auto before = block;
    const bool failed = devices.readInputBlock(block.data()) == torva::ReadStatus::Failed;
    if (failed != refused) torva::fuzz::fail("readInputBlock result", failed);
    for (int i = 0; i < kBlock; ++i) {
      const int16_t want = refused ? before[i] : expectedSample(values[i]);
      if (block[i] != want) torva::fuzz::fail("converted sample", values[i], i);
    }
    engine->receiveBlock(block.data(), output);
    torva::fuzz::checkTerminalState(state);
  }
  devices.releaseSoundDevices();
  return 0;
}
