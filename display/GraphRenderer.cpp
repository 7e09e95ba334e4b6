#include "display/GraphRenderer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "display/DisplayAveraging.h"
#include "base/Saturate.h"

namespace torva {

namespace {

// Products of two coordinate differences (up to 2^32 each) need more than
// 64 bits; only the start of a clipped line is computed with them.
__extension__ typedef __int128 Wide;

}  // namespace

Rgb waterfallColour(double d) {
  int32_t v = truncateSaturate<int32_t>(2.0 * d);
  if (v < 0) v = 0;
  int32_t blue = v;
  int32_t green = 0;
  int32_t red = 0;
  if (blue >= 255) {
    green = blue - 255;
    blue = 255;
  }
  if (green >= 255) {
    red = green - 255;
    green = 255;
  }
  if (red >= 255) red = 255;
  return Rgb{static_cast<uint8_t>(red), static_cast<uint8_t>(green), static_cast<uint8_t>(blue)};
}

int32_t truncateToCoordinate(double x) {
  return std::clamp(truncateSaturate<int32_t>(x), -kCoordinateLimit, kCoordinateLimit);
}

void FrameBuffer::fill(Rgb colour) {
  if (colour.red == colour.green && colour.green == colour.blue) {  // black, the erase
    std::memset(pixels_.data(), colour.red, kBytes);
    return;
  }
  for (int i = 0; i < kBytes; i += 3) {
    pixels_[i] = colour.red;
    pixels_[i + 1] = colour.green;
    pixels_[i + 2] = colour.blue;
  }
}

void FrameBuffer::setPixel(int32_t x, int32_t y, Rgb colour) {
  if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) return;
  uint8_t* p = pixels_.data() + y * kBytesPerRow + 3 * x;
  p[0] = colour.red;
  p[1] = colour.green;
  p[2] = colour.blue;
}

Rgb FrameBuffer::pixel(int32_t x, int32_t y) const {
  if (x < 0 || x >= kWidth || y < 0 || y >= kHeight) return kBlackPen;
  const uint8_t* p = pixels_.data() + y * kBytesPerRow + 3 * x;
  return Rgb{p[0], p[1], p[2]};
}

void FrameBuffer::drawLine(int32_t x0, int32_t y0, int32_t x1, int32_t y1, Rgb colour) {
  // Step i (0 <= i < major) of a Bresenham line lies at major offset i and
  // minor offset q_i = floor((2 i minor + major - 1) / (2 major)): the
  // nearest whole pixel, an exact half staying behind. That closed form
  // lets a line start where it enters the buffer, so a line that reaches
  // far outside costs no more than one across the window.
  const int64_t dx = std::llabs(int64_t{x1} - x0);
  const int64_t dy = std::llabs(int64_t{y1} - y0);
  if (dx == 0 && dy == 0) return;
  const bool xMajor = dx >= dy;
  const int64_t major = xMajor ? dx : dy;
  const int64_t minor = xMajor ? dy : dx;
  const int64_t majorStart = xMajor ? x0 : y0;
  const int64_t minorStart = xMajor ? y0 : x0;
  const int64_t majorStep = (xMajor ? x1 >= x0 : y1 >= y0) ? 1 : -1;
  const int64_t minorStep = (xMajor ? y1 >= y0 : x1 >= x0) ? 1 : -1;
  const int64_t majorSize = xMajor ? kWidth : kHeight;
  const int64_t minorSize = xMajor ? kHeight : kWidth;

  // Steps whose major coordinate falls inside the buffer.
  int64_t first = 0;
  int64_t end = major;
  if (majorStep > 0) {
    first = std::max<int64_t>(first, -majorStart);
    end = std::min<int64_t>(end, majorSize - majorStart);
  } else {
    first = std::max<int64_t>(first, majorStart - majorSize + 1);
    end = std::min<int64_t>(end, majorStart + 1);
  }
  if (first >= end) return;

  // The minor offset and the decision variable of the incremental form at
  // step `first`; most lines start inside, at step 0.
  int64_t q = 0;
  int64_t decision = 2 * minor - major;
  if (first > 0) {
    q = static_cast<int64_t>((Wide{2} * first * minor + major - 1) / (Wide{2} * major));
    decision = static_cast<int64_t>(Wide{2} * (first + 1) * minor - major - Wide{2} * major * q);
  }
  for (int64_t i = first; i < end; ++i) {
    const int64_t a = majorStart + majorStep * i;
    const int64_t b = minorStart + minorStep * q;
    if (b >= 0 && b < minorSize) {
      if (xMajor) {
        setPixel(static_cast<int32_t>(a), static_cast<int32_t>(b), colour);
      } else {
        setPixel(static_cast<int32_t>(b), static_cast<int32_t>(a), colour);
      }
    }
    if (decision > 0) {
      ++q;
      decision -= 2 * major;
    }
    decision += 2 * minor;
  }
}

