#pragma once
// Line recognition: one recognition net reading a line scaled to height 48 at its own width (its
// classifier gives each step's best class and that class's probability), and the CTC decoding of
// those with the character table.

#include <opencv2/core.hpp>
#include <opencv2/dnn.hpp>

#include "core/error.hpp"
#include "ocr/engine/models.hpp"
#include "ocr/postprocess.hpp"

namespace ocr::engine {

inline constexpr int kRecHeight = 48;
// The net takes a line at its own width rounded up to a multiple of this (the backbone halves
// the width three times): one step of scores per 8 columns.
inline constexpr int kRecWidthStep = 8;

// Not re-entrant: one per lane. The models and the table outlive it.
class LineRecognizer {
 public:
  LineRecognizer(const ModelBlobs& models, const CharTable& table) : models_(&models), table_(&table) {}

  // Makes the net now, where it is not made yet (it is made on first use otherwise).
  core::Status prepare();
  // `line`: 8-bit RGB, kRecHeight rows, read with zeros to its width rounded up to the step (at
  // least two steps). Errors "Recognition error: ...".
  core::Result<Decoded> read(const cv::Mat& line);
  // The net's buffers, sized for the last line it read, shrunk to those of the shortest line.
  void shrink();

 private:
  const ModelBlobs* models_;
  const CharTable* table_;
  cv::dnn::Net net_;
  bool made_ = false;
};

}  // namespace ocr::engine
