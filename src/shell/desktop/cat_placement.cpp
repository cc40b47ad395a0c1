#include "shell/desktop/cat_placement.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace shell::desktop {

namespace {

std::int64_t overlap(const Box& a, const Box& b) {
  const std::int64_t w = std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x);
  const std::int64_t h = std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y);
  return w > 0 && h > 0 ? w * h : 0;
}

// The places of one monitor, in the order they are tried.
void places_on(const Box& m, int width, int height, std::vector<Spot>& out) {
  // A monitor too small for the edge distance keeps the window as far in as it can.
  const int edge_x = std::clamp((m.width - width) / 2, 0, kCatPlaceEdge);
  const int edge_y = std::clamp((m.height - height) / 2, 0, kCatPlaceEdge);
  const int left = m.x + edge_x;
  const int right = m.x + m.width - edge_x - width;  // the last x at which the window fits
  const int top = m.y + edge_y;
  const int bottom = m.y + m.height - edge_y - height;
  for (int y = std::max(bottom, top);; y -= height + kCatPlaceGap) {
    for (int x = left;; x += width + kCatPlaceGap) {
      out.push_back({x, y});
      if (x + width + kCatPlaceGap > right) break;
    }
    if (y - height - kCatPlaceGap < top) break;
  }
}

}  // namespace

Spot place_cat_window(const std::vector<Box>& monitors, const std::vector<Box>& others, int width, int height) {
  std::vector<Box> usable;
  for (const Box& m : monitors)
    if (m.width > 0 && m.height > 0) usable.push_back(m);
  if (usable.empty()) usable.push_back({0, 0, 1920, 1080});
  // Monitors the window fits in come first; the others only when it fits in none.
  std::vector<Box> fitting;
  for (const Box& m : usable)
    if (m.width >= width && m.height >= height) fitting.push_back(m);
  std::vector<Spot> places;
  for (const Box& m : fitting.empty() ? usable : fitting) places_on(m, width, height, places);

  Spot best = places.front();
  std::int64_t least = std::numeric_limits<std::int64_t>::max();
  for (const Spot& p : places) {
    const Box here{p.x, p.y, width, height};
    std::int64_t covered = 0;
    for (const Box& o : others) covered += overlap(here, o);
    if (covered == 0) return p;
    if (covered < least) least = covered, best = p;
  }
  return best;
}

}  // namespace shell::desktop
