#include "ocr/engine/lines.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <latch>
#include <optional>
#include <thread>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include "core/executor.hpp"

namespace ocr::engine {

namespace {

// A line is scaled to height 48 and then widened by a factor from kCjkWidening (a line of
// Chinese) to kLatinWidening (a line of Latin lower case): the net reads one step per 8
// columns, and at their own proportions the narrow Latin letters of screen text (i, l, t, f)
// get less than a step each and drop out; Chinese characters get three or four steps each and
// read as well at four fifths of their width. Which one a line is comes from the runs of inked
// columns (a glyph, or a few touching ones): their median width is 0.89-1.0 of the glyph rows'
// height in Chinese lines and 0.38-0.45 in English ones at 19-22 px, 0.19 in "ill fill till";
// between kLatinRun and kCjkRun the factor goes linearly.
constexpr double kLatinWidening = 1.2, kCjkWidening = 0.8;
constexpr double kLatinRun = 0.45, kCjkRun = 0.85;

int quiet_column(const cv::Mat& line, int from, int to) {
  cv::Mat gray;
  cv::cvtColor(line.colRange(from, to), gray, cv::COLOR_RGB2GRAY);
  int best = to;
  double best_var = -1;
  for (int x = 0; x < gray.cols; ++x) {
    cv::Scalar mean, dev;
    cv::meanStdDev(gray.col(x), mean, dev);
    if (best_var < 0 || dev[0] < best_var) {
      best_var = dev[0];
      best = from + x + 1;
    }
  }
  return best;
}


// The median width of the runs of inked columns over the height of the rows that hold ink (ink:
// off the commonest grey by a third of the strongest contrast, at least 24); 1 when the band
// holds no ink, so a blank band is not widened.
double glyph_run_ratio(const cv::Mat& band) {
  cv::Mat gray;
  cv::cvtColor(band, gray, cv::COLOR_RGB2GRAY);
  int hist[256] = {};
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) ++hist[gray.at<std::uint8_t>(y, x)];
  const int background = static_cast<int>(std::max_element(hist, hist + 256) - hist);
  int contrast = 0;
  for (int v = 0; v < 256; ++v)
    if (hist[v]) contrast = std::max(contrast, std::abs(v - background));
  const int limit = std::max(24, contrast / 3);
  cv::Mat ink(gray.size(), CV_8U);
  for (int y = 0; y < gray.rows; ++y)
    for (int x = 0; x < gray.cols; ++x) ink.at<std::uint8_t>(y, x) = std::abs(gray.at<std::uint8_t>(y, x) - background) > limit;
  int first = -1, last = -1;
  const int row_min = std::max(1, gray.cols / 100);
  for (int y = 0; y < gray.rows; ++y) {
    if (cv::countNonZero(ink.row(y)) < row_min) continue;
    if (first < 0) first = y;
    last = y;
  }
  if (first < 0) return 1.0;
  std::vector<int> runs;
  int run = 0;
  for (int x = 0; x <= gray.cols; ++x) {
    bool any = false;
    for (int y = first; x < gray.cols && y <= last && !any; ++y) any = ink.at<std::uint8_t>(y, x) != 0;
    if (any) {
      ++run;
    } else if (run) {
      runs.push_back(run);
      run = 0;
    }
  }
  if (runs.empty()) return 1.0;
  const auto mid = runs.begin() + static_cast<std::ptrdiff_t>(runs.size() / 2);
  std::nth_element(runs.begin(), mid, runs.end());
  return static_cast<double>(*mid) / (last - first + 1);
}


// Runs of columns without ink, as [first, end) pairs: a column is blank when its spread of grey
// is within an eighth of the line's strongest, so anti-aliased edges of strokes count as ink.
std::vector<int> blank_runs(const cv::Mat& band) {
  cv::Mat gray, lo, hi;
  cv::cvtColor(band, gray, cv::COLOR_RGB2GRAY);
  cv::reduce(gray, lo, 0, cv::REDUCE_MIN);
  cv::reduce(gray, hi, 0, cv::REDUCE_MAX);
  std::vector<int> spread(static_cast<std::size_t>(gray.cols));
  int strongest = 0;
  for (int x = 0; x < gray.cols; ++x) {
    spread[static_cast<std::size_t>(x)] = hi.at<std::uint8_t>(0, x) - lo.at<std::uint8_t>(0, x);
    strongest = std::max(strongest, spread[static_cast<std::size_t>(x)]);
  }
  const int limit = std::max(6, strongest / 8);
  std::vector<int> runs;
  for (int x = 0; x < gray.cols;) {
    if (spread[static_cast<std::size_t>(x)] > limit) {
      ++x;
      continue;
    }
    const int first = x;
    while (x < gray.cols && spread[static_cast<std::size_t>(x)] <= limit) ++x;
    runs.insert(runs.end(), {first, x});
  }
  return runs;
}


// Where the piece from `start` ends: in the middle of the last word gap (a run of blank columns
// a sixth of the line's height wide) in its second half, else of the widest blank run there, else
// of the widest in the whole piece; never inside a stroke while a blank column is within reach.
// Says whether it was a word gap.
std::pair<int, bool> cut_column(const cv::Mat& line, const std::vector<int>& runs, int start, int max_w) {
  constexpr int kWordGap = kRecHeight / 6;
  const int to = start + max_w;
  for (const int from : {start + max_w / 2, start + 1}) {
    int word = -1, widest = -1, widest_len = 0;
    for (std::size_t i = 0; i + 1 < runs.size(); i += 2) {
      const int first = std::max(runs[i], from), end = std::min(runs[i + 1], to);
      if (end <= first) continue;
      const int mid = first + (end - first + 1) / 2;  // the piece keeps half the gap
      if (runs[i + 1] - runs[i] >= kWordGap) word = mid;
      if (end - first >= widest_len) {
        widest = mid;
        widest_len = end - first;
      }
    }
    if (word > 0) return {word, true};
    if (widest > 0) return {widest, false};
  }
  return {quiet_column(line, start + max_w * 3 / 4, to), false};
}

bool is_latin_edge(char c) { return c != ' ' && static_cast<unsigned char>(c) < 0x80; }

core::TaskPool& lane_pool() {
  static core::TaskPool pool("zv-ocr-lanes", 0, kMaxLanes);
  return pool;
}

}  // namespace

