#pragma once
// The engine behind run_builtin_ocr: a recogniser (the DNN pipeline, or tesseract when the nets
// cannot be made) held in a slot that is filled once per process.
//
// The recognisers live in a module of their own (zelvik-ocr.so beside the program, built from
// ocr/engine/), loaded as the slot is filled: the libraries of the nets (OpenCV with protobuf and
// BLAS, tesseract with leptonica and its image formats) are mapped by a process that reads an
// image, not by every start of the program.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "ocr/image.hpp"
#include "ocr/postprocess.hpp"

namespace ocr {

// The lanes an engine's calls read their lines on, added up over its calls: `lanes` in all, and
// `pooled` of them on a thread of the lane pool rather than the caller's. A dense screen is read
// in a fraction of one lane's time only while its lines fan out so.
struct LaneCount {
  std::size_t lanes = 0;
  std::size_t pooled = 0;
};

class Recognizer {
 public:
  virtual ~Recognizer() = default;
  // Regions in detection order; thread-safe (each call borrows one of the engine's workers).
  virtual core::Result<std::vector<Region>> recognize(const RgbImage& image) = 0;
  virtual std::string_view backend() const = 0;  // "dnn" or "tesseract"
  // None for an engine without lanes (tesseract reads a whole image in one call).
  virtual LaneCount lane_count() const { return {}; }
  // Gives back what the calls so far left in memory (the nets' buffers for their last inputs, the
  // heap they freed) while the engine and its models stay loaded; the next call makes its buffers
  // again. Waits for calls under way; any thread.
  virtual void release_working_memory() {}
};

using RecognizerFactory = std::function<core::Result<std::unique_ptr<Recognizer>>()>;

// Filled at most once: the first caller runs the factory while the others wait; an error is
// kept as "OCR 引擎初始化失败: {}" and returned to every later caller, never retried.
class EngineSlot {
 public:
  explicit EngineSlot(RecognizerFactory factory) : factory_(std::move(factory)) {}
  core::Result<Recognizer*> get();
  // The engine when a get() has made it, else null; never makes one.
  Recognizer* made() const { return made_.load(); }

 private:
  RecognizerFactory factory_;
  std::once_flag once_;
  std::unique_ptr<Recognizer> engine_;
  std::atomic<Recognizer*> made_{nullptr};
  std::string error_;
};

// How long the built-in engine keeps what its calls left in memory once no call comes
// (Recognizer::release_working_memory).
inline constexpr std::chrono::seconds kOcrIdleRelease{60};
// The built-in engine's working memory given back now, as its idle watcher does after
// kOcrIdleRelease without a call; nothing when no engine was made. Waits for a call under way.
void release_builtin_ocr_memory();

// Recognition through the slot, as run_builtin_ocr does it.
core::Result<std::string> recognize_text(EngineSlot& slot, const RgbImage& image);

// The engine module's file in the program's folder, and its one entry: the built-in recogniser,
// the nets or else tesseract (both failing gives both descriptions).
inline constexpr std::string_view kEngineModuleFile = "zelvik-ocr.so";
inline constexpr const char* kEngineModuleEntry = "zelvik_ocr_make_builtin_recognizer";
using EngineModuleEntry = core::Result<std::unique_ptr<Recognizer>> (*)();

}  // namespace ocr
