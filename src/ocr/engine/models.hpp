#pragma once
// The model data built into the program: the detection graph, the recognition graph (it takes
// [1, 3, 48, W] for any W that is a multiple of 8 and gives [1, W / 8, 2]: each step's best class
// and that class's probability), the classifier's output bias (one value per class: it gives the
// class count the character list must match) and the character list.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace ocr::engine {

struct ModelBlobs {
  std::span<const std::uint8_t> det;
  std::span<const std::uint8_t> rec;
  std::span<const float> rec_bias;
  std::string_view keys;
};

const ModelBlobs& embedded_models();

}  // namespace ocr::engine
