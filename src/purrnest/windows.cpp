/*
 * Opens, closes and lists the cats' windows by turning a cat's id into a window label and asking
 * the shell about that label. No record of open windows is kept here; the shell's answer is the
 * state. The commands copy the game's environment, read what they need from the database under a
 * scoped hold, let the hold go and then deal with the shell. The order matters, because window
 * calls must not be made while the game mutex is held.
 */
#include "purrnest/windows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "core/log.hpp"
#include "purrnest/care.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest {

namespace ps = purrnest_store;

namespace {

// Plain ranges do not depend on the locale, and bytes above 127 fail them whether char is signed
// or not.
bool is_ascii_alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The shell, or why the windows cannot be used now.
core::Result<std::shared_ptr<ps::WindowShell>> usable_shell(const ps::GameEnv& env) {
  // The missing shell is reported before the setting is looked at, so without a shell that message
  // wins.
  if (!env.windows) return core::fail(std::string(kNoWindowShell));
  if (!env.game_config().enabled) return core::fail(std::string(kWindowsDisabled));
  return env.windows;
}

// The game's environment as installed now (the shell is set by the desktop after start-up).
ps::GameEnv game_env() { return ps::purrnest_db().env(); }

}  // namespace

// Dropping characters can make two ids share a label: "a b" and "ab" both end in "ab". A
// UUID-shaped id loses nothing, so its label stays its own.
std::string cat_window_label(std::string_view cat_id) {
  std::string label = "purrnest_";
  for (char c : cat_id)
    if (is_ascii_alnum(c) || c == '-') label += c;
  return label;
}

std::string cat_window_route(std::string_view cat_id) {
  std::string route = "/purrnest?cat_id=";
  // Taken as unsigned so that a byte above 127 prints as two hex digits: "é" in UTF-8 becomes
  // %C3%A9.
  for (unsigned char c : cat_id) {
    if (is_ascii_alnum(static_cast<char>(c)) || c == '-' || c == '.' || c == '_' || c == '~') route += static_cast<char>(c);
    else route += fmt::format("%{:02X}", c);
  }
  return route;
}

bool is_uuid_shaped(std::string_view id) {
  // 32 digits and 4 dashes. Checking the length first also keeps the dash positions below within
  // the text.
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    // The dashes follow the groups: 8 digits, then a dash at 8, four more digits, a dash at 13,
    // and so on.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? id[i] != '-' : !is_hex(id[i])) return false;
  }
  return true;
}

// Sets just the label, route and size; the frameless, transparent and other settings are the
// defaults of CatWindowSpec.
ps::CatWindowSpec cat_window_spec(std::string_view cat_id) {
  ps::CatWindowSpec spec;
  spec.label = cat_window_label(cat_id);
  spec.route = cat_window_route(cat_id);
  spec.width = 130;
  spec.height = 130;
  return spec;
}

// An open window counts as success, so a repeated call changes nothing and opens no second one.
core::Status open_cat_window(ps::WindowShell& shell, std::string_view cat_id) {
  const ps::CatWindowSpec spec = cat_window_spec(cat_id);
  if (shell.has_window(spec.label)) return {};
  if (auto r = shell.open_window(spec); !r) return core::with_context(r.error(), "创建窗口失败: {}");
  return {};
}

// Returns true after opening and false after closing. One open window among the living desktop
// cats is enough to make it close.
core::Result<bool> purrnest_toggle_window() {
  // A copy, whose shared pointer keeps the shell alive until the command ends even if another
  // environment is installed meanwhile.
  const ps::GameEnv env = game_env();
  ZV_TRY(shell, usable_shell(env));
  std::vector<std::string> ids;
  {
    ZV_TRY(held, ps::purrnest_db().hold());
    if (auto cats = ps::list_active_cats(held->conn()); cats) {
      for (const auto& c : *cats)
        if (!c.is_dead) ids.push_back(c.id);
    } else if (auto first = ps::load_first_active_cat(held->conn()); first && *first && !(*first)->is_dead) {
      ids.push_back((*first)->id);  // the list could not be read: at least the first cat
    }
  }  // the windows are handled with the game mutex released
  if (ids.empty()) return core::fail(std::string(kNoActiveCat));
  ps::WindowShell& windows = **shell;
  bool any_open = false;
  // Looks at all the cats before acting. Deciding cat by cat would swap a mixed desktop, closing
  // some windows and opening others.
  for (const auto& id : ids) any_open = any_open || windows.has_window(cat_window_label(id));
  if (any_open) {
    for (const auto& id : ids)
      if (const std::string label = cat_window_label(id); windows.has_window(label)) (void)windows.close_window(label);
    return false;
  }
  for (const auto& id : ids)
    if (is_uuid_shaped(id)) (void)open_cat_window(windows, id);  // the others still open
  // True says that opening was attempted; single failures are not reported.
  return true;
}

