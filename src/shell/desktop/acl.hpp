#pragma once
// Which of the shell's built-in commands (keys "plugin:<family>|<command>") a page may call.
// One fixed grant: windows labelled `main` or `purrnest_*`, pages of our own embedded front end.
// Of the program's own commands, the main window may call every one and a cat window only the
// game's (`purrnest_*`): a cat's page has no business with sessions, files or settings.

#include <span>
#include <string>
#include <string_view>

namespace shell::desktop {

// True for keys of the shell's built-in commands.
bool is_builtin_key(std::string_view key);

// Whole-label wildcard match: '*' matches any run (also empty), everything else only itself.
bool label_matches(std::string_view pattern, std::string_view label);

// The granted keys, sorted.
std::span<const std::string_view> granted_builtin_keys();

// The access decision for one built-in call.
bool builtin_allowed(std::string_view key, std::string_view window_label, bool local_origin);

// The access decision for one of the program's own commands.
bool command_allowed(std::string_view command, std::string_view window_label);

// "Command {} not allowed by ACL"
std::string acl_refusal_text(std::string_view key);

}  // namespace shell::desktop
