// The module's entry (ocr/engine.hpp): the built-in recogniser on the embedded models.

#include <fmt/format.h>

#include "ocr/engine/recognizers.hpp"
#include "ocr/env.hpp"

namespace ocr::engine {

// Tesseract is tried only after the nets fail; if both fail, the nets' message comes first.
core::Result<std::unique_ptr<Recognizer>> make_builtin_recognizer(const ModelBlobs& models) {
  auto dnn = make_dnn_recognizer(models);
  if (dnn) return dnn;
  auto tess = make_tesseract_recognizer();
  if (tess) return tess;
  return core::with_context(tess.error(), "{}; tesseract: {}", dnn.error().message);
}

// Call before the first built-in pass, as the engine slot runs its factory only once.
void use_builtin_engine_directly() {
  install_ocr_env({.make_engine = [] { return make_builtin_recognizer(embedded_models()); }});
}

}  // namespace ocr::engine

// C linkage keeps the name unmangled, so it matches kEngineModuleEntry.
extern "C" __attribute__((visibility("default"))) core::Result<std::unique_ptr<ocr::Recognizer>>
zelvik_ocr_make_builtin_recognizer() {
  return ocr::engine::make_builtin_recognizer(ocr::engine::embedded_models());
}
