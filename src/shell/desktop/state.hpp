#pragma once
// The desktop shell's parts and the State they make up: the windows, the application's life, the
// tray, the page's event listeners, a test run's hooks, and the command bridge, the page scheme,
// the cats' windows and the notifier over them. Each part's functions take that part and what else
// they need, not the whole State. Internal to this module; everything here runs on the GTK main
// thread unless said otherwise.

#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "app/context.hpp"
#include "core/commands.hpp"
#include "core/events.hpp"
#include "core/json.hpp"
#include "purrnest_store/env.hpp"
#include "shell/desktop/cat_placement.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/desktop/main_loop.hpp"
#include "shell/desktop/setup.hpp"
#include "shell/desktop/test_run.hpp"

namespace shell::desktop {

inline constexpr const char* kTarget = "zelvik_work_lib::desktop";
inline constexpr std::string_view kScheme = "zelvik";
inline constexpr std::string_view kPageOrigin = "zelvik://app/";

// Runs fn on the main loop and waits for its result (bounded: the loop may be ending; after 5 s
// it is a `timeout`); on the main loop itself it runs at once.
template <class R>
core::Result<R> on_main_thread(std::function<R()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  post_main([fn = std::move(fn), done] { done->set_value(fn()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
    return core::fail("窗口没有响应", core::ErrorKind::timeout);
  return result.get();
}

// The script that hands an event to a page. Name and payload go in as JSON literals only;
// nothing from outside becomes script text.
std::string dispatch_script(std::string_view name, const core::Json& payload);

// Reading the page's arguments.
inline const core::Json* member(const core::Json& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}
inline std::string string_member(const core::Json& obj, std::string_view key) {
  const core::Json* v = member(obj, key);
  return v && v->is_string() ? v->as_string() : std::string();
}
inline bool bool_member(const core::Json& obj, std::string_view key) {
  const core::Json* v = member(obj, key);
  return v && v->is_bool() && v->as_bool();
}
inline core::Json xy(int x, int y) { return core::Json::object({{"x", x}, {"y", y}}); }
inline core::Json wh(int w, int h) { return core::Json::object({{"width", w}, {"height", h}}); }

// One answer to one page call (bridge.cpp).
class PageReply;
using ReplyPtr = std::shared_ptr<PageReply>;

struct HandlerData;

// The open windows by label and the scripts handed to their pages (windows.cpp). Main thread only.
struct WindowSet {
  struct Window {
    std::string label;
    GtkWindow* gtk = nullptr;
    WebKitWebView* view = nullptr;
    // Positions the page asked for and the window has not reached yet (physical pixels, oldest
    // first): the moves they cause are the page's own and are not reported back to it.
    std::deque<std::pair<int, int>> asked_moves;
    // A window of a fixed size that its page changes (a cat's): the user cannot resize it.
    bool fixed_size = false;
  };

  std::map<std::string, Window> by_label;

  Window* find(std::string_view label);
  static void dispatch_to(const Window& w, const std::string& script);
  void dispatch_all(const std::string& script);
};

// "<key> is not available in this desktop shell": the answer to a built-in command no part knows.
std::string unsupported_command(std::string_view key);

// The window family of built-in commands, over the windows alone (window_commands.cpp). A page
// walking its window asks 20 moves a second; the X server answers each within a frame or two, so
// a handful covers the ones still on the way.
inline constexpr std::size_t kAskedMovesKept = 8;
core::Result<core::Json> window_command(WindowSet& windows, const std::string& caller, std::string_view command,
                                        const core::Json& args);

// The app and updater families of built-in commands, over the application's context alone
// (bridge.cpp); the updater answers on the main thread once its network work is done.
core::Result<core::Json> app_command(const app::AppContext& context, std::string_view command);
void updater_command(const app::AppContext* context, std::string_view command, ReplyPtr reply);

// The notification family of built-in commands, which needs no state (notifier.cpp).
core::Result<core::Json> notification_command(std::string_view command, const core::Json& args);

// The application's life (shell.cpp): how it was started, its one-instance claim, its handle for
// the commands, and the end of its loop. Main thread only; `app` is handed to the command threads,
// which reach it only through its own methods.
struct AppLife {
  std::vector<std::string> argv;
  std::shared_ptr<core::AppHandle> app;
  int exit_code = 0;
  bool quitting = false;
  // Kept for the life of the process: letting go of a registered application outside
  // g_application_run only earns a warning, and the bus drops the name when the process ends.
  // A plain GApplication: it is only the one-instance claim on the session bus. GTK's own kind
  // would also open the desktop portal at start (for inhibiting the screen saver, never used
  // here), which starts the portal's services with it.
  GApplication* gtk_app = nullptr;

  // Ends the loop with this exit code; the first request's code stands.
  void request_exit(int code);
};

// The main window brought forward, as the tray's show item and a second launch do (shell.cpp).
void show_main_window(WindowSet& windows);

// The tray (shell.cpp). Main thread only.
struct Tray {
  bool present = false;  // a tray host was on the bus at start
  bool built = false;
};

// Looks for a tray host and builds the tray, whose items show the main window and end the loop.
core::Status setup_tray(Tray& tray, const app::AppContext& context, WindowSet& windows, AppLife& life);

// A test run's hooks (test_run.hpp; shell.cpp): both set only when test commands are on. Main
// thread only.
struct TestRunHooks {
  std::unique_ptr<TestRunHost> host;
  std::unique_ptr<TestRun> run;  // told of what the smoke run, the benchmark and the probe watch
};

// Loads the desktop test module and makes its run, which sees the windows, the tray and the
// application's life.
core::Status start_test_run(TestRunHooks& test, WindowSet& windows, const Tray& tray, AppLife& life);

// The page's event listeners (bridge.cpp): the page keeps the handlers, this only hands out the
// ids that pair a listen with its unlisten.
struct EventListeners {
  std::atomic<std::uint32_t> next_id{1};
};

// The event and process families of built-in commands (bridge.cpp): events to every page or to one
// window, and the end or restart of the program.
core::Result<core::Json> event_command(EventListeners& listeners, WindowSet& windows, std::string_view command,
                                       const core::Json& args);
core::Result<core::Json> process_command(AppLife& life, std::string_view command, const core::Json& args);

// The window's own context menu on a view; a test run is told of each one shown (context_menu.cpp).
void watch_context_menu(WebKitWebView* view, TestRunHooks& test);

// The open-file dialog a window's page asks for, parented to that window (bridge.cpp).
void open_dialog(WindowSet& windows, const std::string& caller, const core::Json& args, ReplyPtr reply);

// What the bridge hands a page's calls to (bridge.cpp): the command table, and the parts whose
// built-in families answer the rest. A view of the State, made for each call.
struct PageCallTargets {
  const app::AppContext& context;
  const core::CommandTable& commands;
  WindowSet& windows;
  AppLife& life;
  EventListeners& listeners;
  TestRunHooks& test;
};

// One call of a window's page: to the command table, or to the shell's own built-in commands
// where the window may ask for them (bridge.cpp).
void on_page_message(const PageCallTargets& to, const std::string& label, WebKitWebView* view, JSCValue* value,
                     ReplyPtr reply);

// The composition of the parts, with the web context and the windows' making that join them.
struct DesktopShell::State final : SetupTarget {
  using Window = WindowSet::Window;

  const app::AppContext* context = nullptr;
  const core::CommandTable* commands = nullptr;
  WebKitWebContext* web_context = nullptr;
  WindowSet windows;
  AppLife life;
  std::shared_ptr<core::EventSink> sink;
  Tray tray;
  EventListeners listeners;
  TestRunHooks test;  // last: a test run's host sees the parts above until the run is gone

  // ---- what the setup hook asks of the shell (setup.hpp; shell.cpp) ----
  std::shared_ptr<core::AppHandle> app_handle() override { return life.app; }
  core::Status setup_tray() override;
  void show_main_window() override;

  // ---- windows and their web context (windows.cpp) ----
  // The web context every window but the cats' later ones is made in, with the program's scheme
  // and the drawing settings that suit this screen; call once, before the first window.
  core::Status create_web_context();
  core::Status create_window(const app::WindowDecl& decl);
  void make_see_through(GtkWindow* win, WebKitWebView* view);

  // ---- the cats' windows (cat_windows.cpp) ----
  // A cat's window: placed beside the cats already out, and its page told of the moves it did
  // not make itself.
  void watch_cat_window(GtkWidget* win, HandlerData* handler, const app::WindowDecl& decl);
  // The game's windows and notices go through this shell while its loop runs.
  void install_game_env();
  void remove_game_env();
};

using State = DesktopShell::State;

// What a window's signal handlers know of it.
struct HandlerData {
  State* state;
  std::string label;
};

// The user content manager of one window's page: the command channel and its script, whose
// messages go to the handler's State (bridge.cpp).
WebKitUserContentManager* make_page_channel(HandlerData* handler);

// The event sink that hands the program's events to every page (bridge.cpp).
std::shared_ptr<core::EventSink> make_bridge_sink(WindowSet* windows);

// The program's own scheme on the web context: only the embedded page is served (scheme.cpp).
void register_page_scheme(WebKitWebContext* context, State* s);

// The game's low-stat notices, as desktop notifications (notifier.cpp).
std::shared_ptr<purrnest_store::Notifier> make_desktop_notifier();

}  // namespace shell::desktop
