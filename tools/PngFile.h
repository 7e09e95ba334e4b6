#pragma once
// PNG pictures of the displays: 8-bit RGB, rows top-down, 3 bytes per pixel
// in the order red, green, blue (the layout of the graph's frame buffer).
// Encoded with libpng; written to a temporary file beside the target,
// flushed to disk and renamed, so an existing file is never left half
// written.

#include <cstdint>
#include <string>
#include <vector>

namespace torva {

// The largest width or height written or read: libpng's own default limit
// for readers, so every picture written here opens elsewhere too.
inline constexpr int kPngMaxDimension = 1000000;

// Encodes width x height pixels from rgb (3 x width x height bytes; with
// bottomUp the rows are stored bottom row first) into png. On failure
// returns false with the reason in one line.
bool encodePng(const uint8_t* rgb, int width, int height, bool bottomUp, std::string& png, std::string& reason);

// Writes width x height pixels from rgb (3 x width x height bytes). On
// failure returns false with one clear line in error and leaves any
// existing file at path as it was.
bool writePngAtomic(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error);

// Reads any PNG as 8-bit RGB (colour types and depths are converted; an
// alpha channel is composed over black). On failure returns false with one
// clear line in error and leaves rgb, width and height as they were.
bool readPng(const std::string& path, std::vector<uint8_t>& rgb, int& width, int& height, std::string& error);

}  // namespace torva