// The box already holds the glyphs with a rim, and each pixel more of margin makes them smaller
// at height 48 (a fixed 5 around 19 px screen text lost narrow letters; less than a twelfth loses
// the spaces of larger text).
int crop_pad(const Box& b) { return std::max(2, static_cast<int>(std::lround((b.y1 - b.y0) / 12.0))); }

// A Chinese character is about as wide as tall and its strokes join across it, Latin letters are
// narrower and mostly stand apart.
double line_widening(const cv::Mat& band) {
  const double latin = std::clamp((kCjkRun - glyph_run_ratio(band)) / (kCjkRun - kLatinRun), 0.0, 1.0);
  return kCjkWidening + (kLatinWidening - kCjkWidening) * latin;
}

std::vector<Piece> plan_pieces(const cv::Mat& line, int top, int bottom, int max_width) {
  const int width = line.cols;
  const std::vector<int> runs = width > max_width ? blank_runs(line.rowRange(top, bottom)) : std::vector<int>{};
  std::vector<Piece> pieces;
  for (int start = 0; start < width;) {
    Piece p{start, width, false};
    if (width - start > max_width) std::tie(p.end, p.word_gap) = cut_column(line, runs, start, max_width);
    pieces.push_back(p);
    start = p.end;
  }
  return pieces;
}