void GraphRenderer::moveTo(int32_t x, int32_t y) {
  penX_ = x;
  penY_ = y;
}

void GraphRenderer::lineTo(int32_t x, int32_t y) {
  frame_.drawLine(penX_, penY_, x, y, pen_);
  penX_ = x;
  penY_ = y;
}

void GraphRenderer::paintGraph(const TerminalState& state, const DisplayAveraging& displays) {
  paintGraph(state, displays.displaySpectrum(), displays.phaseErrorTrace());
}

void GraphRenderer::paintGraph(const TerminalState& state,
                               std::span<const double, kSpectrumBinCount> displaySpectrum,
                               std::span<const double, kCarrierCount> phaseErrorTrace) {
  const int32_t mode = state.displayMode;
  // The timer's repaint asks for the erase only here, so the waterfalls keep
  // whatever the window showed before.
  if (mode <= 8) frame_.fill(kBlackPen);

  markerX_ = truncateToCoordinate(state.centreFrequency * 0.16) - 48;
  switch (mode) {
    case kDisplayScope:
      paintScope(state);
      break;
    case kDisplaySpectrum:
      paintSpectrum(displaySpectrum);
      break;
    case kDisplayAcquisition:
      paintAcquisition(displaySpectrum);
      break;
    case kDisplayConstellation:
      paintConstellation(state);
      break;
    case kDisplayPhaseError:
      paintPhaseErrors(phaseErrorTrace);
      break;
    case kDisplayWaterfall:
      paintWaterfall(displaySpectrum);
      break;
    case kDisplayScrollingWaterfall:
      paintScrollingWaterfall(displaySpectrum);
      break;
    default:
      break;
  }
}

void GraphRenderer::paintScope(const TerminalState& state) {
  const int32_t mid = (kTop + kBottom) / 2;
  selectPen(kGreenPen);
  // Positive samples below the middle line; 32767 lands 131 rows from it.
  moveTo(kLeft, mid + truncateToCoordinate(state.analysisWindow.load(0) * 0.004));
  for (int32_t x = 1; x <= 399; ++x) {
    lineTo(x, mid + truncateToCoordinate(state.analysisWindow.load(static_cast<std::size_t>(x)) * 0.004));
  }
}

void GraphRenderer::paintSpectrum(std::span<const double, kSpectrumBinCount> displaySpectrum) {
  const int32_t base = kBottom - 1;
  selectPen(kGreenPen);
  moveTo(kLeft, base - truncateToCoordinate(0.3 * displaySpectrum[0]));
  for (int32_t x = 1; x <= 399; ++x) {
    lineTo(x, base - truncateToCoordinate(0.3 * displaySpectrum[static_cast<std::size_t>(x)]));
  }
  selectPen(kBluePen);
  moveTo(markerX_ - kBandHalfWidth, base);
  lineTo(markerX_ - kBandHalfWidth, kTop);
  moveTo(markerX_ + kBandHalfWidth, base);
  lineTo(markerX_ + kBandHalfWidth, kTop);
  selectPen(kRedPen);
  moveTo(markerX_, base);
  lineTo(markerX_, kTop);
}

void GraphRenderer::paintAcquisition(std::span<const double, kSpectrumBinCount> displaySpectrum) {
  const int32_t base = kBottom - 1;
  selectPen(kGreenPen);
  // Only the scored bins 100..299, tied down to the baseline at both ends.
  moveTo(kLeft + 99, base);
  for (int32_t x = 100; x <= 299; ++x) {
    lineTo(x, base - truncateToCoordinate(0.3 * displaySpectrum[static_cast<std::size_t>(x)]));
  }
  lineTo(300, base);
  selectPen(kRedPen);
  moveTo(markerX_, base);
  lineTo(markerX_, kTop);
}

void GraphRenderer::paintConstellation(const TerminalState& state) {
  const int32_t cy = (kTop + kBottom) / 2;
  const int32_t cx = (kLeft + kRight) / 2;
  frame_.setPixel(cx, cy, kConstellationCentre);
  for (std::size_t k = 0; k < kConstellationLength; ++k) {
    // Imaginary part across, real part down.
    frame_.setPixel(cx + truncateToCoordinate(state.constellationTraceIm.load(k) / 80),
                    cy + truncateToCoordinate(state.constellationTraceRe.load(k) / 80), kConstellationPoint);
  }
  selectPen(kRedPen);
  const int32_t tickX = cx + truncateToCoordinate(state.timingMarker);
  moveTo(tickX, 0);
  lineTo(tickX, 30);
}

