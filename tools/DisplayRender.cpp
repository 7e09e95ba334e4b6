#include "tools/DisplayRender.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"
#include "dsp/Saturate.h"
#include "engine/ProcessingEngine.h"
#include "engine/TerminalState.h"
#include "engine/VornPort.h"
#include "tools/AudioFile.h"
#include "tools/PngFile.h"
#include "vorn/vorn.h"

namespace torva {

namespace {

constexpr int kBlock = ProcessingEngine::kBlockLength;
constexpr int kHeaderRows = GraphRenderer::kScrollPictureTop;
constexpr int kRowBytes = FrameBuffer::kBytesPerRow;

// The voice output of the receive step: nobody listens here.
class DiscardWriter : public BlockWriter {
 public:
  bool writeOutputBlock(const int16_t*) override { return false; }
};

// The pieces of the terminal that the graph needs, wired as at start-up.
struct Terminal {
  explicit Terminal(const ReceiveSettings& settings, int displayMode) : engine(state), displays(state) {
    state.squelchThreshold = settings.squelchThreshold;
    state.analogMode = settings.analog ? 1 : 0;
    state.displayMode = displayMode;
    engine.initSpectrumTables();
    engine.modemInit();
    state.centreFrequency = settings.frequencyHz;
    engine.retune(settings.frequencyHz);
    if (settings.detectId) {
      // A detected burst retunes the receiver, and the band marker with it.
      init_vorn();
      state.detectIdBurst = 1;
      engine.setIdBurst(&vorn, {});
    }
  }
  TerminalState state;
  ProcessingEngine engine;
  VornPort vorn;
  DisplayAveraging displays;
  GraphRenderer graph;
};

bool knownMode(int mode) {
  switch (mode) {
    case kDisplayScope:
    case kDisplaySpectrum:
    case kDisplayAcquisition:
    case kDisplayConstellation:
    case kDisplayPhaseError:
    case kDisplayWaterfall:
    case kDisplayScrollingWaterfall:
      return true;
    default:
      return false;
  }
}

bool checkInput(const std::vector<double>& samples, int displayMode, const ReceiveSettings& settings,
                std::string& error) {
  if (!knownMode(displayMode)) {
    error = "display mode " + std::to_string(displayMode) +
            " does not exist (1 scope, 2 spectrum, 3 acquisition score, 4 constellation, "
            "5 phase error per carrier, 9 waterfall, 10 scrolling waterfall)";
    return false;
  }
  if (!std::isfinite(settings.frequencyHz)) {
    error = "the centre frequency is not a number of Hz";
    return false;
  }
  if (samples.size() < static_cast<std::size_t>(kDisplayTickSamples)) {
    error = "the recording lasts " + std::to_string(samples.size() * 1000 / kDeviceRate) +
            " ms, less than one 150 ms display tick";
    return false;
  }
  return true;
}

// Runs the recording block by block; a tick at time t sees only the blocks
// that had fully arrived by t. afterPaint(graph) follows every tick's paint.
template <typename AfterPaint>
void runTerminal(const std::vector<double>& samples, Terminal& t, AfterPaint afterPaint) {
  DiscardWriter voice;
  std::array<int16_t, kBlock> block{};
  std::size_t nextTick = kDisplayTickSamples;
  for (std::size_t start = 0; start < samples.size(); start += kBlock) {
    for (int i = 0; i < kBlock; ++i) {
      const std::size_t n = start + i;
      block[i] = n < samples.size() ? toSample16(std::nearbyint(samples[n])) : 0;
    }
    t.engine.receiveBlock(block.data(), voice);
    const std::size_t arrived = start + kBlock;
    while (nextTick <= arrived && nextTick <= samples.size()) {
      t.displays.updateDisplays();
      t.graph.paintGraph(t.state, t.displays);
      afterPaint(t.graph);
      nextTick += kDisplayTickSamples;
    }
  }
}

}  // namespace

bool renderDisplay(const std::vector<double>& samples48k, int displayMode, const ReceiveSettings& settings,
                   std::vector<uint8_t>& rgb, int& width, int& height, std::string& error) {
  if (!checkInput(samples48k, displayMode, settings, error)) return false;
  // The engine and the two pictures are large for a stack.
  auto terminal = std::make_unique<Terminal>(settings, displayMode);
  runTerminal(samples48k, *terminal, [](const GraphRenderer&) {});
  const uint8_t* frame = terminal->graph.frame().data();
  rgb.assign(frame, frame + FrameBuffer::kBytes);
  width = FrameBuffer::kWidth;
  height = FrameBuffer::kHeight;
  return true;
}

bool renderDisplay(const std::vector<double>& samples48k, int displayMode, double centreHz,
                   std::vector<uint8_t>& rgb, int& width, int& height, std::string& error) {
  ReceiveSettings settings;
  settings.frequencyHz = centreHz;
  return renderDisplay(samples48k, displayMode, settings, rgb, width, height, error);
}

bool renderWaterfallHistory(const std::vector<double>& samples48k, const ReceiveSettings& settings,
                            std::vector<uint8_t>& rgb, int& width, int& height, std::string& error) {
  if (!checkInput(samples48k, kDisplayScrollingWaterfall, settings, error)) return false;
  const std::size_t ticks = samples48k.size() / kDisplayTickSamples;
  if (ticks > static_cast<std::size_t>(kPngMaxDimension - kHeaderRows)) {
    error = "the recording has " + std::to_string(ticks) + " display ticks, more than the " +
            std::to_string(kPngMaxDimension - kHeaderRows) + " lines one waterfall picture can hold";
    return false;
  }
  auto terminal = std::make_unique<Terminal>(settings, kDisplayScrollingWaterfall);
  // Each paint's new line is the picture's top line, shown at window row 3.
  std::vector<uint8_t> lines;
  lines.reserve(ticks * kRowBytes);
  runTerminal(samples48k, *terminal, [&lines](const GraphRenderer& graph) {
    const uint8_t* row = graph.frame().data() + kHeaderRows * kRowBytes;
    lines.insert(lines.end(), row, row + kRowBytes);
  });
  const std::size_t painted = lines.size() / kRowBytes;
  std::vector<uint8_t> picture((kHeaderRows + painted) * kRowBytes);
  const uint8_t* frame = terminal->graph.frame().data();
  std::copy(frame, frame + kHeaderRows * kRowBytes, picture.begin());
  for (std::size_t k = 0; k < painted; ++k) {  // newest first
    const auto from = lines.begin() + static_cast<std::ptrdiff_t>((painted - 1 - k) * kRowBytes);
    std::copy(from, from + kRowBytes, picture.begin() + static_cast<std::ptrdiff_t>((kHeaderRows + k) * kRowBytes));
  }
  rgb.swap(picture);
  width = FrameBuffer::kWidth;
  height = static_cast<int>(kHeaderRows + painted);
  return true;
}

}  // namespace torva
