#pragma once
// The window's own context menu: copy, paste and select all (and a link's address), in the page's
// language, in place of WebKit's, whose Back, Forward, Stop and Reload would take the page away.

#include <string_view>
#include <vector>

namespace shell::desktop {

enum class MenuItem { CopyLink, Copy, Paste, SelectAll };

// Where the right click landed.
struct MenuTarget {
  bool link = false;
  bool selection = false;
  bool editable = false;
};

// The items for that spot: a link's address first, then copy (of a selection), paste (into a
// field), select all. None of them navigates.
std::vector<MenuItem> context_menu_items(const MenuTarget& target);

// The item's label in the page's language (its `lang`: zh-CN, en-US, ja-JP; Chinese otherwise).
std::string_view context_menu_label(MenuItem item, std::string_view lang);

}  // namespace shell::desktop