void GraphRenderer::paintPhaseErrors(std::span<const double, kCarrierCount> phaseErrorTrace) {
  const int32_t mid = (kTop + kBottom) / 2;
  selectPen(kBluePen);
  moveTo(kLeft, mid);
  lineTo(kRight, mid);
  selectPen(kGreenPen);
  for (int32_t n = 0; n < static_cast<int32_t>(kCarrierCount); ++n) {
    const int32_t x = 25 * n + 25;
    moveTo(x, mid);
    // Positive errors rise above the line.
    lineTo(x, mid - truncateToCoordinate(phaseErrorTrace[static_cast<std::size_t>(n)]));
  }
}

void GraphRenderer::paintWaterfall(std::span<const double, kSpectrumBinCount> displaySpectrum) {
  for (int32_t x = 0; x < 400; ++x) {
    frame_.setPixel(kLeft + x, waterfallRow_, waterfallColour(displaySpectrum[static_cast<std::size_t>(x)]));
  }
  // Upward one row per paint; past the top the row visits one row above the
  // window and the bottom edge itself before the lowest visible row.
  if (waterfallRow_ < kTop) {
    waterfallRow_ = kBottom;
  } else {
    waterfallRow_ = waterfallRow_ - 1;
  }
  // The cursor line, overwritten by the next paint's pixels.
  selectPen(kBluePen);
  moveTo(kLeft, waterfallRow_);
  lineTo(kRight, waterfallRow_);
  selectPen(kRedPen);
  moveTo(markerX_ - kBandHalfWidth, waterfallRow_);
  lineTo(markerX_ + kBandHalfWidth, waterfallRow_);
}

void GraphRenderer::paintScrollingWaterfall(std::span<const double, kSpectrumBinCount> displaySpectrum) {
  constexpr int kTopRowOffset = kScrollPictureBytes - kScrollPictureRowBytes;
  if (!scrollPictureUsed_) {
    // The top row is filled just below.
    std::memset(scrollPicture_.data(), 0, kTopRowOffset);
    scrollPictureUsed_ = true;
  } else {
    // Every row one line down on screen; the lowest line drops out.
    std::memmove(scrollPicture_.data(), scrollPicture_.data() + kScrollPictureRowBytes, kTopRowOffset);
  }
  for (int x = 0; x < 400; ++x) {
    const Rgb c = waterfallColour(displaySpectrum[static_cast<std::size_t>(x)]);
    uint8_t* p = scrollPicture_.data() + kTopRowOffset + 3 * x;
    p[0] = c.blue;
    p[1] = c.green;
    p[2] = c.red;
  }
  copyScrollPicture(0, kScrollPictureTop);
  selectPen(kBlackPen);
  for (int32_t y = 0; y <= 2; ++y) {
    moveTo(kLeft, y);
    lineTo(kRight, y);
  }
  // The tuned band above the picture.
  selectPen(kRedPen);
  for (int32_t y = 1; y <= 2; ++y) {
    moveTo(markerX_ - kBandHalfWidth, y);
    lineTo(markerX_ + kBandHalfWidth, y);
  }
}

void GraphRenderer::copyScrollPicture(int32_t x, int32_t y) {
  constexpr PictureHeader h = kScrollPictureHeader;
  static_assert(h.height > 0 && h.bitsPerPixel == 24 && h.compression == 0,
                "the copy below reads a bottom-up, uncompressed 24-bit picture");
  // The picture's columns that land inside the frame.
  const int32_t firstCol = std::max<int32_t>(0, -x);
  const int32_t endCol = std::min<int32_t>(h.width, FrameBuffer::kWidth - x);
  if (firstCol >= endCol) return;
  for (int32_t row = 0; row < h.height; ++row) {  // row 0: the picture's top line
    const int32_t screenY = y + row;
    if (screenY < 0 || screenY >= FrameBuffer::kHeight) continue;
    const uint8_t* src = scrollPicture_.data() + (h.height - 1 - row) * kScrollPictureRowBytes;
    uint8_t* dst = frame_.data() + screenY * FrameBuffer::kBytesPerRow;
    for (int32_t col = firstCol; col < endCol; ++col) {
      uint8_t* d = dst + 3 * (x + col);
      const uint8_t* p = src + 3 * col;
      d[0] = p[2];  // blue, green, red to red, green, blue
      d[1] = p[1];
      d[2] = p[0];
    }
  }
}

}  // namespace torva