core::Result<bool> purrnest_toggle_cat_window(const SetActiveCatInput& input) {
  const ps::GameEnv env = game_env();
  ZV_TRY(shell, usable_shell(env));
  ps::WindowShell& windows = **shell;
  const std::string label = cat_window_label(input.cat_id);
  // Closing comes before the id and the cat are checked, so the window of a cat that has since
  // died can still be put away.
  if (windows.has_window(label)) {
    if (auto r = windows.close_window(label); !r) return core::with_context(r.error(), "关闭窗口失败: {}");
    return false;
  }
  // A badly formed id is answered like an unknown cat, without a database lookup.
  if (!is_uuid_shaped(input.cat_id)) return core::fail(std::string(kCatNotFound));
  {
    // Held for the check alone and released at the end of the block, before the window is opened.
    // The cat does not have to be active.
    ZV_TRY(held, ps::purrnest_db().hold());
    ZV_TRY(cat, ps::load_cat(held->conn(), input.cat_id));
    if (cat->is_dead) return core::fail("猫咪已经离开了，无法打开窗口");
  }
  ZV_CHECK(open_cat_window(windows, input.cat_id));
  return true;
}

// Putting a cat on saves the change first and then opens the window, so a refused activation opens
// nothing. Taking it off closes the window first and then saves.
core::Result<bool> purrnest_toggle_cat_active(const SetActiveCatInput& input) {
  const ps::GameEnv env = game_env();
  ZV_TRY(shell, usable_shell(env));
  bool was_active = false;
  {
    ZV_TRY(held, ps::purrnest_db().hold());
    ZV_TRY(all, ps::list_all_cats(held->conn()));
    const auto it = std::find_if(all->begin(), all->end(), [&](const ps::PurrnestCat& c) { return c.id == input.cat_id; });
    if (it == all->end()) return core::fail(std::string(kCatNotFound));
    was_active = it->is_active;
    if (!was_active) {
      // Checked just on the way to the desktop; a dead cat still marked active can be taken off.
      if (it->is_dead) return core::fail("猫咪已经去世了，无法放到桌面");
      ZV_CHECK(activate_cat(held->conn(), it->id));
    }
  }  // the window is handled with the game mutex released
  ps::WindowShell& windows = **shell;
  if (was_active) {
    // A window that will not close does not stop the cat from being taken off, whereas a failure
    // to save that is returned.
    if (const std::string label = cat_window_label(input.cat_id); windows.has_window(label))
      (void)windows.close_window(label);
    ZV_CHECK(deactivate_cat(input));
    return false;
  }
  if (is_uuid_shaped(input.cat_id)) (void)open_cat_window(windows, input.cat_id);  // a failure to open is ignored
  return true;
}

core::Result<ps::PurrnestCat> purrnest_init_first_cat() {
  ZV_TRY(cat, init_first_cat());
  const ps::GameEnv env = game_env();
  // Tested here rather than with usable_shell, because a missing shell or a disabled desktop must
  // not fail an adoption that has already happened.
  if (env.windows && env.game_config().enabled && is_uuid_shaped(cat->id))
    if (auto r = open_cat_window(*env.windows, cat->id); !r)
      core::log::error("zelvik_work_lib::purrnest", fmt::format("打开猫咪窗口失败: {}", r.error().message));
  return *cat;
}

core::Result<std::optional<std::vector<std::string>>> purrnest_get_open_cat_windows() {
  const ps::GameEnv env = game_env();
  // No value, which differs from the empty list given when a shell exists but has no cat window
  // open.
  if (!env.windows) return std::optional<std::vector<std::string>>{};
  std::vector<std::string> ids;
  {
    ZV_TRY(held, ps::purrnest_db().hold());
    // All cats and not just the active ones, since a window can be open for a cat that is off the
    // desktop.
    ZV_TRY(all, ps::list_all_cats(held->conn()));
    for (const auto& c : *all) ids.push_back(c.id);
  }  // the windows are asked with the game mutex released
  std::vector<std::string> open;
  for (const auto& id : ids)
    if (is_uuid_shaped(id) && env.windows->has_window(cat_window_label(id))) open.push_back(id);
  return std::optional<std::vector<std::string>>{std::move(open)};
}

// Has no caller to report to, so a database that cannot be held or read, or one without cats,
// simply opens nothing.
void reopen_cat_windows() {
  const ps::GameEnv env = game_env();
  if (!env.windows || !env.game_config().enabled) return;
  std::vector<std::string> ids;
  {
    auto held = ps::purrnest_db().hold();
    if (!held) return;
    auto any = ps::count_cats(held->conn());
    if (!any || !*any) return;
    if (auto cats = ps::list_active_cats(held->conn()); cats)
      for (const auto& c : *cats)
        if (!c.is_dead) ids.push_back(c.id);
  }
  for (const auto& id : ids) {
    // A malformed id is turned into a failure too, so both kinds of trouble reach the same log
    // line.
    core::Status r = is_uuid_shaped(id) ? open_cat_window(*env.windows, id)
                                        : core::Status(core::fail(fmt::format("猫咪编号无效: {}", id)));
    if (!r) core::log::error("zelvik_work_lib::purrnest", fmt::format("自动打开猫咪窗口失败: {}", r.error().message));
  }
}

}  // namespace purrnest
