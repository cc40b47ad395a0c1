#include "ocr/engine.hpp"

#include <fmt/format.h>

#include <mutex>

#include "ocr/ocr.hpp"

namespace ocr {

core::Result<Recognizer*> EngineSlot::get() {
  std::call_once(once_, [this] {
    auto made = factory_();
    if (made) engine_ = std::move(*made);
    else error_ = fmt::format("OCR 引擎初始化失败: {}", made.error().message);
  });
  if (!engine_) return core::fail(error_);
  return engine_.get();
}

core::Result<std::string> recognize_text(EngineSlot& slot, const RgbImage& image) {
  ZV_TRY(engine, slot.get());
  auto regions = (*engine)->recognize(image);
  if (!regions) return core::fail(fmt::format("OCR 识别失败: {}", regions.error().message));
  return join_region_texts(*regions);
}

core::Result<std::unique_ptr<Recognizer>> make_builtin_recognizer(const ModelBlobs& models) {
  auto dnn = make_dnn_recognizer(models);
  if (dnn) return dnn;
  auto tess = make_tesseract_recognizer();
  if (tess) return tess;
  return core::fail(fmt::format("{}; tesseract: {}", dnn.error().message, tess.error().message));
}

namespace {
EngineSlot& builtin_slot() {
  static EngineSlot slot([] { return make_builtin_recognizer(embedded_models()); });
  return slot;
}

// One built-in pass at a time, its decoding included: each holds an image, the nets' buffers
// and their threads, and passes side by side would add those up for no gain on this machine.
std::mutex& pass_mutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

core::Result<std::string> run_builtin_ocr(const RgbImage& image) {
  std::lock_guard pass(pass_mutex());
  return recognize_text(builtin_slot(), image);
}

core::Result<std::string> ocr_image_file(const std::filesystem::path& path) {
  std::lock_guard pass(pass_mutex());
  auto image = decode_image_file(path);
  if (!image) return core::fail(fmt::format("打开图片失败: {}", image.error().message));
  return recognize_text(builtin_slot(), *image);
}

core::Result<std::string> ocr_image_bytes(std::string_view bytes) {
  std::lock_guard pass(pass_mutex());
  auto image = decode_image_bytes(bytes);
  if (!image) return core::fail(fmt::format("解码图片失败: {}", image.error().message));
  return recognize_text(builtin_slot(), *image);
}

}  // namespace ocr
