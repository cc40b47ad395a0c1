#pragma once
// The built-in OCR engine: text read out of images on this machine, no network. One engine per
// process, made on first use and shared by every caller; when it cannot be made, every call
// returns the same error. Results are values: the text (possibly empty) or one line of error
// text in Chinese that callers show or embed unchanged.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "ocr/image.hpp"

namespace ocr {

// The format comes from the file name's extension; errors "打开图片失败: {}".
core::Result<std::string> ocr_image_file(const std::filesystem::path& path);
// The format comes from the leading bytes; errors "解码图片失败: {}".
core::Result<std::string> ocr_image_bytes(std::string_view bytes);
// Region texts in detection order, one line each. Errors "OCR 引擎初始化失败: {}" (cached for
// the process) and "OCR 识别失败: {}".
core::Result<std::string> run_builtin_ocr(const RgbImage& image);

}  // namespace ocr
