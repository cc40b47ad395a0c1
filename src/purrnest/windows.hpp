#pragma once
// The cats' desktop windows: one small frameless window per cat, found by its label, showing the
// page's cat view. The window shell comes from GameEnv (the desktop shell installs one; `--serve`
// has none, so the window commands refuse there). The game mutex is released before any window
// is asked to open or close: those steps wait on the window thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "purrnest/inputs.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/env.hpp"

namespace purrnest {

inline constexpr std::string_view kNoWindowShell = "网页模式下没有猫咪窗口，请在桌面程序中打开";
inline constexpr std::string_view kWindowsDisabled = "桌面猫咪已在设置中关闭";
inline constexpr std::string_view kNoActiveCat = "没有活跃的猫咪";
inline constexpr std::string_view kCatNotFound = "未找到猫咪";

// "purrnest_" and the id with every character but ASCII letters, digits and '-' left out (only
// UUID-shaped ids get windows, so nothing else ever reaches a label).
std::string cat_window_label(std::string_view cat_id);
// "/purrnest?cat_id=<id>", the id percent-encoded.
std::string cat_window_route(std::string_view cat_id);
// 8-4-4-4-12 hexadecimal digits.
bool is_uuid_shaped(std::string_view id);
// The window's settings: 130 × 130, fixed, frameless, transparent, above the others, out of the
// task bar and pager.
purrnest_store::CatWindowSpec cat_window_spec(std::string_view cat_id);

// Opens the cat's window unless one with its label is open ("创建窗口失败: {}").
core::Status open_cat_window(purrnest_store::WindowShell& shell, std::string_view cat_id);

// The window commands (tasks).
core::Result<bool> purrnest_toggle_window();
core::Result<bool> purrnest_toggle_cat_window(const SetActiveCatInput& input);
// Puts a cat on the desktop with its window, or takes it off and closes the window. A dead cat
// stays off the desktop.
core::Result<bool> purrnest_toggle_cat_active(const SetActiveCatInput& input);

// Adopts the first cat (see init_first_cat): it comes on the desktop, so its window opens with it
// where there is a window shell (a failure to open is logged, the cat is adopted all the same).
core::Result<purrnest_store::PurrnestCat> purrnest_init_first_cat();
// The ids of the cats whose windows are open now; none (null) where there is no window shell.
core::Result<std::optional<std::vector<std::string>>> purrnest_get_open_cat_windows();

// Start-up: with the game enabled, the window of every living cat on the desktop, in list order;
// each failure is logged ("自动打开猫咪窗口失败: {}") and the next cat tried.
void reopen_cat_windows();

}  // namespace purrnest
