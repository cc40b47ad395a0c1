// The desktop shell's life: one instance on the session bus, the application built from the
// context (web context, windows, bridge, the game's windows and notices), the GTK loop, the tray,
// and the end of the loop. The parts live beside this file: windows.cpp, bridge.cpp,
// window_commands.cpp, scheme.cpp, cat_windows.cpp, notifier.cpp. A test run's hooks come from a
// module of their own (test_run.hpp).

#include <atomic>
#include <cstdio>
#include <future>

#include "agent/web/search_env.hpp"
#include "core/own_module.hpp"
#include "app/test_commands.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "desktop_commands/desktop_commands.hpp"
#include "shell/desktop/clipboard.hpp"
#include "shell/desktop/module.hpp"
#include "shell/desktop/native.hpp"
#include "shell/desktop/render_policy.hpp"
#include "shell/desktop/search_window.hpp"
#include "shell/desktop/state.hpp"
#include "shell/desktop/web_process_dirs.hpp"

namespace shell::desktop {

namespace {

class DesktopApp final : public core::AppHandle {
 public:
  explicit DesktopApp(std::vector<std::string> argv) : argv_(std::move(argv)) {}
  bool has_windows() const override { return true; }
  core::Status restart() override {
    // The new start must not find this one's name on the bus and hand over to it.
    if (GDBusConnection* bus = bus_.load()) g_dbus_connection_close_sync(bus, nullptr, nullptr);
    return core::exec_self(argv_);
  }
  void set_bus(GDBusConnection* bus) { bus_ = bus; }

 private:
  std::vector<std::string> argv_;
  std::atomic<GDBusConnection*> bus_{nullptr};
};

// What a test run may do in this shell.
class HostOfShell final : public TestRunHost {
 public:
  HostOfShell(WindowSet& windows, const Tray& tray, AppLife& life) : windows_(windows), tray_(tray), life_(life) {}
  WebKitWebView* view_of(std::string_view label) override {
    WindowSet::Window* w = windows_.find(label);
    return w ? w->view : nullptr;
  }
  bool main_window_visible() override {
    WindowSet::Window* w = windows_.find("main");
    return w && gtk_widget_get_visible(GTK_WIDGET(w->gtk));
  }
  bool tray_present() override { return tray_.present; }
  bool quitting() override { return life_.quitting; }
  void show_main_window() override { desktop::show_main_window(windows_); }
  void request_exit(int code) override { life_.request_exit(code); }

