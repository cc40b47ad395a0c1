// The fallback recogniser: tesseract's LSTM engine with the Chinese and English data Debian ships.
#include <leptonica/allheaders.h>
#include <tesseract/baseapi.h>
#include <tesseract/resultiterator.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <memory>

#include "core/strings.hpp"
#include "ocr/engine/recognizers.hpp"
#include "ocr/engine/workers.hpp"

namespace ocr::engine {

namespace {

// Decides which neighbours make a space disposable. Ideographs are found by property, punctuation
// and kana by block, so a fullwidth comma (U+FF0C) counts as CJK just as a character does.
bool is_cjk(UChar32 c) {
  const UBlockCode b = ublock_getCode(c);
  return u_hasBinaryProperty(c, UCHAR_IDEOGRAPHIC) || b == UBLOCK_CJK_SYMBOLS_AND_PUNCTUATION ||
         b == UBLOCK_HALFWIDTH_AND_FULLWIDTH_FORMS || b == UBLOCK_HIRAGANA || b == UBLOCK_KATAKANA;
}

// Tesseract's Chinese model puts a space between every two characters; only spaces between
// two non-CJK characters are real.
std::string drop_cjk_spaces(std::string_view line) {
  // Each code point keeps a view of its own bytes, so the output copies them unchanged, even
  // ill-formed ones, for which U8_NEXT gives a negative c and still moves i on.
  std::vector<std::pair<UChar32, std::string_view>> chars;
  const auto* s = reinterpret_cast<const uint8_t*>(line.data());
  const int32_t len = static_cast<int32_t>(line.size());
  for (int32_t i = 0; i < len;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, len, c);
    chars.emplace_back(c, line.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
  }
  std::string out;
  for (std::size_t k = 0; k < chars.size(); ++k) {
    if (chars[k].first == ' ') {
      // The whole run is measured from whichever space is at hand, so its spaces are kept or
      // dropped together: "你 好 ab  cd" becomes "你好ab  cd", double space included.
      std::size_t a = k, b = k;
      while (a > 0 && chars[a - 1].first == ' ') --a;
      while (b + 1 < chars.size() && chars[b + 1].first == ' ') ++b;
      // A run at either end of the line is dropped, which also keeps the a - 1 and b + 1 lookups
      // below in range.
      if (a == 0 || b + 1 == chars.size()) continue;
      if (is_cjk(chars[a - 1].first) || is_cjk(chars[b + 1].first)) continue;
    }
    out += chars[k].second;
  }
  return out;
}

struct TessWorker {
  tesseract::TessBaseAPI api;
};

class TesseractRecognizer final : public Recognizer {
 public:
  explicit TesseractRecognizer(std::vector<std::unique_ptr<TessWorker>> w) : workers_(std::move(w)) {}
  std::string_view backend() const override { return "tesseract"; }

  // The borrowed instance is held until the return, so at most kWorkers calls read at once and a
  // further one waits in borrow().
  core::Result<std::vector<Region>> recognize(const RgbImage& image) override {
    if (image.width <= 0 || image.height <= 0) return core::fail("Invalid parameter: empty image");
    auto w = workers_.borrow();
    auto& api = w->api;
    // Rows are taken as packed, so pixels must hold width * height * 3 bytes.
    api.SetImage(image.pixels.data(), image.width, image.height, 3, image.width * 3);
    if (api.Recognize(nullptr) != 0) {
      api.Clear();
      return core::fail("Recognition error: tesseract could not read the image");
    }
    std::vector<Region> regions;
    std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
    if (it) {
      do {
        std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_TEXTLINE));
        // In a do-while, continue goes to the condition, so Next still moves on.
        if (!text) continue;
        std::string line = drop_cjk_spaces(core::trim(text.get()));
        // Tesseract's confidence is a percentage: 87 becomes 0.87.
        regions.push_back({std::move(line), it->Confidence(tesseract::RIL_TEXTLINE) / 100.0f});
      } while (it->Next(tesseract::RIL_TEXTLINE));
    }
    api.Clear();
    return regions;
  }

 private:
  WorkerSet<TessWorker> workers_;
};

}  // namespace

// Makes every instance up front; one failed Init returns the error and destroys those already
// made. The null path leaves tesseract to find its data directory itself.
core::Result<std::unique_ptr<Recognizer>> make_tesseract_recognizer() {
  std::vector<std::unique_ptr<TessWorker>> workers;
  for (int i = 0; i < kWorkers; ++i) {
    auto w = std::make_unique<TessWorker>();
    if (w->api.Init(nullptr, "chi_sim+eng", tesseract::OEM_LSTM_ONLY) != 0)
      return core::fail("Model loading failed: tesseract data chi_sim+eng not found");
    w->api.SetPageSegMode(tesseract::PSM_AUTO);
    w->api.SetVariable("user_defined_dpi", "96");  // screen images; also keeps it from guessing aloud
    w->api.SetVariable("debug_file", "/dev/null");
    workers.push_back(std::move(w));
  }
  return std::unique_ptr<Recognizer>(std::make_unique<TesseractRecognizer>(std::move(workers)));
}

}  // namespace ocr::engine
