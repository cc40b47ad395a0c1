#pragma once
// The built-in recognisers on the embedded nets and on tesseract, and the choice between them
// that the module's entry makes (builtin.cpp). The program reaches them only through that entry
// (ocr/engine.hpp); the engine's tests and benchmarks call them directly.

#include <memory>

#include "core/error.hpp"
#include "ocr/engine.hpp"
#include "ocr/engine/models.hpp"

namespace ocr::engine {

inline constexpr int kWorkers = 2;

// dnn_engine.cpp: detection and recognition nets from the blobs, one set per worker.
core::Result<std::unique_ptr<Recognizer>> make_dnn_recognizer(const ModelBlobs& models);
// tesseract_engine.cpp: chi_sim+eng through the API, one instance per worker.
core::Result<std::unique_ptr<Recognizer>> make_tesseract_recognizer();
// The nets, else tesseract; both failing gives both descriptions.
core::Result<std::unique_ptr<Recognizer>> make_builtin_recognizer(const ModelBlobs& models);

// Makes the built-in OCR (ocr/ocr.hpp) take its engine from make_builtin_recognizer on the
// embedded models, as the module's entry does: for a test or benchmark, which has no program
// beside it to load the module from. Before the process's first recognition.
void use_builtin_engine_directly();

}  // namespace ocr::engine
