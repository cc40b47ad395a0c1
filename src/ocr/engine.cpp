#include "ocr/engine.hpp"

#include <fmt/format.h>

#include <mutex>

#include "core/background.hpp"
#include "core/own_module.hpp"
#include "ocr/idle_release.hpp"
#include "ocr/env.hpp"
#include "ocr/ocr.hpp"

namespace ocr {

core::Result<Recognizer*> EngineSlot::get() {
  std::call_once(once_, [this] {
    auto made = factory_();
    if (made) {
      engine_ = std::move(*made);
      made_ = engine_.get();
    } else {
      error_ = fmt::format("OCR 引擎初始化失败: {}", made.error().message);
    }
  });
  if (!engine_) return core::fail(error_);
  return engine_.get();
}

core::Result<std::string> recognize_text(EngineSlot& slot, const RgbImage& image) {
  ZV_TRY(engine, slot.get());
  auto regions = (*engine)->recognize(image);
  if (!regions) return core::with_context(regions.error(), "OCR 识别失败: {}");
  return join_region_texts(*regions);
}

namespace {

std::mutex g_env_mutex;
std::shared_ptr<const OcrEnv>& env_slot() {
  static std::shared_ptr<const OcrEnv> env = std::make_shared<const OcrEnv>();
  return env;
}

// The engine module beside the program, loaded once; its entry makes the recogniser.
core::Result<std::unique_ptr<Recognizer>> make_engine_from_module() {
  ZV_TRY(entry, core::load_own_module(kEngineModuleFile, kEngineModuleEntry, "OCR 引擎模块"));
  return reinterpret_cast<EngineModuleEntry>(*entry)();
}

EngineSlot& builtin_slot() {
  static EngineSlot slot([] {
    const auto env = ocr_env();
    return env->make_engine ? env->make_engine() : make_engine_from_module();
  });
  return slot;
}

// One built-in pass at a time, its decoding included: each holds an image, the nets' buffers
// and their threads, and passes side by side would add those up for no gain on this machine.
std::mutex& pass_mutex() {
  static std::mutex mu;
  return mu;
}

// The built-in engine's idle watcher: what its passes left in memory (about 225 MiB after a
// screenshot, held while the program idles before) goes back kOcrIdleRelease after the last one.
// Never destroyed: its watcher may still be waiting as the process's statics go.
IdleRelease& builtin_idle() {
  static IdleRelease* idle = new IdleRelease(kOcrIdleRelease, [](const std::function<bool()>& still_idle) {
    std::lock_guard pass(pass_mutex());
    if (!still_idle()) return;
    if (Recognizer* engine = builtin_slot().made()) engine->release_working_memory();
  });
  return *idle;
}

// A built-in pass ends (under the pass lock): the idle time starts again, and the watcher is
// started by the first pass of the process.
void note_builtin_pass() {
  static const bool watching = core::start_background_thread("zv-ocr-idle", [](std::stop_token stop) {
    builtin_idle().run(stop);
  });
  (void)watching;
  builtin_idle().note_use();
}

// The pass's result, after noting its end.
core::Result<std::string> passed(core::Result<std::string> r) {
  note_builtin_pass();
  return r;
}

}  // namespace

void install_ocr_env(OcrEnv env) {
  std::lock_guard lock(g_env_mutex);
  env_slot() = std::make_shared<const OcrEnv>(std::move(env));
}

std::shared_ptr<const OcrEnv> ocr_env() {
  std::lock_guard lock(g_env_mutex);
  return env_slot();
}

void release_builtin_ocr_memory() {
  std::lock_guard pass(pass_mutex());
  if (Recognizer* engine = builtin_slot().made()) engine->release_working_memory();
}

core::Result<std::string> run_builtin_ocr(const RgbImage& image) {
  std::lock_guard pass(pass_mutex());
  return passed(recognize_text(builtin_slot(), image));
}

core::Result<std::string> ocr_image_file(const std::filesystem::path& path) {
  std::lock_guard pass(pass_mutex());
  auto image = decode_image_file(path);
  if (!image) return core::with_context(image.error(), "打开图片失败: {}");
  return passed(recognize_text(builtin_slot(), *image));
}

core::Result<std::string> ocr_image_bytes(std::string_view bytes) {
  std::lock_guard pass(pass_mutex());
  auto image = decode_image_bytes(bytes);
  if (!image) return core::with_context(image.error(), "解码图片失败: {}");
  return passed(recognize_text(builtin_slot(), *image));
}

}  // namespace ocr
