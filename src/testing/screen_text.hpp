#pragma once
// Screens of text for the OCR test and benchmark: lines drawn by ImageMagick, a page rendered by
// headless chromium (as the app's pages are drawn) and the character errors of a reading against
// its truth.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zv_testing {

// Draws `lines` black on white at 30 pt in Noto Sans CJK, 60 px apart, into the image `out`
// (its format from the extension), `width` pixels wide. False when ImageMagick failed.
bool draw_text_image(const std::filesystem::path& out, const std::vector<std::string>& lines, int width = 900);

// Screenshots the HTML document `html` at width × height into `png`, with a chromium profile of
// its own under `work`. False when chromium failed or wrote nothing.
bool render_with_chromium(const std::string& html, int width, int height, const std::filesystem::path& png,
                          const std::filesystem::path& work);

// Code points of `text` without white space (space, tab, line feed, ideographic space).
std::size_t text_length(std::string_view text);
// Edit distance between `truth` and `got` over their code points, white space left out.
std::size_t text_errors(std::string_view truth, std::string_view got);

}  // namespace zv_testing
