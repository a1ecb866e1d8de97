// PNG encoding of an RGBA image into memory (libpng), for captures handed to the pages.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace screen_capture {

// An 8-bit RGBA image, rows top to bottom, 4 bytes per pixel.
struct RgbaImage {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> pixels;
};

// The image as a PNG file's bytes, or libpng's error text.
std::expected<std::vector<std::uint8_t>, std::string> encode_png(const RgbaImage& image);

}  // namespace screen_capture
