#pragma once
// The graph window's pictures, drawn without a window system: a 400 x 260
// RGB frame buffer, the four pens, lines drawn the way GDI draws them, and
// paintGraph for the seven displays. The desktop program shows frame() with
// one image blit per repaint; tests read its pixels.
//
// Inputs per paint: analysisWindow, constellationTraceRe/Im, timingMarker,
// centreFrequency and displayMode from the TerminalState, displaySpectrum
// and phaseErrorTrace from the GUI timer's averaging (DisplayAveraging).
// State kept between paints: the frame itself (the waterfalls draw over what
// was there), waterfallRow, the scrolling picture and its first-use flag.

#include <array>
#include <cstdint>
#include <span>

#include "engine/TerminalState.h"

namespace torva {

class DisplayAveraging;

struct Rgb {
  uint8_t red = 0;
  uint8_t green = 0;
  uint8_t blue = 0;
  friend constexpr bool operator==(const Rgb&, const Rgb&) = default;
};

// Pens: solid, one pixel wide.
inline constexpr Rgb kGreenPen{0, 255, 0};
inline constexpr Rgb kBluePen{0, 0, 255};
inline constexpr Rgb kRedPen{255, 0, 0};
inline constexpr Rgb kBlackPen{0, 0, 0};
// Single-pixel colours of the constellation.
inline constexpr Rgb kConstellationCentre{200, 200, 200};
inline constexpr Rgb kConstellationPoint{0, 200, 0};

// Waterfall colour of one displaySpectrum value: v = trunc(2 d), at least 0,
// runs through blue (0..254), then adds green (255..509), then red
// (510..764); 765 and above is white.
Rgb waterfallColour(double d);

// Display coordinates are clamped to this magnitude before drawing: far
// outside any window, and small enough that line arithmetic cannot overflow.
inline constexpr int32_t kCoordinateLimit = int32_t{1} << 28;

// trunc(x) toward zero, saturated to +-kCoordinateLimit (NaN gives 0).
int32_t truncateToCoordinate(double x);

// 400 x 260 pixels, rows top-down, 3 bytes per pixel in the order red,
// green, blue (QImage::Format_RGB888 without a copy). Everything outside
// the buffer is clipped away, as a window clips.
class FrameBuffer {
 public:
  static constexpr int kWidth = 400;
  static constexpr int kHeight = 260;
  static constexpr int kBytesPerRow = 3 * kWidth;
  static constexpr int kBytes = kBytesPerRow * kHeight;

  void fill(Rgb colour);
  void setPixel(int32_t x, int32_t y, Rgb colour);
  Rgb pixel(int32_t x, int32_t y) const;  // black outside
  const uint8_t* data() const { return pixels_.data(); }
  uint8_t* data() { return pixels_.data(); }

  // A GDI line: from (x0, y0) up to but not including (x1, y1), the pixels
  // of a Bresenham line (on an exact half the minor coordinate stays, seen
  // from the start point); a line to its own start draws nothing.
  void drawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb colour);

 private:
  std::array<uint8_t, kBytes> pixels_{};
};

// The scrolling waterfall's picture: 400 x 260 pixels of 3 bytes stored
// blue, green, red, rows bottom-up (the first stored row is the lowest line
// on screen), the layout of a 24-bit device-independent bitmap with this
// header.
struct PictureHeader {
  int32_t headerSize = 40;
  int32_t width = 400;
  int32_t height = 260;  // positive: rows stored bottom-up
  int16_t planes = 1;
  int16_t bitsPerPixel = 24;
  int32_t compression = 0;  // uncompressed
  int32_t imageSize = 0;
  int32_t xPixelsPerMetre = 0;
  int32_t yPixelsPerMetre = 0;
  int32_t coloursUsed = 0;
  int32_t coloursImportant = 0;
};
inline constexpr PictureHeader kScrollPictureHeader{};
inline constexpr int kScrollPictureRowBytes = 1200;
inline constexpr int kScrollPictureBytes = 312000;
static_assert(kScrollPictureRowBytes == 3 * kScrollPictureHeader.width);
static_assert(kScrollPictureBytes == kScrollPictureRowBytes * kScrollPictureHeader.height);

class GraphRenderer {
 public:
  // The graph area as the window reports it (right and bottom exclusive).
  static constexpr int32_t kLeft = 0;
  static constexpr int32_t kTop = 0;
  static constexpr int32_t kRight = FrameBuffer::kWidth;
  static constexpr int32_t kBottom = FrameBuffer::kHeight;
  static constexpr int32_t kBandHalfWidth = 86;  // [bins], 537.5 Hz each side of the pilot
  // Where the scrolling picture's top-left corner lands in the window.
  static constexpr int32_t kScrollPictureTop = 3;

  // One repaint of the timer: the background is erased to black first when
  // displayMode is 8 or less (the waterfalls draw over what was shown
  // before), then the branch of displayMode draws; a mode without a branch
  // draws nothing. Does not allocate.
  void paintGraph(const TerminalState& state, std::span<const double, kSpectrumBinCount> displaySpectrum,
                  std::span<const double, kCarrierCount> phaseErrorTrace);
  void paintGraph(const TerminalState& state, const DisplayAveraging& displays);

  const FrameBuffer& frame() const { return frame_; }
  int32_t markerX() const { return markerX_; }
  int32_t waterfallRow() const { return waterfallRow_; }
  bool scrollPictureUsed() const { return scrollPictureUsed_; }
  const std::array<uint8_t, kScrollPictureBytes>& scrollPicture() const { return scrollPicture_; }

 private:
  // The device context: a selected pen and a current position.
  void selectPen(Rgb pen) { pen_ = pen; }
  void moveTo(int32_t x, int32_t y);
  void lineTo(int32_t x, int32_t y);

  void paintScope(const TerminalState& state);
  void paintSpectrum(std::span<const double, kSpectrumBinCount> displaySpectrum);
  void paintAcquisition(std::span<const double, kSpectrumBinCount> displaySpectrum);
  void paintConstellation(const TerminalState& state);
  void paintPhaseErrors(std::span<const double, kCarrierCount> phaseErrorTrace);
  void paintWaterfall(std::span<const double, kSpectrumBinCount> displaySpectrum);
  void paintScrollingWaterfall(std::span<const double, kSpectrumBinCount> displaySpectrum);
  // SetDIBitsToDevice of the whole scrolling picture, top-left at (x, y).
  void copyScrollPicture(int32_t x, int32_t y);

  FrameBuffer frame_;
  Rgb pen_ = kBlackPen;
  int32_t penX_ = 0;
  int32_t penY_ = 0;

  int32_t markerX_ = 0;       // [column = bin] of centreFrequency
  int32_t waterfallRow_ = 0;  // [row] of the plain waterfall's next line
  std::array<uint8_t, kScrollPictureBytes> scrollPicture_{};
  bool scrollPictureUsed_ = false;
};

}  // namespace torva