 private:
  WindowSet& windows_;
  const Tray& tray_;
  AppLife& life_;
};

// A second launch of the program asked this one to come forward.
void on_second_launch(WindowSet& windows, TestRunHooks& test) {
  show_main_window(windows);
  if (test.run) test.run->second_launch();
}

}  // namespace

core::Status start_test_run(TestRunHooks& test, WindowSet& windows, const Tray& tray, AppLife& life) {
  ZV_TRY(entry, core::load_own_module(kTestRunModuleFile, kTestRunModuleEntry, "桌面测试模块"));
  test.host = std::make_unique<HostOfShell>(windows, tray, life);
  test.run.reset(reinterpret_cast<TestRunEntry>(*entry)(*test.host));
  return {};
}

void AppLife::request_exit(int code) {
  if (quitting) return;  // the first request's code stands
  quitting = true;
  exit_code = code;
  gtk_main_quit();
}

core::Status setup_tray(Tray& tray, const app::AppContext& context, WindowSet& windows, AppLife& life) {
  tray.present = native::tray_host_present();
  if (!tray.present)
    core::log::warn(kTarget, "会话总线上没有系统托盘宿主（org.kde.StatusNotifierWatcher），关闭主窗口将退出程序");
  auto r = native::setup_tray(context.default_icon_rgba,
                              {[&windows] { show_main_window(windows); }, [&life] { life.request_exit(0); }});
  tray.built = r.has_value();
  return r;
}

void show_main_window(WindowSet& windows) {
  auto it = windows.by_label.find("main");
  if (it == windows.by_label.end()) return;
  gtk_widget_show(GTK_WIDGET(it->second.gtk));
  gtk_window_deiconify(it->second.gtk);
  gtk_window_present(it->second.gtk);
}

core::Status State::setup_tray() { return desktop::setup_tray(tray, *context, windows, life); }

void State::show_main_window() { desktop::show_main_window(windows); }

namespace {

// GTK reads part of how it draws when it opens the display.
bool open_display() {
  prepare_display_environment();
  return gtk_init_check(nullptr, nullptr);
}

}  // namespace

DesktopShell::DesktopShell(int argc, char** argv) : s_(std::make_unique<State>()) {
  for (int i = 0; i < argc; ++i) s_->life.argv.emplace_back(argv[i]);
  s_->life.app = std::make_shared<DesktopApp>(s_->life.argv);
}

DesktopShell::~DesktopShell() {
  if (s_->sink) core::remove_event_sink(s_->sink.get());
}

core::Result<bool> DesktopShell::claim_instance() {
  end_with_a_sentence_on_fatal_ui_errors();
  ZV_CHECK(settle_web_process_runtime_dir());
  if (!open_display()) return core::fail("无法打开图形显示（没有可用的 DISPLAY）");
  const std::string id(app::kIdentifier);
  s_->life.gtk_app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(s_->life.gtk_app), nullptr, &err)) {
    std::fprintf(stderr, "未能在会话总线上登记程序（%s），继续启动\n", err ? err->message : "?");
    g_clear_error(&err);
    return true;
  }
  if (g_application_get_is_remote(G_APPLICATION(s_->life.gtk_app))) {
    // Run as the remote instance: it asks the running one to activate (show its window), waits
    // until the call is on the wire, lets go of the bus and returns.
    g_application_run(G_APPLICATION(s_->life.gtk_app), 0, nullptr);
    g_object_unref(s_->life.gtk_app);
    s_->life.gtk_app = nullptr;
    return false;
  }
  std::static_pointer_cast<DesktopApp>(s_->life.app)->set_bus(g_application_get_dbus_connection(G_APPLICATION(s_->life.gtk_app)));
  g_signal_connect(s_->life.gtk_app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     auto* s = static_cast<State*>(data);
                     on_second_launch(s->windows, s->test);
                   }),
                   s_.get());
  return true;
}

core::Status DesktopShell::build(const app::AppContext& context, const core::CommandTable& commands) {
  s_->context = &context;
  s_->commands = &commands;
  if (!open_display()) return core::fail("无法打开图形显示（没有可用的 DISPLAY）");

  if (app::test_commands_enabled())
    if (auto r = start_test_run(s_->test, s_->windows, s_->tray, s_->life); !r) return r;

  native::set_default_window_icon(context.default_icon_rgba);
  if (auto r = s_->create_web_context(); !r) return r;

  // Wired to the clipboard command, which runs on the command thread.
  desktop_commands::set_clipboard_writer([](const std::string& text) -> core::Status {
    auto done = std::make_shared<std::promise<core::Status>>();
    auto result = done->get_future();
    post_main([text, done] { done->set_value(native::write_clipboard_text(text)); });
    // The loop may already be ending; never hold the command thread for good.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return core::fail("剪贴板没有响应", core::ErrorKind::timeout);
    return result.get();
  });

  for (const auto& decl : context.windows)
    if (auto r = s_->create_window(decl); !r) return r;
  // The web search's hidden window lives on this loop: the search has it while the loop runs.
  agent::SearchEnv search;
  search.window = make_search_window();
  agent::install_search_env(std::move(search));
  install_tool_clipboard();
  s_->install_game_env();

  s_->sink = make_bridge_sink(&s_->windows);
  core::add_event_sink(s_->sink);
  core::log::info(kTarget, "桌面窗口已创建");
  return {};
}

int DesktopShell::run_event_loop() {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        setup_app(*static_cast<State*>(p));
        return G_SOURCE_REMOVE;
      },
      s_.get(), nullptr);
  gtk_main();
  s_->remove_game_env();
  desktop_commands::set_clipboard_writer(nullptr);
  agent::install_search_env({});
  remove_tool_clipboard();
  return s_->life.exit_code;
}

}  // namespace shell::desktop

// The module's one entry: the program loads this file only to open its windows.
extern "C" __attribute__((visibility("default"))) app::Shell* zelvik_new_desktop_shell(int argc, char** argv) {
  return new shell::desktop::DesktopShell(argc, argv);
}
