#pragma once
// The layers of ours that the patched graphs name (ZvDepthwiseConv, ZvChannelScale, ZvHardSwish,
// ZvMatMul, ZvLayerNorm), and the loading of a graph with them registered. Seen only by the
// module's sources that run the nets, and by their tests.

#include <cstdint>
#include <span>

#include <opencv2/dnn.hpp>

#include "core/error.hpp"

namespace ocr::engine {

// Registers the layers with OpenCV's importer and sets its thread count, once per process;
// load_net does it first.
void register_net_layers();

// A graph from its ONNX bytes, on OpenCV's own CPU backend. Errors "Model loading failed: ...".
core::Result<cv::dnn::Net> load_net(std::span<const std::uint8_t> onnx, const char* what);

}  // namespace ocr::engine
