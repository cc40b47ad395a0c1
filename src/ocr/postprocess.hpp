#pragma once
// The parts of recognition that need no network library: text boxes from the detector's
// probability map, CTC decoding of the recogniser's scores, the character table, and turning
// regions into the result text.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace ocr {

struct Box {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // [x0, x1) × [y0, y1)
  friend bool operator==(const Box&, const Box&) = default;
};

inline constexpr float kTextThreshold = 0.3f;

// Connected areas (8-neighbourhood) of the pixels above threshold, listed in the order a scan
// row by row from the top, left to right, first meets them. Areas of 3 pixels or fewer and
// boxes under 16 square pixels are dropped; the rest are widened on every side by
// area × 1.5 ÷ perimeter (at least 1 pixel) and clipped to the map.
std::vector<Box> find_text_boxes(std::span<const float> prob, int width, int height,
                                 float threshold = kTextThreshold);

// The recogniser's classes: 0 is the CTC blank, 1..N the lines of the list, N+1 a space.
class CharTable {
 public:
  // Lines separated by LF or CR LF; no line break needed after the last.
  static CharTable parse(std::string_view list);
  std::size_t classes() const { return entries_.size() + 2; }
  std::string_view text_of(std::size_t cls) const;  // "" for the blank and out of range
 private:
  std::vector<std::string> entries_;
};

struct Decoded {
  std::string text;
  float confidence = 0;  // mean probability of the kept steps; 0 when none
  std::size_t kept = 0;
};

// logits: steps × classes scores before the output bias (added here) and the softmax. Best class
// per step, repeats collapsed, blanks dropped.
Decoded ctc_decode(std::span<const float> logits, std::size_t steps, std::span<const float> bias,
                   const CharTable& table);

// The same from each step's best class and its probability, as pairs (class, probability).
Decoded ctc_collapse(std::span<const float> best, const CharTable& table);

struct Region {
  std::string text;
  float confidence = 0;
};

// Texts of the regions kept (not empty, confidence ≥ 0.5 and a number), in order, joined by
// "\n".
std::string join_region_texts(const std::vector<Region>& regions);

}  // namespace ocr
