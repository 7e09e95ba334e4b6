/*
 * Converts between 8-bit RGB pixels in memory and PNG through libpng's simplified interface.
 * Writing checks the picture, encodes it completely in memory and only then hands the bytes to the
 * atomic file writer, so an encoding failure touches no file. Reading checks the header's
 * dimensions before it allocates pixels. Results are built in local buffers and swapped into the
 * caller's only on success.
 */
#include "tools/PngFile.h"

#include <png.h>

#include <cstring>

#include "tools/AudioFile.h"

namespace torva {

namespace {

// libpng's simplified interface keeps its state in png_image and reports
// through image.message, so no setjmp frame crosses our code.
png_image describe(int width, int height) {
  // libpng requires the structure to be zeroed and its version set before the first call.
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(width);
  image.height = static_cast<png_uint_32>(height);
  image.format = PNG_FORMAT_RGB;
  return image;
}

std::string libpngReason(const png_image& image) {
  return image.message[0] != '\0' ? std::string(image.message) : std::string("libpng failed");
}

// The upper bound also keeps the row stride of 3 x width, at most 3000000, well within an int.
bool dimensionOk(int n) { return n >= 1 && n <= kPngMaxDimension; }

}  // namespace

bool encodePng(const uint8_t* rgb, int width, int height, bool bottomUp, std::string& png, std::string& reason) {
  if (!dimensionOk(width) || !dimensionOk(height)) {
    reason = "a picture of " + std::to_string(width) + " x " + std::to_string(height) +
             " pixels (each side must be 1.." + std::to_string(kPngMaxDimension) + ")";
    return false;
  }
  if (rgb == nullptr) {
    reason = "no pixels given";
    return false;
  }
  // A negative stride tells libpng that the first row in memory is the bottom one. A
  // 400-pixel-wide picture has a stride of 1200, or -1200 when bottomUp.
  const auto stride = static_cast<png_int_32>(bottomUp ? -3 * width : 3 * width);
  png_image image = describe(width, height);
  // The size query is a macro that takes the address of its arguments itself, so size is an output
  // here although it is passed without &.
  png_alloc_size_t size = 0;
  // First the size, then the stream itself into a buffer of that size.
  if (!png_image_write_get_memory_size(image, size, 0, rgb, stride, nullptr)) {
    reason = libpngReason(image);
    png_image_free(&image);
    return false;
  }
  std::string encoded(size, '\0');
  // Described afresh so that no state or message from the size pass reaches the second one.
  image = describe(width, height);
  // Goes in as the buffer's capacity and comes back as the bytes used, to which the string is then
  // cut.
  png_alloc_size_t written = size;
  if (!png_image_write_to_memory(&image, encoded.data(), &written, 0, rgb, stride, nullptr)) {
    reason = libpngReason(image);
    png_image_free(&image);
    return false;
  }
  encoded.resize(written);
  png.swap(encoded);
  return true;
}

bool writePngAtomic(const std::string& path, const uint8_t* rgb, int width, int height, std::string& error) {
  std::string png, reason;
  if (!encodePng(rgb, width, height, false, png, reason)) {
    error = "cannot write " + path + ": " + reason;
    return false;
  }
  return writeFileAtomic(path, png, error);
}

bool readPng(const std::string& path, std::vector<uint8_t>& rgb, int& width, int& height, std::string& error) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) {
    error = "cannot read " + path + ": " + libpngReason(image);
    png_image_free(&image);
    return false;
  }
  constexpr auto kMax = static_cast<png_uint_32>(kPngMaxDimension);
  if (image.width < 1 || image.height < 1 || image.width > kMax || image.height > kMax) {
    error = "cannot read " + path + ": a picture of " + std::to_string(image.width) + " x " +
            std::to_string(image.height) + " pixels";
    png_image_free(&image);
    return false;
  }
  // Set before the buffer is sized, because PNG_IMAGE_SIZE derives the bytes per pixel from the
  // format: 400 x 260 pixels take 312000 bytes.
  image.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  const png_color black{0, 0, 0};
  // A stride of 0 means tightly packed rows, top row first.
  if (!png_image_finish_read(&image, &black, pixels.data(), 0, nullptr)) {
    error = "cannot read " + path + ": " + libpngReason(image);
    png_image_free(&image);
    return false;
  }
  width = static_cast<int>(image.width);
  height = static_cast<int>(image.height);
  rgb.swap(pixels);
  return true;
}

}  // namespace torva
