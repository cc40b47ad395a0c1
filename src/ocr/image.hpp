#pragma once
// Image decoding for OCR (gdk-pixbuf with its loaders: PNG, JPEG, GIF, WebP, BMP, ICO, TIFF).
// Decoded pixels are 8-bit RGB; transparency is composited over white, as text on a
// transparent background is meant to be read against the page.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace ocr {

struct RgbImage {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> pixels;  // width * height * 3, rows packed
};

// An image whose decoded RGBA size would exceed this is refused before its pixels are read.
inline constexpr std::size_t kDecodeLimitBytes = 512u * 1024u * 1024u;
// A larger image is scaled down to this many pixels while it is decoded (a PNG row by row, a
// JPEG by its decoder), never copied whole: detection reads at most 960 pixels a side, and the
// lines are read from this copy, which keeps a 4K screenshot (3840 × 2160) as it is.
inline constexpr std::size_t kOcrMaxPixels = 8u * 1024u * 1024u;

// Both read the format from the leading bytes (the decoders' signatures), never from a file
// name's extension. The error message is the decoder's (or the system's) description.
core::Result<RgbImage> decode_image_file(const std::filesystem::path& path);
core::Result<RgbImage> decode_image_bytes(std::string_view bytes);

}  // namespace ocr
