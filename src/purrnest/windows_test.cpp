/*
 * Runs the window commands against a fake shell that keeps its open windows in a map, so that the
 * tests can see what was opened and make opening or closing fail. The fixture installs an
 * environment with a fixed time, the fake shell and a switch for the desktop setting, and adds
 * cats straight to the database. Tests then call commands by name and compare the reply with the
 * labels left open. Start-up reopening and the label, route and id helpers are called directly.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <set>

#include "purrnest/command_test_support.hpp"
#include "purrnest/windows.hpp"
#include "purrnest_store/cats.hpp"
#include "purrnest_store/test_support.hpp"
#include "testing/commands.hpp"
#include "testing/log_capture.hpp"

namespace purrnest {
namespace {

namespace ps = purrnest_store;

// The window shell as the commands see it: labels that are open, with what each was opened with.
class FakeShell final : public ps::WindowShell {
 public:
  // Fails before anything is recorded, so the map and the counter show successful openings alone.
  core::Status open_window(const ps::CatWindowSpec& spec) override {
    std::lock_guard lock(mu);
    if (fail_open) return core::fail("no display");
    // The map holds one entry per label, so opening the same label twice would not show here; the
    // counter below is what reveals it.
    open[spec.label] = spec;
    ++opened;
    return {};
  }
  bool has_window(std::string_view label) override {
    std::lock_guard lock(mu);
    return open.contains(std::string(label));
  }
  core::Status close_window(std::string_view label) override {
    std::lock_guard lock(mu);
    // A refused close leaves the window in the map, still open.
    if (fail_close) return core::fail("busy");
    open.erase(std::string(label));
    return {};
  }
  // Taken by the three shell methods, so commands may call them from another thread. The tests
  // read the map directly, between commands.
  std::mutex mu;
  std::map<std::string, ps::CatWindowSpec> open;
  // Counts openings over the whole test and does not go down when a window closes.
  int opened = 0;
  bool fail_open = false, fail_close = false;
};

class CatWindows : public testing::GameCommandTest {
 protected:
  CatWindows() : GameCommandTest("purrnest-win") {}
  void SetUp() override {
    shell_ = std::make_shared<FakeShell>();
    env_ = ps::testing::fixed_env(dir_.path() / "work", "2026-03-10T08:00:00Z");
    // Reads enabled_ at the time of each call, so a test can flip the setting without installing
    // the environment again.
    env_.config = [this] {
      settings::PurrNestConfig c;
      c.enabled = enabled_;
      return c;
    };
    // Shared with the fixture, which keeps its own pointer to inspect the windows and set the
    // failures.
    env_.windows = shell_;
    open_game(env_);
  }

  // A cat of the orange species; active or not, dead or not.
  std::string add_cat(bool active, bool dead = false) {
    auto held = ps::purrnest_db().hold();
    EXPECT_TRUE(held);
    auto cat = ps::roll_species_and_gender(held->env(), {"orange_tabby", "橘猫", ps::Rarity::Common});
    cat.is_active = active;
    EXPECT_TRUE(ps::insert_cat(held->conn(), cat));
    // Death is written straight into the table after the insert, which allows a cat that is active
    // and dead at once, the case the commands have to filter out.
    if (dead) {
      auto st = held->db().prepare("UPDATE purrnest_cats SET is_dead = 1 WHERE id = ?1");
      EXPECT_TRUE(st && st->bind(1, cat.id) && st->step());
    }
    return cat.id;
  }
  // The command on a cat (none: no arguments).
  core::Outcome call(std::string_view name, const std::string& id = {}) {
    // The id goes into the JSON text as it is, so it must not contain quotes or backslashes.
    return zv_testing::run_command(table_, name, id.empty() ? "{}" : R"({"input":{"cat_id":")" + id + R"("}})");
  }
  // Returns the labels as a set, so comparisons do not depend on the order in which windows were
  // opened.
  std::set<std::string> open_labels() {
    std::set<std::string> out;
    for (auto& [l, s] : shell_->open) out.insert(l);
    return out;
  }

  ps::GameEnv env_;
  std::shared_ptr<FakeShell> shell_;
  bool enabled_ = true;
};

TEST_F(CatWindows, LabelRouteAndSettingsOfACatsWindow) {
  const auto spec = cat_window_spec("0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(spec.label, "purrnest_0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(spec.route, "/purrnest?cat_id=0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(spec.width, 130);
  EXPECT_EQ(spec.height, 130);
  // cat_window_spec does not set these itself; the check guards the defaults they come from.
  EXPECT_TRUE(spec.transparent && !spec.decorations && spec.always_on_top && spec.skip_taskbar);
  // Characters other than letters, digits and '-' leave the label; the route carries them encoded.
  EXPECT_EQ(cat_window_label("a b/c&d-1"), "purrnest_abcd-1");
  // The space becomes %20, the slash %2F and the ampersand %26, so none of them can end the
  // parameter early or start a new one.
  EXPECT_EQ(cat_window_route("a b/c&d-1"), "/purrnest?cat_id=a%20b%2Fc%26d-1");
  // The refused ids are one digit short, have '+' in place of a dash, contain the letter g, or are
  // empty. Upper case is accepted.
  for (auto [id, ok] : {std::pair{"0f8fad5b-d9cb-469f-a165-70867728950e", true}, {"0F8FAD5B-D9CB-469F-A165-70867728950E", true},
                        {"0f8fad5b-d9cb-469f-a165-70867728950", false}, {"0f8fad5b+d9cb-469f-a165-70867728950e", false},
                        {"0f8fad5b-d9cb-469f-a165-70867728950g", false}, {"", false}})
    EXPECT_EQ(is_uuid_shaped(id), ok) << id;
}

// Three living desktop cats should get windows; the inactive one and the dead one should not.
TEST_F(CatWindows, ToggleAllOpensEveryLivingDesktopCatThenClosesThem) {
  const std::string a = add_cat(true), b = add_cat(true), c = add_cat(true);
  add_cat(false);
  add_cat(true, true);  // dead: never on the desktop
  auto o = call("purrnest_toggle_window");
  ASSERT_TRUE(o.resolved) << o.body;
  EXPECT_EQ(o.body, "true");
  EXPECT_EQ(open_labels(), (std::set<std::string>{cat_window_label(a), cat_window_label(b), cat_window_label(c)}));
  EXPECT_EQ(shell_->open[cat_window_label(a)].route, cat_window_route(a));

  // Called again, or with only one of them still open, it closes what is open.
  EXPECT_EQ(call("purrnest_toggle_window").body, "false");
  EXPECT_TRUE(open_labels().empty());
  // Just one of the three is open, and the toggle must close it rather than open the other two.
  ASSERT_TRUE(open_cat_window(*shell_, b));
  EXPECT_EQ(call("purrnest_toggle_window").body, "false");
  EXPECT_TRUE(open_labels().empty());

  // A failing window does not keep the others closed.
  shell_->fail_open = true;
  // The reply is still true although no window could open, as single failures are not reported.
  EXPECT_EQ(call("purrnest_toggle_window").body, "true");
}

TEST_F(CatWindows, OneCatsWindowTogglesAndOpensOnlyOnce) {
  // Not on the desktop, which shows that a single window can be opened without activating the cat.
  const std::string a = add_cat(false);
  EXPECT_EQ(call("purrnest_toggle_cat_window", a).body, "true");
  EXPECT_TRUE(open_cat_window(*shell_, a));  // already open: nothing new
  // The second opening succeeded without reaching the shell, so the counter stays at 1.
  EXPECT_EQ(shell_->opened, 1);
  EXPECT_EQ(call("purrnest_toggle_cat_window", a).body, "false");
  EXPECT_TRUE(open_labels().empty());

  shell_->fail_open = true;
  // The shell's own message is kept behind the command's prefix.
  EXPECT_EQ(call("purrnest_toggle_cat_window", a).body, "创建窗口失败: no display");
  shell_->fail_open = false;
  // Opened again so that the next call takes the closing path and meets the failing close.
  ASSERT_EQ(call("purrnest_toggle_cat_window", a).body, "true");
  shell_->fail_close = true;
  EXPECT_EQ(call("purrnest_toggle_cat_window", a).body, "关闭窗口失败: busy");
}

// Goes through the reasons for refusal one at a time: the id or cat, the setting, and the missing
// shell.
TEST_F(CatWindows, WindowsAreRefusedForUnknownDeadOrBadIdsAndWhenTheyCannotBeShown) {
  const std::string dead = add_cat(false, true);
  struct Case {
    std::string command, id;
  };
  // The last case has no living active cat in the database, as the one cat present is dead and
  // inactive.
  for (const Case& c : {Case{"purrnest_toggle_cat_window", "0f8fad5b-d9cb-469f-a165-70867728950e"},  // no such cat
                        Case{"purrnest_toggle_cat_window", "../../etc"}, Case{"purrnest_toggle_cat_window", dead},
                        Case{"purrnest_toggle_window", ""}}) {
    auto o = call(c.command, c.id);
    EXPECT_FALSE(o.resolved) << c.command << " " << c.id << ": " << o.body;
  }
  EXPECT_EQ(call("purrnest_toggle_window").body, kNoActiveCat);
  EXPECT_TRUE(open_labels().empty());

  // A living desktop cat now exists, so the refusals that follow can no longer come from having no
  // cat to show.
  const std::string a = add_cat(true);
  enabled_ = false;
  EXPECT_EQ(call("purrnest_toggle_window").body, kWindowsDisabled);
  EXPECT_EQ(call("purrnest_toggle_cat_window", a).body, kWindowsDisabled);
  enabled_ = true;
  // A copy with the shell taken out; the fixture still holds the fake one and can check that
  // nothing was opened on it.
  auto serve = env_;
  serve.windows = nullptr;  // `--serve`: no window shell
  ps::purrnest_db().set_env(serve);
  EXPECT_EQ(call("purrnest_toggle_window").body, kNoWindowShell);
  EXPECT_TRUE(open_labels().empty());
}

TEST_F(CatWindows, PuttingACatOnTheDesktopOpensItsWindowAndTakingItOffClosesIt) {
  const std::string a = add_cat(false);
  EXPECT_EQ(call("purrnest_toggle_cat_active", a).body, "true");
  EXPECT_EQ(open_labels(), std::set<std::string>{cat_window_label(a)});
  // The stored state is checked as well as the window, since the command changes both.
  EXPECT_EQ(call("purrnest_get_active_cats").body.find(a) != std::string::npos, true);
  EXPECT_EQ(call("purrnest_toggle_cat_active", a).body, "false");
  EXPECT_TRUE(open_labels().empty());
  EXPECT_EQ(call("purrnest_get_active_cats").body, "[]");

  // The desktop's limit opens nothing; unknown and dead cats are refused.
  for (int i = 0; i < 5; ++i) add_cat(true);
  EXPECT_EQ(call("purrnest_toggle_cat_active", a).body, "最多同时放出 5 只猫咪");
  EXPECT_TRUE(open_labels().empty());
  EXPECT_EQ(call("purrnest_toggle_cat_active", "0f8fad5b-d9cb-469f-a165-70867728950e").body, kCatNotFound);
  const std::string dead = add_cat(false, true);
  // A dead cat is found in the list but refused on its way to the desktop.
  EXPECT_FALSE(call("purrnest_toggle_cat_active", dead).resolved);
  EXPECT_TRUE(open_labels().empty());
}

TEST_F(CatWindows, TheFirstCatAdoptedComesOnTheDesktopWithItsWindow) {
  auto o = call("purrnest_init_first_cat");
  ASSERT_TRUE(o.resolved) << o.body;
  auto cat = core::parse_json(o.body);
  ASSERT_TRUE(cat);
  const std::string id = cat->find("id")->as_string();
  // Adoption itself makes the cat active; the window follows from that.
  EXPECT_TRUE(cat->find("is_active")->as_bool());
  EXPECT_EQ(open_labels(), std::set<std::string>{cat_window_label(id)});
  EXPECT_EQ(call("purrnest_get_open_cat_windows").body, "[\"" + id + "\"]");
  // A second adoption is refused and opens nothing more.
  EXPECT_EQ(call("purrnest_init_first_cat").body, "已经拥有猫咪了");
  // The counter would show a second opening even if it had the same label as the first.
  EXPECT_EQ(shell_->opened, 1);
}

TEST_F(CatWindows, AnAdoptionWhoseWindowCannotOpenStillAdoptsAndTheWindowsSayWhatIsOpen) {
  // Set before the adoption, so the cat is saved while its window is refused.
  shell_->fail_open = true;
  zv_testing::LogCapture logs;
  auto o = call("purrnest_init_first_cat");
  ASSERT_TRUE(o.resolved) << o.body;
  // Both prefixes appear in turn: the adoption's own, then that of open_cat_window, followed by
  // the shell's message.
  EXPECT_EQ(logs.count(core::log::Level::Error, "打开猫咪窗口失败: 创建窗口失败: no display"), 1u);
  EXPECT_TRUE(open_labels().empty());
  // A shell with nothing open gives an empty list, in contrast to the null at the end of this
  // test.
  EXPECT_EQ(call("purrnest_get_open_cat_windows").body, "[]");
  // An active cat whose windows were put away is not among the open ones; a window still open of
  // a cat taken off the desktop is.
  shell_->fail_open = false;
  // Cat a is active with no window and cat b is inactive with one, so the answer must follow the
  // windows and not the active flag.
  const std::string a = add_cat(true), b = add_cat(false);
  ASSERT_TRUE(open_cat_window(*shell_, b));
  EXPECT_EQ(call("purrnest_get_open_cat_windows").body, "[\"" + b + "\"]");
  ASSERT_TRUE(open_cat_window(*shell_, a));
  // Parsed and counted, so the test does not depend on the order of the two ids.
  auto both = core::parse_json(call("purrnest_get_open_cat_windows").body);
  ASSERT_TRUE(both && both->is_array());
  EXPECT_EQ(both->size(), 2u);
  // `--serve`: no window shell, so nothing is known to be open.
  auto serve = env_;
  serve.windows = nullptr;
  ps::purrnest_db().set_env(serve);
  EXPECT_EQ(call("purrnest_get_open_cat_windows").body, "null");
}

// Tries start-up with the setting off, with a failing shell and with a working one, over the same
// four cats.
TEST_F(CatWindows, StartUpReopensTheLivingDesktopCatsOnlyWhenEnabled) {
  const std::string a = add_cat(true), b = add_cat(true);
  add_cat(false);
  add_cat(true, true);
  enabled_ = false;
  reopen_cat_windows();
  EXPECT_TRUE(open_labels().empty());
  enabled_ = true;
  shell_->fail_open = true;
  zv_testing::LogCapture logs;
  reopen_cat_windows();
  // One entry for each of the two living desktop cats: the first failure did not stop the second
  // attempt.
  EXPECT_EQ(logs.count(core::log::Level::Error, "自动打开猫咪窗口失败: 创建窗口失败: no display"), 2u);
  shell_->fail_open = false;
  // The failed round left nothing behind, so a later call can still open both windows.
  reopen_cat_windows();
  EXPECT_EQ(open_labels(), (std::set<std::string>{cat_window_label(a), cat_window_label(b)}));
}

}  // namespace
}  // namespace purrnest
