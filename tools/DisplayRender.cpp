/*
 * Replays a recording through the receive engine and paints the display at each tick, as a
 * terminal would. The result is either the last frame of one display or a tall waterfall with one
 * row per tick. The render functions check the settings, build a DisplayRecorder, feed it block by
 * block, call finish, and only then read its pixels and size. Failures come back as false with a
 * text in error, and the caller's picture is then left untouched.
 */
#include "tools/DisplayRender.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "display/DisplayAveraging.h"
#include "display/GraphRenderer.h"
#include "base/Saturate.h"
#include "engine/SignalChain.h"
#include "tools/AudioFile.h"
#include "tools/PngFile.h"

namespace torva {

namespace {

// Serves twice: as the index of the newest waterfall line in a painted frame, and as the number of
// band marker rows that finish adds to the history.
constexpr int kHeaderRows = GraphRenderer::kScrollPictureTop;
constexpr int kRowBytes = FrameBuffer::kBytesPerRow;

// The voice output of the receive step: nobody listens here.
class DiscardWriter : public BlockWriter {
 public:
  bool writeOutputBlock(const int16_t*) override { return false; }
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

// Its result is always false, so a caller can set the message and fail in one return statement.
bool unknownMode(int displayMode, std::string& error) {
  error = "display mode " + std::to_string(displayMode) +
          " does not exist (1 scope, 2 spectrum, 3 acquisition score, 4 constellation, "
          "5 phase error per carrier, 9 waterfall, 10 scrolling waterfall)";
  return false;
}

// The band marker rows share the picture with the lines, so they are taken off the largest PNG
// height first.
constexpr std::size_t kMaxHistoryLines = std::size_t(kPngMaxDimension - kHeaderRows);

// The count is text because addBlock knows only that the limit was passed, while
// renderWaterfallHistory can give the exact number.
std::string tooManyTicks(const std::string& count) {
  return "the recording has " + count + " display ticks, more than the " + std::to_string(kMaxHistoryLines) +
         " lines one waterfall picture can hold";
}

// A whole recording through a recorder.
bool record(const std::vector<double>& samples, DisplayRecorder& recorder, std::string& error) {
  // The last block may be only partly filled; valid tells addBlock how many of its samples belong
  // to the recording, so the rest never brings on a tick. With no samples the loop is skipped and
  // finish reports the recording as too short.
  std::array<int16_t, kBlockLength> block{};
  for (std::size_t start = 0; start < samples.size(); start += kBlockLength) {
    const std::size_t valid = std::min<std::size_t>(kBlockLength, samples.size() - start);
    toBlock(samples.data() + start, valid, block.data());
    if (!recorder.addBlock(block.data(), valid, error)) return false;
  }
  return recorder.finish(error);
}

ChainOptions chainOptions(const ReceiveSettings& settings) {
  ChainOptions o;
  o.frequencyHz = settings.frequencyHz;
  // A detected burst retunes the receiver, and the band marker with it.
  o.burstLibrary = settings.detectId;
  o.enhancedDetector = settings.enhancedDetector;
  return o;
}

}  // namespace

// The pieces of the terminal that the graph needs, wired as at start-up.
struct DisplayRecorder::Terminal {
  Terminal(const ReceiveSettings& settings, int displayMode)
      : signal(chainOptions(settings)), state(signal.state), engine(signal.engine), displays(state) {
    state.squelchThreshold = settings.squelchThreshold;
    state.analogMode = settings.analog ? 1 : 0;
    state.displayMode = displayMode;
    state.detectIdBurst = settings.detectId ? 1 : 0;
    engine.setReceiver(settings.receiver);
  }
  // Must stay ahead of the members below: state and engine refer to parts of signal, displays is
  // built from state, and members are constructed in the order of their declaration.
  SignalChain signal;
  TerminalState& state;
  ProcessingEngine& engine;
  DisplayAveraging displays;
  GraphRenderer graph;
  DiscardWriter voice;
};

// The constructor does no checking and cannot report an error, so callers run this first. The
// history pseudo-mode is accepted here as well as the real display modes.
bool DisplayRecorder::check(int displayMode, const ReceiveSettings& settings, std::string& error) {
  if (displayMode != kHistory && !knownMode(displayMode)) return unknownMode(displayMode, error);
  if (!std::isfinite(settings.frequencyHz)) {
    error = "the centre frequency is not a number of Hz";
    return false;
  }
  return true;
}

DisplayRecorder::DisplayRecorder(int displayMode, const ReceiveSettings& settings)
    : mode_(displayMode),
      // The engine and the two pictures are large for a stack.
      terminal_(std::make_unique<Terminal>(settings, displayMode == kHistory ? kDisplayScrollingWaterfall
                                                                              : displayMode)) {}

DisplayRecorder::~DisplayRecorder() = default;

// A tick at time t sees only the blocks that had fully arrived by t.
bool DisplayRecorder::addBlock(const int16_t* block, std::size_t valid, std::string& error) {
  Terminal& t = *terminal_;
  // The whole block goes through the engine before ticks are counted, so a tick that falls inside
  // it is painted from the state at the block's end.
  t.engine.receiveBlock(block, t.voice);
  samples_ += valid;
  // A loop, since one block may reach past more than one tick. Each tick is painted even if only
  // the last frame is wanted, because the scrolling picture gains its lines paint by paint.
  while (nextTick_ <= samples_) {
    t.displays.updateDisplays();
    t.graph.paintGraph(t.state, t.displays);
    nextTick_ += kDisplayTickSamples;
    if (mode_ != kHistory) continue;
    // Tested before the line is added, so a recording with exactly kMaxHistoryLines ticks still
    // passes and the next tick fails.
    if (painted_ == kMaxHistoryLines) {
      error = tooManyTicks("more than " + std::to_string(kMaxHistoryLines));
      return false;
    }
    // Each paint's new line is the picture's top line, shown at window row 3.
    const uint8_t* row = t.graph.frame().data() + kHeaderRows * kRowBytes;
    // Copied at once, because the next paint changes the frame. Lines collect oldest first, which
    // makes the stored history bottom-up.
    lines_.insert(lines_.end(), row, row + kRowBytes);
    ++painted_;
  }
  return true;
}

bool DisplayRecorder::finish(std::string& error) {
  if (samples_ < static_cast<std::size_t>(kDisplayTickSamples)) {
    // Multiplying before dividing keeps the milliseconds, and the division rounds down: one sample
    // short of a tick reads as 149 ms.
    error = "the recording lasts " + std::to_string(samples_ * 1000 / kDeviceRate) +
            " ms, less than one 150 ms display tick";
    return false;
  }
  if (mode_ == kHistory) {
    // Below the newest line the band marker of the last paint, bottom row first.
    const uint8_t* frame = terminal_->graph.frame().data();
    // Counting down continues the bottom-up order, so frame row 0 ends up last. A second call
    // would append these rows again, so finish may run only once per recording.
    for (int r = kHeaderRows - 1; r >= 0; --r) {
      lines_.insert(lines_.end(), frame + r * kRowBytes, frame + (r + 1) * kRowBytes);
    }
  }
  return true;
}

// The pointer is into the recorder's own storage, and a further addBlock may move or repaint it.
// History rows are bottom-up, whereas a single frame keeps the painter's order.
const uint8_t* DisplayRecorder::pixels() const {
  return mode_ == kHistory ? lines_.data() : terminal_->graph.frame().data();
}

int DisplayRecorder::width() const { return FrameBuffer::kWidth; }

int DisplayRecorder::height() const {
  // Counts the marker rows even before finish has stored them, so size and pixels agree only after
  // it.
  return mode_ == kHistory ? static_cast<int>(kHeaderRows + painted_) : FrameBuffer::kHeight;
}

bool renderDisplay(const std::vector<double>& samples48k, int displayMode, const ReceiveSettings& settings,
                   std::vector<uint8_t>& rgb, int& width, int& height, std::string& error) {
  // Comes before check, which would also let the history pseudo-mode through.
  if (!knownMode(displayMode)) return unknownMode(displayMode, error);
  if (!DisplayRecorder::check(displayMode, settings, error)) return false;
  DisplayRecorder recorder(displayMode, settings);
  if (!record(samples48k, recorder, error)) return false;
  rgb.assign(recorder.pixels(), recorder.pixels() + FrameBuffer::kBytes);
  width = recorder.width();
  height = recorder.height();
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
  if (!DisplayRecorder::check(DisplayRecorder::kHistory, settings, error)) return false;
  const std::size_t ticks = samples48k.size() / kDisplayTickSamples;
  // Refuses an overlong recording before the costly run through the engine. One shorter than a
  // tick goes on, so that finish words that error.
  if (samples48k.size() >= static_cast<std::size_t>(kDisplayTickSamples) && ticks > kMaxHistoryLines) {
    error = tooManyTicks(std::to_string(ticks));
    return false;
  }
  DisplayRecorder recorder(DisplayRecorder::kHistory, settings);
  if (!record(samples48k, recorder, error)) return false;
  const std::size_t rows = static_cast<std::size_t>(recorder.height());
  std::vector<uint8_t> picture(rows * kRowBytes);
  for (std::size_t r = 0; r < rows; ++r) {  // the recorder's rows are bottom-up
    // For r = 0 this reads the last stored row, the top of the band marker; the oldest line comes
    // out at the bottom.
    const uint8_t* from = recorder.pixels() + (rows - 1 - r) * kRowBytes;
    std::copy(from, from + kRowBytes, picture.begin() + static_cast<std::ptrdiff_t>(r * kRowBytes));
  }
  rgb.swap(picture);
  width = recorder.width();
  height = recorder.height();
  return true;
}

}  // namespace torva
