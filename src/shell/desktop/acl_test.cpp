/*
 * Pins down the access decisions the bridge relies on before it runs a page's call. Literal tables
 * fix the size of the built-in grant, the wildcard rule for window labels, and the outcome for
 * chosen combinations of key, label and page origin. The last test covers the program's own
 * commands, which are decided by name and label alone.
 */
#include "shell/desktop/acl.hpp"

#include <gtest/gtest.h>

#include <map>

namespace shell::desktop {
namespace {

TEST(Acl, GrantCoversTheFamiliesExactly) {
  std::map<std::string, int> per_family;
  for (auto key : granted_builtin_keys()) {
    ASSERT_TRUE(is_builtin_key(key)) << key;
    // The family is the text before the bar, so "plugin:app|version" counts under "plugin:app". A
    // key without a bar would count whole, as a family of its own, and fail the comparison below.
    per_family[std::string(key.substr(0, key.find('|')))]++;
  }
  EXPECT_EQ(granted_builtin_keys().size(), 115u);
  std::map<std::string, int> expected = {
      {"plugin:app", 7},       {"plugin:dialog", 1},  {"plugin:event", 4},    {"plugin:image", 5},
      {"plugin:menu", 22},     {"plugin:notification", 16}, {"plugin:path", 8}, {"plugin:process", 2},
      {"plugin:resources", 1}, {"plugin:tray", 11},   {"plugin:updater", 4},  {"plugin:webview", 4},
      {"plugin:window", 30},
  };
  // Whole maps are compared, so an unexpected family fails just as a wrong count does. The counts
  // add up to 115, so a changed grant means updating both numbers.
  EXPECT_EQ(per_family, expected);
}

TEST(Acl, LabelPatterns) {
  struct Case {
    std::string_view pattern, label;
    bool match;
  } cases[] = {
      {"main", "main", true},          {"main", "Main", false},        {"main", "main2", false},
      {"main", "xmain", false},        {"purrnest_*", "purrnest_", true}, {"purrnest_*", "purrnest_42", true},
      {"purrnest_*", "xpurrnest_1", false}, {"purrnest_*", "Purrnest_1", false}, {"purrnest_*", "purrnest", false},
      {"*", "", true},                 {"a*b*c", "aXbYc", true},       {"a*b*c", "aXbYcZ", false},
  };
  for (const auto& c : cases) EXPECT_EQ(label_matches(c.pattern, c.label), c.match) << c.pattern << " / " << c.label;
}

TEST(Acl, Decisions) {
  // "plugin:dialog|open" is allowed for `main` but refused for `Main`, so there the label alone
  // decides; "plugin:window|hide" is refused even for a local `main`, so there the key does.
  struct Case {
    std::string_view key, label;
    bool local, allowed;
  } cases[] = {
      {"plugin:window|start_dragging", "main", true, true},
      {"plugin:dialog|open", "main", true, true},
      {"plugin:updater|check", "main", true, true},
      {"plugin:window|set_position", "purrnest_abc", true, true},
      {"plugin:window|outer_position", "purrnest_abc", true, true},
      {"plugin:event|emit", "purrnest_", true, true},
      {"plugin:process|exit", "purrnest_abc", true, true},
      {"plugin:dialog|open", "Main", true, false},
      {"plugin:dialog|open", "main_search", true, false},
      {"plugin:dialog|open", "web_search", true, false},
      {"plugin:window|hide", "main", true, false},
      {"plugin:window|show", "main", true, false},
      {"plugin:window|minimize", "main", true, false},
      {"plugin:window|set_focus", "main", true, false},
      {"plugin:window|set_always_on_top", "main", true, false},
      {"plugin:webview|create_webview_window", "main", true, false},
      {"plugin:dialog|save", "main", true, false},
      {"plugin:dialog|message", "main", true, false},
      {"plugin:window|inner_size", "main", false, false},  // a remote page
      {"plugin:window|inner_size ", "main", true, false},  // keys match exactly
  };
  for (const auto& c : cases)
    EXPECT_EQ(builtin_allowed(c.key, c.label, c.local), c.allowed) << c.key << " from " << c.label;
  EXPECT_EQ(acl_refusal_text("plugin:window|hide"), "Command plugin:window|hide not allowed by ACL");
  // A name without the plugin prefix must land in the bridge's other branch, where command_allowed
  // decides.
  EXPECT_FALSE(is_builtin_key("list_sessions"));
}

TEST(Acl, CatWindowsCallOnlyTheGamesCommands) {
  EXPECT_TRUE(command_allowed("list_sessions", "main"));
  EXPECT_TRUE(command_allowed("purrnest_feed_cat", "main"));
  EXPECT_TRUE(command_allowed("purrnest_feed_cat", "purrnest_0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(command_allowed("list_sessions", "purrnest_0f8fad5b-d9cb-469f-a165-70867728950e"));
  EXPECT_FALSE(command_allowed("read_file_cmd", "purrnest_"));
  // The underscore belongs to the prefix: a bare "purrnest" test would let this name through.
  EXPECT_FALSE(command_allowed("purrnestx", "purrnest_a"));
}

}  // namespace
}  // namespace shell::desktop
