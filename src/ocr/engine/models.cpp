/*
 * Wraps four data blobs linked into the program as views between their start and end symbols,
 * without copying, and hands out one shared set of them.
 */
#include "ocr/engine/models.hpp"

#include <cstring>

extern "C" {
#define ZV_OCR_BLOB(name) extern const std::uint8_t zv_ocr_##name##_start[], zv_ocr_##name##_end[];
ZV_OCR_BLOB(det)
ZV_OCR_BLOB(rec)
ZV_OCR_BLOB(rec_bias)
ZV_OCR_BLOB(keys)
#undef ZV_OCR_BLOB
}

namespace ocr::engine {

namespace {
// `end` is the address just past the last byte, so the difference is the size.
std::span<const std::uint8_t> blob(const std::uint8_t* start, const std::uint8_t* end) {
  return {start, static_cast<std::size_t>(end - start)};
}
}  // namespace

const ModelBlobs& embedded_models() {
  // Built on the first call, which the language keeps to one thread; the reference stays valid
  // until exit.
  static const ModelBlobs m = [] {
    ModelBlobs b;
    b.det = blob(zv_ocr_det_start, zv_ocr_det_end);
    b.rec = blob(zv_ocr_rec_start, zv_ocr_rec_end);
    // The section is 16-byte aligned, so the floats can be read in place.
    b.rec_bias = {reinterpret_cast<const float*>(zv_ocr_rec_bias_start),
                  static_cast<std::size_t>(zv_ocr_rec_bias_end - zv_ocr_rec_bias_start) / sizeof(float)};
    b.keys = {reinterpret_cast<const char*>(zv_ocr_keys_start),
              static_cast<std::size_t>(zv_ocr_keys_end - zv_ocr_keys_start)};
    return b;
  }();
  return m;
}

}  // namespace ocr::engine
