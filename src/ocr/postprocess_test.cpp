#include "ocr/postprocess.hpp"

#include <gtest/gtest.h>

#include <cmath>

namespace ocr {
namespace {

// A map with rectangles of text probability p drawn on it.
struct Map {
  int w, h;
  std::vector<float> v;
  Map(int w_, int h_) : w(w_), h(h_), v(static_cast<std::size_t>(w_ * h_), 0.0f) {}
  Map& rect(int x0, int y0, int x1, int y1, float p = 0.9f) {
    for (int y = y0; y < y1; ++y)
      for (int x = x0; x < x1; ++x) v[static_cast<std::size_t>(y * w + x)] = p;
    return *this;
  }
};

TEST(TextBoxes, ScanOrderGrowthAndDrops) {
  Map m(100, 60);
  m.rect(50, 10, 90, 20)   // meets the scan first: its top row is higher
      .rect(5, 12, 45, 22)
      .rect(10, 40, 12, 41)  // 2 pixels: dropped
      .rect(70, 40, 73, 45)  // 15 square pixels: dropped
      .rect(20, 50, 30, 52, 0.3f);  // not above the threshold
  const auto boxes = find_text_boxes(m.v, m.w, m.h);
  // 40×10: area 400, perimeter 100, so 6 pixels more on every side.
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0], (Box{44, 4, 96, 26}));
  EXPECT_EQ(boxes[1], (Box{0, 6, 51, 28}));  // clipped at the left edge
}

TEST(TextBoxes, DiagonalPixelsJoinAndEmptyMapsGiveNothing) {
  Map m(20, 20);
  for (int i = 0; i < 8; ++i) m.rect(i, i, i + 1, i + 1);
  const auto boxes = find_text_boxes(m.v, m.w, m.h);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0], (Box{0, 0, 11, 11}));  // 8×8: 3 more each side
  EXPECT_TRUE(find_text_boxes(Map(20, 20).v, 20, 20).empty());
  EXPECT_TRUE(find_text_boxes({}, 0, 0).empty());
}

TEST(CharTable, ClassesFollowTheList) {
  const auto crlf = CharTable::parse("\xe3\x80\x80\r\na\r\n\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3\r\nb");
  EXPECT_EQ(crlf.classes(), 6u);
  EXPECT_EQ(crlf.text_of(0), "");
  EXPECT_EQ(crlf.text_of(1), "\xe3\x80\x80");
  EXPECT_EQ(crlf.text_of(3), "\xf0\x9f\x87\xa8\xf0\x9f\x87\xb3");  // a flag is one entry
  EXPECT_EQ(crlf.text_of(5), " ");
  EXPECT_EQ(crlf.text_of(6), "");
  EXPECT_EQ(CharTable::parse("a\nb\n").classes(), 4u);
}

// Scores that make cls the best class of each step with the given probability.
std::vector<float> steps_of(const std::vector<std::pair<std::size_t, float>>& best, std::size_t classes) {
  std::vector<float> out;
  for (auto [cls, p] : best) {
    // best logit 0, the others log((1-p)/(p*(classes-1))): softmax gives p to cls.
    const float other = std::log((1.0f - p) / (p * static_cast<float>(classes - 1)));
    for (std::size_t c = 0; c < classes; ++c) out.push_back(c == cls ? 0.0f : other);
  }
  return out;
}

TEST(CtcDecode, CollapsesRepeatsDropsBlanksAndKnowsTheSpace) {
  const auto table = CharTable::parse("h\ni");
  const std::vector<float> zero_bias(table.classes(), 0.0f);
  // h h blank h i i space i  →  "hh" (a blank separates the repeat), "i", " ", "i"
  const auto logits = steps_of({{1, 0.9f}, {1, 0.9f}, {0, 0.9f}, {1, 0.8f}, {2, 0.7f}, {2, 0.7f}, {3, 0.6f}, {2, 0.6f}},
                               table.classes());
  const auto d = ctc_decode(logits, 8, zero_bias, table);
  EXPECT_EQ(d.text, "hhi i");
  EXPECT_EQ(d.kept, 5u);
  EXPECT_NEAR(d.confidence, (0.9 + 0.8 + 0.7 + 0.6 + 0.6) / 5, 1e-4);

  // The bias is part of the score: it can turn the best class.
  std::vector<float> bias(table.classes(), 0.0f);
  bias[2] = 10.0f;
  EXPECT_EQ(ctc_decode(steps_of({{1, 0.9f}}, table.classes()), 1, bias, table).text, "i");
  EXPECT_EQ(ctc_decode(steps_of({{0, 0.9f}}, table.classes()), 1, zero_bias, table).kept, 0u);
}

// The classifier's own reduction (each step's best class and its probability) decodes as the whole
// scores do.
TEST(CtcCollapse, DecodesAsTheWholeScoresDo) {
  const auto table = CharTable::parse("h\ni");
  const std::vector<float> zero_bias(table.classes(), 0.0f);
  const std::vector<std::pair<std::size_t, float>> steps = {{1, 0.9f}, {1, 0.9f}, {0, 0.9f}, {1, 0.8f},
                                                            {2, 0.7f}, {2, 0.7f}, {3, 0.6f}, {2, 0.6f}};
  std::vector<float> best;
  for (auto [cls, p] : steps) best.insert(best.end(), {static_cast<float>(cls), p});
  const auto whole = ctc_decode(steps_of(steps, table.classes()), steps.size(), zero_bias, table);
  const auto reduced = ctc_collapse(best, table);
  EXPECT_EQ(reduced.text, "hhi i");
  EXPECT_EQ(reduced.text, whole.text);
  EXPECT_EQ(reduced.kept, whole.kept);
  EXPECT_NEAR(reduced.confidence, whole.confidence, 1e-5);
  EXPECT_EQ(ctc_collapse({}, table).kept, 0u);
}

TEST(RegionTexts, ConfidenceThresholdAndOrder) {
  EXPECT_EQ(join_region_texts({}), "");
  EXPECT_EQ(join_region_texts({{"一行", 0.9f}}), "一行");
  EXPECT_EQ(join_region_texts({{"上", 0.5f}, {"低", 0.49f}, {"", 0.99f}, {"nan", std::nanf("")}, {"下", 0.97f}}), "上\n下");
}

}  // namespace
}  // namespace ocr
