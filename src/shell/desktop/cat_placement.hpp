#pragma once
// Where a new cat window starts on the desktop: a place of its own, so that several cats do not
// open on top of each other. Pure arithmetic over rectangles in the toolkit's logical pixels; the
// shell reads the monitors and the other cats' windows and moves the new window there before it
// is shown.

#include <vector>

namespace shell::desktop {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

struct Spot {
  int x = 0;
  int y = 0;
};

// Distance kept from a monitor's edges (beyond the page's 30 px edge fright, so a new cat does not
// start frightened) and between two cats' places.
inline constexpr int kCatPlaceEdge = 60;
inline constexpr int kCatPlaceGap = 70;

// The first free place of a row-by-row walk over the monitors (in the order given, the primary
// first): rows from the bottom up, places from the left, each a window plus a gap apart. A place
// is free when it overlaps no other cat window; with none free, the place that overlaps them
// least. The window lies inside one monitor whenever it fits in one; with no usable monitor the
// desktop is taken to be 1920 × 1080 at the origin.
Spot place_cat_window(const std::vector<Box>& monitors, const std::vector<Box>& others, int width, int height);

}  // namespace shell::desktop
