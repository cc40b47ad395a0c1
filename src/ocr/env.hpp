#pragma once
// What the built-in OCR takes from its surroundings: where its engine comes from. The program
// loads the engine module beside itself (engine.hpp) when the first image is read; a test or a
// benchmark, which has no program beside it, installs the engine's maker directly
// (ocr/engine/recognizers.hpp). The engine is made once per process, by the maker installed at
// the first recognition; any thread may install.

#include <memory>

#include "ocr/engine.hpp"

namespace ocr {

struct OcrEnv {
  // Empty: the engine module beside the running program.
  RecognizerFactory make_engine;
};

void install_ocr_env(OcrEnv env);
// The one installed now (a default-made one before any install).
std::shared_ptr<const OcrEnv> ocr_env();

}  // namespace ocr
