#pragma once
// The terminal's graph for a whole 48000/s recording, without a window: the
// recording runs through a fresh ProcessingEngine's receive block step from
// the zero state (as receiveSamples does), and the GUI's 150 ms timer is
// emulated over the input time: after the blocks that have fully arrived by
// 150 ms, 300 ms, ... one updateDisplays and one paintGraph each, with no
// clicks. Pictures are 8-bit RGB, rows top-down, 3 bytes per pixel
// (red, green, blue), ready for writePngAtomic.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/ModemSession.h"

namespace torva {

inline constexpr int kDisplayTickSamples = 7200;  // [samples at 48000/s]: 150 ms, one timer tick

// The last frame of displayMode (1 scope, 2 spectrum, 3 acquisition score,
// 4 constellation, 5 phase error per carrier, 9 waterfall, 10 scrolling
// waterfall): 400 x 260 pixels, exactly what the terminal's graph showed
// after the last tick. settings gives the tuning, squelch and analog mode of
// the receiver. On failure (an unknown mode, a recording shorter than one
// tick, a centre frequency that is not a number) returns false with one
// clear line in error and leaves rgb, width and height as they were.
bool renderDisplay(const std::vector<double>& samples48k, int displayMode, const ReceiveSettings& settings,
                   std::vector<uint8_t>& rgb, int& width, int& height, std::string& error);
// The same with the default receiver tuned to centreHz.
bool renderDisplay(const std::vector<double>& samples48k, int displayMode, double centreHz,
                   std::vector<uint8_t>& rgb, int& width, int& height, std::string& error);

// The scrolling waterfall of the whole recording: 400 x (3 + ticks) pixels,
// laid out as the terminal's scrolling waterfall would show it in a window
// tall enough for every line: rows 0..2 the band marker of the last paint,
// then one line per tick, the newest at row 3 and the first tick's line at
// the bottom. While the recording has at most 257 ticks this is the top of
// the last 400 x 260 frame; a longer one keeps the lines that the terminal's
// picture has already scrolled out. Fails like renderDisplay, and on a
// recording of more than kPngMaxDimension - 3 ticks (about 41 hours).
bool renderWaterfallHistory(const std::vector<double>& samples48k, const ReceiveSettings& settings,
                            std::vector<uint8_t>& rgb, int& width, int& height, std::string& error);

}  // namespace torva
