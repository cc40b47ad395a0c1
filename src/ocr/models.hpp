#pragma once
// The model data built into the program: the detection graph, one recognition graph per input
// width (the DNN importer fixes shapes at import), the recogniser's output bias and its
// character list.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ocr {

struct RecGraph {
  int width = 0;
  std::span<const std::uint8_t> onnx;
};

struct ModelBlobs {
  std::span<const std::uint8_t> det;
  std::vector<RecGraph> rec;  // ascending widths
  std::span<const float> rec_bias;
  std::string_view keys;
};

const ModelBlobs& embedded_models();

}  // namespace ocr
