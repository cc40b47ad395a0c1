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

// By the file name's extension, through the decoder's table; the content is not sniffed. The
// error message is the decoder's (or the system's) description.
core::Result<RgbImage> decode_image_file(const std::filesystem::path& path);
// By the leading bytes (the decoder's signatures); the error message is the decoder's description.
core::Result<RgbImage> decode_image_bytes(std::string_view bytes);

}  // namespace ocr
