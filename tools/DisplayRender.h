#pragma once
// The terminal's graph for a whole 48000/s recording, without a window: the
// recording runs through a fresh ProcessingEngine's receive block step from
// the zero state (as receiveSamples does), and the GUI's 150 ms timer is
// emulated over the input time: after the blocks that have fully arrived by
// 150 ms, 300 ms, ... one updateDisplays and one paintGraph each, with no
// clicks. Pictures are 8-bit RGB, rows top-down, 3 bytes per pixel
// (red, green, blue), ready for writePngAtomic.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/ModemSession.h"

namespace torva {

inline constexpr int kDisplayTickSamples = 7200;  // [samples at 48000/s]: 150 ms, one timer tick

// The graph as a recording streams through, block by block: the last frame
// of one display (only that frame is kept), or the scrolling waterfall
// history (one 400-pixel line per tick is kept). The functions below run
// whole recordings through it.
class DisplayRecorder {
 public:
  static constexpr int kHistory = -1;  // displayMode for the waterfall history

  // Whether displayMode and settings can be drawn; false with one line in error.
  static bool check(int displayMode, const ReceiveSettings& settings, std::string& error);

  DisplayRecorder(int displayMode, const ReceiveSettings& settings);
  ~DisplayRecorder();

  // One block of 1920 samples at 48000/s, of which the first `valid` are
  // the recording's (the last block is padded). False with one line in
  // error when the history would not fit into one picture.
  bool addBlock(const int16_t* block, std::size_t valid, std::string& error);
  // Ends the recording; false with one line in error when it was shorter
  // than one tick. Then the picture: 8-bit RGB rows, bottom row first when
  // bottomUp.
  bool finish(std::string& error);
  const uint8_t* pixels() const;
  int width() const;
  int height() const;
  bool bottomUp() const { return mode_ == kHistory; }

 private:
  struct Terminal;
  int mode_;
  std::unique_ptr<Terminal> terminal_;
  std::size_t samples_ = 0;
  std::size_t nextTick_ = kDisplayTickSamples;
  std::vector<uint8_t> lines_;  // history: oldest line first, then the header rows bottom-up
  std::size_t painted_ = 0;
};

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
