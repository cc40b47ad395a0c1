/*
 * Turns network outputs into boxes and text. A probability map is flood-filled into padded boxes,
 * and class scores per step become strings through a CharTable, in which class 0 yields no text.
 * ctc_decode picks the classes from raw scores, while ctc_collapse takes classes already picked
 * with their probabilities; both drop repeats alike. Regions are finally filtered by confidence
 * and joined. The functions share no state, but the table has to be parsed before either decoder
 * can give text.
 */
#include "ocr/postprocess.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace ocr {

// Boxes come in the order a row-by-row scan first meets their areas, with x1 and y1 exclusive.
// Diagonal neighbours belong to the same area. A map smaller than width × height gives no boxes.
std::vector<Box> find_text_boxes(std::span<const float> prob, int width, int height, float threshold) {
  std::vector<Box> boxes;
  if (width <= 0 || height <= 0 || prob.size() < static_cast<std::size_t>(width) * static_cast<std::size_t>(height))
    return boxes;
  const std::size_t n = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  std::vector<std::uint8_t> seen(n, 0);
  std::vector<int> stack;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::size_t i = static_cast<std::size_t>(y) * static_cast<std::size_t>(width) + static_cast<std::size_t>(x);
      if (seen[i] || !(prob[i] > threshold)) continue;
      // Flood the area from the pixel where the scan first meets it.
      Box b{x, y, x + 1, y + 1};
      std::size_t pixels = 0;
      seen[i] = 1;
      stack.assign(1, static_cast<int>(i));
      while (!stack.empty()) {
        const int p = stack.back();
        stack.pop_back();
        ++pixels;
        const int px = p % width, py = p / width;
        b.x0 = std::min(b.x0, px);
        b.x1 = std::max(b.x1, px + 1);
        b.y0 = std::min(b.y0, py);
        b.y1 = std::max(b.y1, py + 1);
        for (int dy = -1; dy <= 1; ++dy) {
          const int ny = py + dy;
          if (ny < 0 || ny >= height) continue;
          for (int dx = -1; dx <= 1; ++dx) {
            const int nx = px + dx;
            if (nx < 0 || nx >= width || (dx == 0 && dy == 0)) continue;
            const std::size_t j = static_cast<std::size_t>(ny) * static_cast<std::size_t>(width) + static_cast<std::size_t>(nx);
            if (seen[j] || !(prob[j] > threshold)) continue;
            // Marking on push rather than on pop keeps a pixel from entering the stack twice.
            seen[j] = 1;
            stack.push_back(static_cast<int>(j));
          }
        }
      }
      if (pixels <= 3) continue;
      const int w = b.x1 - b.x0, h = b.y1 - b.y0;
      const double area = static_cast<double>(w) * h;
      if (area < 16) continue;
      // The margin is 1.5 · area / perimeter, at least 1. A 100 × 20 box gives 3000 / 240 = 12.5,
      // rounded to 13 on each side and then clipped to the map.
      const int grow = std::max(1, static_cast<int>(std::lround(area * 1.5 / (2.0 * (w + h)))));
      boxes.push_back({std::max(0, b.x0 - grow), std::max(0, b.y0 - grow), std::min(width, b.x1 + grow),
                       std::min(height, b.y1 + grow)});
    }
  }
  return boxes;
}

CharTable CharTable::parse(std::string_view list) {
  CharTable t;
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t end = list.find('\n', start);
    if (end == std::string_view::npos) end = list.size();
    std::string_view line = list.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (end == list.size() && line.empty()) break;  // a line break after the last line
    // Empty lines in the middle are kept as entries; skipping one would shift the class number of
    // each later character.
    t.entries_.emplace_back(line);
    start = end + 1;
  }
  return t;
}

std::string_view CharTable::text_of(std::size_t cls) const {
  // Classes 1 to N are the table's entries in order and N + 1 is a space; anything else gives
  // empty text.
  if (cls == 0 || cls > entries_.size() + 1) return {};
  if (cls == entries_.size() + 1) return " ";
  return entries_[cls - 1];
}

Decoded ctc_decode(std::span<const float> logits, std::size_t steps, std::span<const float> bias, const CharTable& table) {
  Decoded out;
  const std::size_t classes = bias.size();
  if (classes == 0 || logits.size() < steps * classes) return out;
  double sum_prob = 0;
  std::size_t prev = 0;
  for (std::size_t t = 0; t < steps; ++t) {
    const float* row = logits.data() + t * classes;
    std::size_t best = 0;
    float best_v = row[0] + bias[0];
    for (std::size_t c = 1; c < classes; ++c) {
      const float v = row[c] + bias[c];
      if (v > best_v) {
        best_v = v;
        best = c;
      }
    }
    // A class counts only when it differs from the step before. Classes 5, 5, 0, 5 give two
    // characters, because the 0 also updates prev and separates the repeats.
    if (best != 0 && best != prev) {
      double denom = 0;
      for (std::size_t c = 0; c < classes; ++c) denom += std::exp(static_cast<double>(row[c] + bias[c] - best_v));
      out.text += table.text_of(best);
      sum_prob += 1.0 / denom;
      ++out.kept;
    }
    prev = best;
  }
  if (out.kept) out.confidence = static_cast<float>(sum_prob / static_cast<double>(out.kept));
  return out;
}

Decoded ctc_collapse(std::span<const float> best, const CharTable& table) {
  Decoded out;
  double sum_prob = 0;
  std::size_t prev = 0;
  // Each step is a pair, class then probability; an unpaired last value is ignored.
  for (std::size_t t = 0; t + 1 < best.size(); t += 2) {
    const auto cls = static_cast<std::size_t>(best[t]);
    if (cls != 0 && cls != prev) {
      out.text += table.text_of(cls);
      sum_prob += best[t + 1];
      ++out.kept;
    }
    prev = cls;
  }
  if (out.kept) out.confidence = static_cast<float>(sum_prob / static_cast<double>(out.kept));
  return out;
}

std::string join_region_texts(const std::vector<Region>& regions) {
  std::string out;
  bool first = true;
  for (const auto& r : regions) {
    // Written as a negated comparison so that a NaN confidence is dropped too; exactly 0.5 is
    // kept.
    if (r.text.empty() || !(r.confidence >= 0.5f)) continue;
    if (!first) out += '\n';
    out += r.text;
    first = false;
  }
  return out;
}

}  // namespace ocr