core::Result<Region> read_line(LineRecognizer& rec, const cv::Mat& rgb, const Box& b, double widen) {
  const int pad = crop_pad(b);
  const int x0 = std::max(0, b.x0 - pad), y0 = std::max(0, b.y0 - pad);
  const int x1 = std::min(rgb.cols, b.x1 + pad), y1 = std::min(rgb.rows, b.y1 + pad);
  if (x1 <= x0 || y1 <= y0) return Region{};
  const cv::Mat crop = rgb(cv::Rect(x0, y0, x1 - x0, y1 - y0));
  const double scale = static_cast<double>(kRecHeight) / crop.rows;
  const int tw = std::max(1, static_cast<int>(std::ceil(widen * scale * crop.cols)));
  cv::Mat line;
  cv::resize(crop, line, cv::Size(tw, kRecHeight), 0, 0, cv::INTER_LINEAR);
  const int top = std::clamp(static_cast<int>(std::lround((b.y0 - y0) * scale)), 0, kRecHeight - 1);
  const int bottom = std::clamp(static_cast<int>(std::lround((b.y1 - y0) * scale)), top + 1, kRecHeight);
  Region out;
  double conf_sum = 0;
  std::size_t kept = 0;
  bool word_gap = false;
  for (const Piece& p : plan_pieces(line, top, bottom, kMaxPieceWidth)) {
    ZV_TRY(d, rec.read(line.colRange(p.start, p.end)));
    // A cut in a word gap takes the space with it; Latin text wants it back.
    if (word_gap && !out.text.empty() && !d->text.empty() && is_latin_edge(out.text.back()) &&
        is_latin_edge(d->text.front()))
      out.text += ' ';
    out.text += d->text;
    conf_sum += static_cast<double>(d->confidence) * static_cast<double>(d->kept);
    kept += d->kept;
    word_gap = p.word_gap;
  }
  out.confidence = kept ? static_cast<float>(conf_sum / static_cast<double>(kept)) : 0.0f;
  return out;
}

// The lanes after the first run on a pool of this module; the call's own thread is the first.
// While they run, the call's thread stands inside a cv::parallel_for_ of one step, and OpenCV
// runs every parallel loop it meets then (from any thread) as a plain loop: each lane's net runs
// on the lane's thread alone. On line tensors that beats splitting every layer over threads,
// whose hand-offs cost more than the layer itself once the machine is busy. The lanes take the
// lines widest first from one queue, so a lane that gets less of the processor takes fewer.
core::Result<LinesRead> read_lines(std::span<LineRecognizer> lanes, const cv::Mat& rgb, const std::vector<Box>& boxes) {
  std::vector<std::size_t> order(boxes.size());
  std::vector<double> widen(boxes.size()), scaled_width(boxes.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    const Box& b = boxes[i];
    order[i] = i;
    const int y0 = std::clamp(b.y0, 0, rgb.rows - 1), y1 = std::clamp(b.y1, y0 + 1, rgb.rows);
    const int x0 = std::clamp(b.x0, 0, rgb.cols - 1), x1 = std::clamp(b.x1, x0 + 1, rgb.cols);
    widen[i] = line_widening(rgb(cv::Rect(x0, y0, x1 - x0, y1 - y0)));
    scaled_width[i] = widen[i] * (b.x1 - b.x0 + 2 * crop_pad(b)) / std::max(1, b.y1 - b.y0 + 2 * crop_pad(b));
  }
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return scaled_width[a] > scaled_width[b]; });
  const std::size_t n = std::min(lanes.size(), boxes.size());
  LinesRead out;
  out.regions.resize(boxes.size());
  out.lanes = n;
  std::vector<std::optional<core::Error>> failed(n);
  std::atomic<std::size_t> next{0}, pooled{0};
  std::atomic<bool> stop{false};
  const std::thread::id caller = std::this_thread::get_id();
  auto lane = [&](std::size_t l) {
    // Counted where the lane runs, so a call whose lanes all ran on its own thread says so.
    if (std::this_thread::get_id() != caller) ++pooled;
    try {
      for (std::size_t k; !stop.load() && (k = next.fetch_add(1)) < order.size();) {
        const std::size_t i = order[k];
        auto line = read_line(lanes[l], rgb, boxes[i], widen[i]);
        if (!line) {
          failed[l] = line.error();
          stop = true;
          return;
        }
        out.regions[i] = std::move(*line);
      }
    } catch (const std::exception& e) {
      failed[l] = core::Error(fmt::format("Recognition error: {}", e.what()));
      stop = true;
    }
  };
  if (n > 0) {
    cv::parallel_for_(cv::Range(0, 1), [&](const cv::Range&) {
      std::latch done(static_cast<std::ptrdiff_t>(n - 1));
      for (std::size_t l = 1; l < n; ++l)
        lane_pool().post([&, l] {
          lane(l);
          done.count_down();
        });
      lane(0);
      // The other lanes read lines of this call only, each to its end or to the first failure.
      done.wait();
    });
  }
  for (const auto& f : failed)
    if (f) return std::unexpected(*f);
  out.pooled = pooled.load();
  return out;
}

}  // namespace ocr::engine
