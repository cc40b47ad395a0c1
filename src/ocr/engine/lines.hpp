#pragma once
// The line work between detection and recognition: each box cut out with a margin, scaled to
// height 48 and widened by how Latin its glyphs stand, lines past kMaxPieceWidth cut into pieces
// in blank columns, and a call's lines read on lanes side by side.

#include <span>
#include <vector>

#include <opencv2/core.hpp>

#include "core/error.hpp"
#include "ocr/engine/line_recognizer.hpp"
#include "ocr/postprocess.hpp"

namespace ocr::engine {

// Lines wider than this at height 48 (a 1920-pixel line of 16 px text is about 4,000 once
// widened) are read in pieces cut in the blank columns between glyphs, so a net's buffers stay
// bounded.
inline constexpr int kMaxPieceWidth = 4096;

// The crop's margin around a detected box, a twelfth of its height (at least 2 pixels).
int crop_pad(const Box& b);

// The factor a line is widened by after scaling to height 48, from its box's pixels (8-bit RGB):
// 0.8 for a line of Chinese up to 1.2 for one of Latin lower case (see lines.cpp).
double line_widening(const cv::Mat& band);

// Columns [start, end) of a line; `word_gap`: the cut at its end lies in a word gap.
struct Piece {
  int start = 0, end = 0;
  bool word_gap = false;
};

// The pieces of a line at height 48 (8-bit RGB) no wider than `max_width`, cut in columns that are
// blank over rows [top, bottom) (the box's own rows: the margin may hold a neighbour's strokes).
std::vector<Piece> plan_pieces(const cv::Mat& line, int top, int bottom, int max_width);

// One box of `rgb` read: cut out with its margin, scaled, widened by `widen`, read piece by piece.
core::Result<Region> read_line(LineRecognizer& rec, const cv::Mat& rgb, const Box& b, double widen);

// A call reads its lines on at most this many lanes side by side. Each lane has a recognition net
// of its own, which with its buffers for the widest lines adds 45-65 MiB: with the detection net
// (about 110 MiB) four keep a call within the +400 MiB it may add.
inline constexpr std::size_t kMaxLanes = 4;

struct LinesRead {
  std::vector<Region> regions;  // one per box, in the boxes' order
  std::size_t lanes = 0;        // the lanes the call read on
  std::size_t pooled = 0;       // of those, the lanes that ran on a thread of the lane pool
};

// Every box of `rgb` read, the lines spread over `lanes` (at most kMaxLanes): the first lane on
// the caller's thread, each other one on a thread of the lane pool.
core::Result<LinesRead> read_lines(std::span<LineRecognizer> lanes, const cv::Mat& rgb, const std::vector<Box>& boxes);

}  // namespace ocr::engine
