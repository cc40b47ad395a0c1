#include "shell/desktop/cat_placement.hpp"

#include <gtest/gtest.h>

namespace shell::desktop {
namespace {

bool inside(const Spot& s, int w, int h, const Box& m) {
  return s.x >= m.x && s.y >= m.y && s.x + w <= m.x + m.width && s.y + h <= m.y + m.height;
}

bool overlaps(const Box& a, const Box& b) {
  return a.x < b.x + b.width && b.x < a.x + a.width && a.y < b.y + b.height && b.y < a.y + a.height;
}

// Cats opened one after the other each get a place of their own, inside the monitor and clear of
// its edges, until the monitor is full; then they still stay on it.
TEST(CatPlacement, SuccessiveCatsGetPlacesOfTheirOwn) {
  const Box screen{0, 0, 1280, 800};
  std::vector<Box> open;
  for (int n = 0; n < 15; ++n) {  // 6 places a row, 3 rows: all fit
    const Spot s = place_cat_window({screen}, open, 130, 130);
    ASSERT_TRUE(inside(s, 130, 130, {60, 60, 1160, 680})) << n << ": " << s.x << "," << s.y;
    const Box here{s.x, s.y, 130, 130};
    for (const Box& o : open) EXPECT_FALSE(overlaps(here, o)) << n << ": " << s.x << "," << s.y;
    open.push_back(here);
  }
  EXPECT_EQ(open[0].x, 60);
  EXPECT_EQ(open[0].y, 800 - 60 - 130);  // the first cat sits at the bottom left
  EXPECT_EQ(open[1].x, 60 + 130 + kCatPlaceGap);
  EXPECT_EQ(open[1].y, open[0].y);
  for (int n = 0; n < 10; ++n) {  // the monitor is full: the place that overlaps least, still on it
    const Spot s = place_cat_window({screen}, open, 130, 130);
    EXPECT_TRUE(inside(s, 130, 130, screen)) << s.x << "," << s.y;
    open.push_back({s.x, s.y, 130, 130});
  }
}

TEST(CatPlacement, Cases) {
  struct Case {
    const char* what;
    std::vector<Box> monitors, others;
    Spot expected;
  } cases[] = {
      {"a cat that walked onto the first place pushes the next one on", {{0, 0, 1280, 800}}, {{100, 600, 130, 130}}, {260, 610}},
      {"a cat between two places leaves both free", {{0, 0, 1280, 800}}, {{195, 610, 60, 130}}, {60, 610}},
      {"no monitor listed: 1920 × 1080", {}, {}, {60, 1080 - 60 - 130}},
      {"a monitor of no size is passed over", {{0, 0, 0, 0}, {0, 0, 800, 600}}, {}, {60, 410}},
      {"the primary monitor first, at its own offset", {{1920, 200, 1280, 1024}, {0, 0, 1920, 1080}}, {}, {1980, 1034}},
      {"a monitor the window does not fit in is not used",
       {{0, 0, 100, 100}, {100, 0, 800, 600}}, {}, {160, 410}},
      {"only a monitor too small: its corner", {{10, 20, 100, 100}}, {}, {10, 20}},
      {"a narrow monitor keeps the window as far in as it can", {{0, 0, 200, 600}}, {}, {35, 410}},
  };
  for (const auto& c : cases) {
    const Spot s = place_cat_window(c.monitors, c.others, 130, 130);
    EXPECT_EQ(s.x, c.expected.x) << c.what;
    EXPECT_EQ(s.y, c.expected.y) << c.what;
  }
}

// Two monitors side by side: once the first is full the next cats go on the second, never into
// the space outside both.
TEST(CatPlacement, FillsTheNextMonitor) {
  const std::vector<Box> monitors{{0, 0, 400, 400}, {400, 100, 800, 600}};
  std::vector<Box> open;
  int on_second = 0;
  for (int n = 0; n < 6; ++n) {
    const Spot s = place_cat_window(monitors, open, 130, 130);
    const bool first = inside(s, 130, 130, monitors[0]);
    ASSERT_TRUE(first || inside(s, 130, 130, monitors[1])) << s.x << "," << s.y;
    on_second += first ? 0 : 1;
    for (const Box& o : open) EXPECT_FALSE(overlaps({s.x, s.y, 130, 130}, o));
    open.push_back({s.x, s.y, 130, 130});
  }
  // The first monitor has one place (a second would need 60 + 130 + 70 + 130 + 60 = 450 pixels).
  EXPECT_EQ(on_second, 5);
}

}  // namespace
}  // namespace shell::desktop
