#pragma once
// What an image's bytes are, by the decoder's own signatures (gdk-pixbuf's loaders): never by a
// file name's extension or a declared MIME type, which a page or a sender can get wrong.

#include <string>
#include <string_view>

#include "core/error.hpp"

namespace file_manager {

struct ImageType {
  std::string mime;       // "image/png"
  std::string extension;  // "png", "jpg", ...
};

// The type of the image in bytes (only its head is read). Error "不是可识别的图片" for bytes
// no decoder takes (empty ones included).
core::Result<ImageType> sniff_image_type(std::string_view bytes);

}  // namespace file_manager
