#include <fcntl.h>
#include <unistd.h>
#include <fmt/format.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <string>
#include <string_view>
#include <vector>

#include "app/assets.hpp"
#include "app/context.hpp"
#include "app/test_commands.hpp"
#include "app/updates.hpp"
#include "core/events.hpp"
#include "core/fs.hpp"
#include "core/invoke_message.hpp"
#include "core/log.hpp"
#include "core/process.hpp"
#include "desktop_commands/desktop_commands.hpp"
#include "file_manager/picked_files.hpp"
#include "purrnest_store/db.hpp"
#include "shell/desktop/acl.hpp"
#include "shell/desktop/cat_placement.hpp"
#include "shell/desktop/desktop.hpp"
#include "shell/desktop/native.hpp"
#include "shell/desktop/probe.hpp"
#include "shell/desktop/clipboard.hpp"
#include "shell/desktop/search_window.hpp"
#include "shell/desktop/setup.hpp"

namespace shell::desktop {

namespace {

constexpr const char* kTarget = "zelvik_work_lib::desktop";
constexpr std::string_view kScheme = "zelvik";
constexpr std::string_view kPageOrigin = "zelvik://app/";

// Runs fn on the GTK main thread (at once when already there).
void post_main(std::function<void()> fn) {
  auto* box = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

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

// One answer to one page call. Held until answered; both the reply and its JS context are kept
// alive so the answer can come later from another thread's result.
class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* ctx, bool as_text, std::function<void()> answered = {})
      : reply_(webkit_script_message_reply_ref(reply)),
        ctx_(JSC_CONTEXT(g_object_ref(ctx))),
        as_text_(as_text),
        answered_(std::move(answered)) {}
  ~PageReply() {
    // Never left pending; WebKit objects are only touched on the main thread.
    if (reply_) {
      auto* reply = reply_;
      auto* ctx = ctx_;
      post_main([reply, ctx] {
        webkit_script_message_reply_return_error_message(reply, "Command answered without a reply");
        webkit_script_message_reply_unref(reply);
        g_object_unref(ctx);
      });
      return;
    }
    g_object_unref(ctx_);
  }
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  void resolve_json(const std::string& json) {
    if (!reply_) return;
    JSCValue* v = as_text_ ? jsc_value_new_string(ctx_, json.c_str())
                           : jsc_value_new_from_json(ctx_, json.c_str());
    if (!v) v = jsc_value_new_null(ctx_);
    webkit_script_message_reply_return_value(reply_, v);
    g_object_unref(v);
    release();
  }
  void reject(const std::string& text) {
    if (!reply_) return;
    webkit_script_message_reply_return_error_message(reply_, text.c_str());
    release();
  }

 private:
  void release() {
    webkit_script_message_reply_unref(reply_);
    reply_ = nullptr;
    if (answered_) answered_();
  }
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
  bool as_text_;
  std::function<void()> answered_;  // benchmark runs only (main thread)
};

// Structured values lose their key order on the way between the processes, so the page's
// handle is wrapped to carry the message and the reply as JSON text. Injected before any page
// script; the page itself keeps calling postMessage with plain values.
constexpr const char* kBridgeScript = R"JS((() => {
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.zelvik;
  if (!h) return;
  const post = h.postMessage.bind(h);
  Object.defineProperty(h, 'postMessage', {
    value: (message) => post(JSON.stringify(message)).then((text) => JSON.parse(text)),
  });
})();)JS";

using ReplyPtr = std::shared_ptr<PageReply>;

std::string dispatch_script(std::string_view name, const core::Json& payload) {
  // Name and payload go in as JSON literals only; nothing from outside becomes script text.
  return "window.__zelvikDispatchEvent&&window.__zelvikDispatchEvent(" + core::json_quote(name) + "," +
         payload.dump() + ")";
}

// True when GL would be drawn by the processor: no render node of a graphics card to open (as in
// a virtual machine or under Xvfb), or software drawing asked for. With compositing on, the web
// process then maps the software renderer and its compiler (some 90 MiB) for no gain.
bool screen_is_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  return screen && gdk_screen_is_composited(screen);
}

bool gl_is_software() {
  if (const char* v = std::getenv("LIBGL_ALWAYS_SOFTWARE"); v && *v && std::string_view(v) != "0") return true;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (!entry.path().filename().string().starts_with("renderD")) continue;
    const int fd = ::open(entry.path().c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0) {
      ::close(fd);
      return false;
    }
  }
  return true;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

const core::Json* member(const core::Json& obj, std::string_view key) {
  return obj.is_object() ? obj.find(key) : nullptr;
}

std::string string_member(const core::Json& obj, std::string_view key) {
  const core::Json* v = member(obj, key);
  return v && v->is_string() ? v->as_string() : std::string();
}

bool bool_member(const core::Json& obj, std::string_view key) {
  const core::Json* v = member(obj, key);
  return v && v->is_bool() && v->as_bool();
}

core::Json xy(int x, int y) { return core::Json::object({{"x", x}, {"y", y}}); }
core::Json wh(int w, int h) { return core::Json::object({{"width", w}, {"height", h}}); }

}  // namespace

struct DesktopShell::State final : SetupTarget {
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

  std::vector<std::string> argv;
  const app::AppContext* context = nullptr;
  const core::CommandTable* commands = nullptr;
  WebKitWebContext* web_context = nullptr;
  std::map<std::string, Window> windows;  // main thread only
  std::shared_ptr<core::AppHandle> app;
  std::shared_ptr<core::EventSink> sink;
  bool tray_present = false;
  bool tray_built = false;
  int exit_code = 0;
  bool quitting = false;
  std::atomic<std::uint32_t> next_listener{1};

  // Channel messages of a window's calls go to that window alone, in the order sent (one queue
  // of the main loop carries them all).
  struct WindowChannels final : core::ChannelSender {
    WindowChannels(State* state, std::string window) : s(state), label(std::move(window)) {}
    bool send(std::uint64_t channel, const core::Json& message) override {
      core::Json payload = core::Json::object({{"channel", core::Json(channel)}, {"message", message}});
      post_main([s = s, label = label, script = dispatch_script("__channel__", payload)] {
        if (Window* w = s->find_window(label)) s->dispatch_to(*w, script);
      });
      return true;
    }
    State* s;
    std::string label;
  };
  // Kept for the life of the process: letting go of a registered application outside
  // g_application_run only earns a warning, and the bus drops the name when the process ends.
  GtkApplication* gtk_app = nullptr;
  std::string smoke_dir;  // test runs only
  bool smoke_started = false;
  // Test runs only: the window waits for a second launch instead of running the smoke script.
  bool smoke_instance = false;
  // Test runs only: the script previews speech against this stand-in vendor instead.
  std::string smoke_tts_url;

  // A second launch of the program asked this one to come forward.
  void on_second_launch() {
    show_main_window();
    if (!smoke_instance) return;
    auto it = windows.find("main");
    const bool visible = it != windows.end() && gtk_widget_get_visible(GTK_WIDGET(it->second.gtk));
    std::ofstream(std::filesystem::path(smoke_dir) / "activated.json")
        << "{\"activated\":true,\"visible\":" << (visible ? "true" : "false") << "}";
    request_exit(0);
  }
  // Test runs only: the window is up; the script that launches the second instance may go on.
  void signal_smoke_ready() {
    std::ofstream(std::filesystem::path(smoke_dir) / "ready") << "ready\n";
  }

  // Benchmark runs only (test commands on and ZELVIK_DESKTOP_BENCH naming a file or pipe): as soon
  // as the page's document is there it sends a trivial command (the page itself asks nothing at
  // start), and a line "answered" goes to the file once the page has its first answer; with ZELVIK_DESKTOP_BENCH_ROUNDS=N
  // the page then makes N round trips of a trivial command one after the other, timed here on
  // arrival (the page's own clock has 1 ms steps), the line "rounds N <µs> ..." follows and the
  // program ends.
  struct Bench {
    std::string report;
    int rounds = 0;
    bool answered = false;
    bool loaded = false;
    bool started = false;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
  } bench;
  static constexpr int kBenchWarmup = 50;
  // A page walking its window asks 20 moves a second; the X server answers each within a frame
  // or two, so a handful covers the ones still on the way.
  static constexpr std::size_t kAskedMovesKept = 8;

  void bench_line(const std::string& line) { std::ofstream(bench.report, std::ios::app) << line << '\n' << std::flush; }
  void on_bench_answer() {
    if (bench.answered) return;
    bench.answered = true;
    bench_line("answered");
    maybe_start_bench_rounds();
  }
  void on_bench_loaded() {
    bench.loaded = true;
    maybe_start_bench_rounds();
  }
  void send_bench_first_call(WebKitWebView* view);
  void maybe_start_bench_rounds();
  void finish_bench_rounds(double page_ms);

  // ---- SetupTarget ----
  std::shared_ptr<core::AppHandle> app_handle() override { return app; }

  core::Status setup_tray() override {
    tray_present = native::tray_host_present();
    if (!tray_present)
      core::log::warn(kTarget, "会话总线上没有系统托盘宿主（org.kde.StatusNotifierWatcher），关闭主窗口将退出程序");
    auto r = native::setup_tray(context->default_icon_rgba,
                                {[this] { show_main_window(); }, [this] { request_exit(0); }});
    tray_built = r.has_value();
    return r;
  }

  void show_main_window() override {
    auto it = windows.find("main");
    if (it == windows.end()) return;
    gtk_widget_show(GTK_WIDGET(it->second.gtk));
    gtk_window_deiconify(it->second.gtk);
    gtk_window_present(it->second.gtk);
  }

  // ---- life of the loop ----
  void request_exit(int code) {
    if (quitting) return;  // the first request's code stands
    quitting = true;
    exit_code = code;
    gtk_main_quit();
  }

  // The monitors' work areas in logical pixels, the primary one first.
  static std::vector<Box> monitor_boxes(GdkDisplay* display) {
    std::vector<Box> out;
    GdkMonitor* primary = gdk_display_get_primary_monitor(display);
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle work{};
      gdk_monitor_get_workarea(m, &work);
      out.insert(m == primary ? out.begin() : out.end(), Box{work.x, work.y, work.width, work.height});
    }
    return out;
  }

  // Where the other cats' windows are (or are about to be shown), in logical pixels.
  std::vector<Box> cat_window_boxes(std::string_view except) {
    std::vector<Box> out;
    for (auto& [label, w] : windows) {
      if (label == except || !label_matches("purrnest_*", label)) continue;
      Box b;
      gtk_window_get_position(w.gtk, &b.x, &b.y);  // the asked-for place until it is shown
      gtk_window_get_size(w.gtk, &b.width, &b.height);
      out.push_back(b);
    }
    return out;
  }

  Window* find_window(std::string_view label) {
    auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : &it->second;
  }

  void dispatch_to(const Window& w, const std::string& script) {
    webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void dispatch_all(const std::string& script) {
    for (auto& [label, w] : windows) dispatch_to(w, script);
  }

  // ---- the bridge ----
  void on_page_message(const std::string& label, WebKitWebView* view, JSCValue* value, ReplyPtr reply) {
    const auto arrived = std::chrono::steady_clock::now();
    char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
    auto parsed = core::parse_json(raw ? std::string_view(raw) : std::string_view("null"));
    g_free(raw);
    if (!parsed) return reply->reject("请求无效: 需要 {\"cmd\": 命令名, \"args\": {...}}");
    auto message = core::read_invoke_message(std::move(*parsed));
    if (!message) return reply->reject(message.error().message);
    std::string name = std::move(message->cmd);
    if (bench.started && name == "zelvik_test_echo") bench.arrivals.push_back(arrived);
    // Arguments go on to the dispatcher as sent: it refuses a value that is not an object by name.
    core::Json args = core::Json::object();
    if (!message->args.is_null()) args = std::move(message->args);

    if (is_builtin_key(name)) {
      const char* uri = webkit_web_view_get_uri(view);
      bool local = uri && std::string_view(uri).starts_with(kPageOrigin);
      if (!builtin_allowed(name, label, local)) return reply->reject(acl_refusal_text(name));
      if (!args.is_object()) args = core::Json::object();
      return run_builtin(label, name, args, std::move(reply));
    }

    if (!command_allowed(name, label)) return reply->reject(acl_refusal_text(name));
    core::Call call;
    call.name = name;
    call.args = std::move(args);
    call.app = app;
    call.channels = std::make_shared<WindowChannels>(this, label);
    bool known = core::handle_invoke(*commands, std::move(call), [reply](core::Outcome o) {
      post_main([reply, o = std::move(o)] {
        if (o.resolved) reply->resolve_json(o.body);
        else reply->reject(o.body);
      });
    });
    if (!known) reply->reject(core::unknown_command_text(name));
  }

  // ---- built-in commands (main thread) ----
  void run_builtin(const std::string& caller, const std::string& key, const core::Json& args, ReplyPtr reply) {
    std::string_view family_cmd = std::string_view(key).substr(std::strlen("plugin:"));
    auto bar = family_cmd.find('|');
    std::string_view family = family_cmd.substr(0, bar);
    std::string_view command = bar == std::string_view::npos ? std::string_view() : family_cmd.substr(bar + 1);
    core::Result<core::Json> out = core::fail(fmt_unsupported(key));
    if (family == "window") out = window_command(caller, command, args);
    else if (family == "event") out = event_command(command, args);
    else if (family == "app") out = app_command(command);
    else if (family == "process") out = process_command(command, args);
    else if (family == "notification") out = notification_command(command, args);
    else if (family == "dialog" && command == "open") return open_dialog(caller, args, std::move(reply));
    else if (family == "updater") return updater_command(command, std::move(reply));
    if (out) reply->resolve_json(out->dump());
    else reply->reject(out.error().message);
  }

  static std::string fmt_unsupported(std::string_view key) {
    return std::string(key) + " is not available in this desktop shell";
  }

  core::Result<core::Json> window_command(const std::string& caller, std::string_view command,
                                          const core::Json& args) {
    std::string label = string_member(args, "label");
    if (label.empty()) label = caller;
    if (command == "get_all_windows") {
      core::Json list = core::Json::array();
      for (auto& [l, w] : windows) list.push(l);
      return list;
    }
    Window* w = find_window(label);
    if (!w) return core::fail("window not found");
    GtkWindow* gw = w->gtk;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
    int scale = gtk_widget_get_scale_factor(GTK_WIDGET(gw));
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);

    if (command == "scale_factor") return core::Json(static_cast<double>(scale));
    if (command == "title") return core::Json(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
    if (command == "is_visible") return core::Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gw))));
    if (command == "is_focused") return core::Json(static_cast<bool>(gtk_window_is_active(gw)));
    if (command == "is_maximized") return core::Json(static_cast<bool>(gtk_window_is_maximized(gw)));
    if (command == "is_minimized") return core::Json((state & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (command == "is_fullscreen") return core::Json((state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (command == "is_decorated") return core::Json(static_cast<bool>(gtk_window_get_decorated(gw)));
    if (command == "is_resizable") return core::Json(!w->fixed_size && gtk_window_get_resizable(gw));
    if (command == "is_always_on_top") return core::Json((state & GDK_WINDOW_STATE_ABOVE) != 0);
    if (command == "is_closable" || command == "is_minimizable" || command == "is_maximizable" ||
        command == "is_enabled")
      return core::Json(true);
    if (command == "theme") return core::Json(nullptr);
    if (command == "inner_size") {
      int width = 0, height = 0;
      gtk_window_get_size(gw, &width, &height);
      return wh(width * scale, height * scale);
    }
    if (command == "outer_size" || command == "outer_position" || command == "inner_position") {
      if (!gdk) return core::fail("window is not realised");
      if (command == "inner_position") {
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        return xy(x * scale, y * scale);
      }
      GdkRectangle frame{};
      gdk_window_get_frame_extents(gdk, &frame);
      if (command == "outer_size") return wh(frame.width * scale, frame.height * scale);
      return xy(frame.x * scale, frame.y * scale);
    }
    if (command == "set_position" || command == "set_size") {
      auto [a, b, logical] = read_pair(args, command == "set_position" ? "x" : "width", command == "set_position" ? "y" : "height");
      if (!a) return core::fail("invalid args `value`: expected a position or size");
      double f = logical ? 1.0 : 1.0 / scale;
      int first = static_cast<int>(*a * f), second = static_cast<int>(*b * f);
      if (command == "set_position") {
        if (w->asked_moves.size() >= kAskedMovesKept) w->asked_moves.pop_front();
        w->asked_moves.emplace_back(first * scale, second * scale);
        gtk_window_move(gw, first, second);
      }
      else if (first > 0 && second > 0 && w->fixed_size) {
        // A fixed-size window is as big as its page asks (a cat window's menu and games). GTK
        // sizes a non-resizable window by its view's natural size, which is the page's current
        // size, so it would never shrink again after the menu: the size is held by equal minimum
        // and maximum hints instead, which the user cannot change either.
        GdkGeometry hints{};
        hints.min_width = hints.max_width = first;
        hints.min_height = hints.max_height = second;
        gtk_widget_set_size_request(GTK_WIDGET(w->view), first, second);
        gtk_window_set_resizable(gw, TRUE);
        gtk_window_set_geometry_hints(gw, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
        gtk_window_resize(gw, first, second);
      } else if (first > 0 && second > 0) gtk_window_resize(gw, first, second);
      else return core::fail("invalid args `value`: the size must be positive");
      return core::Json(nullptr);
    }
    if (command == "start_dragging") {
      GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(gw)));
      GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
      if (!pointer) return core::fail("no pointer device");
      int x = 0, y = 0;
      gdk_device_get_position(pointer, nullptr, &x, &y);
      // Asked for after the button went up already: a move now would hold the pointer until the
      // next release and swallow the user's next click.
      GdkModifierType buttons{};
      if (GdkWindow* root = gdk_get_default_root_window())
        gdk_window_get_device_position(root, pointer, nullptr, nullptr, &buttons);
      if (!(buttons & GDK_BUTTON1_MASK)) return core::Json(nullptr);
      // The move takes the pointer before the page sees the button go up; tell the page now, or
      // it would take the next press for the same one still held and drop it.
      if (GdkWindow* vw = gtk_widget_get_window(GTK_WIDGET(w->view))) {
        GdkEvent* up = gdk_event_new(GDK_BUTTON_RELEASE);
        int wx = 0, wy = 0;
        gdk_window_get_device_position(vw, pointer, &wx, &wy, nullptr);
        up->button.window = GDK_WINDOW(g_object_ref(vw));
        up->button.send_event = TRUE;
        up->button.time = gtk_get_current_event_time();
        up->button.x = wx;
        up->button.y = wy;
        up->button.x_root = x;
        up->button.y_root = y;
        up->button.button = 1;
        up->button.state = GDK_BUTTON1_MASK;
        gdk_event_set_device(up, pointer);
        gtk_widget_event(GTK_WIDGET(w->view), up);
        gdk_event_free(up);
      }
      gtk_window_begin_move_drag(gw, 1, x, y, gtk_get_current_event_time());
      return core::Json(nullptr);
    }
    if (command == "close") {
      // Goes through the close request, so `main` only hides.
      gtk_window_close(gw);
      return core::Json(nullptr);
    }
    if (command == "available_monitors" || command == "current_monitor" || command == "primary_monitor") {
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(gw));
      if (command == "available_monitors") {
        core::Json list = core::Json::array();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
          list.push(monitor_json(gdk_display_get_monitor(display, i)));
        return list;
      }
      GdkMonitor* m = nullptr;
      if (command == "current_monitor") m = gdk ? gdk_display_get_monitor_at_window(display, gdk) : nullptr;
      else m = gdk_display_get_primary_monitor(display);
      if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
      return m ? monitor_json(m) : core::Json(nullptr);
    }
    return core::fail(fmt_unsupported("plugin:window|" + std::string(command)));
  }

  // {"value": {"Physical": {x, y}}} / {"Logical": {...}} / a bare {x, y}.
  static std::tuple<std::optional<double>, std::optional<double>, bool> read_pair(const core::Json& args,
                                                                                   std::string_view a,
                                                                                   std::string_view b) {
    const core::Json* v = member(args, "value");
    if (!v) return {};
    bool logical = false;
    if (const core::Json* p = member(*v, "Physical")) v = p;
    else if (const core::Json* l = member(*v, "Logical")) v = l, logical = true;
    const core::Json* va = member(*v, a);
    const core::Json* vb = member(*v, b);
    if (!va || !vb || !va->is_number() || !vb->is_number()) return {};
    double x = va->as_double(), y = vb->as_double();
    if (!(x > -1e6 && x < 1e6 && y > -1e6 && y < 1e6)) return {};
    return {x, y, logical};
  }

  static core::Json monitor_json(GdkMonitor* m) {
    GdkRectangle g{}, work{};
    gdk_monitor_get_geometry(m, &g);
    gdk_monitor_get_workarea(m, &work);
    int s = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    core::Json out = core::Json::object();
    out.set("name", model ? core::Json(std::string(model)) : core::Json(nullptr));
    out.set("size", wh(g.width * s, g.height * s));
    out.set("position", xy(g.x * s, g.y * s));
    out.set("workArea", core::Json::object({{"position", xy(work.x * s, work.y * s)},
                                            {"size", wh(work.width * s, work.height * s)}}));
    out.set("scaleFactor", core::Json(static_cast<double>(s)));
    return out;
  }

  core::Result<core::Json> event_command(std::string_view command, const core::Json& args) {
    std::string event = string_member(args, "event");
    if (command == "unlisten") return core::Json(nullptr);
    if (!valid_event_name(event))
      return core::fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    if (command == "listen") {
      // The page keeps its own handler table; the id lets it pair listen and unlisten.
      return core::Json(static_cast<std::uint64_t>(next_listener++));
    }
    core::Json payload = member(args, "payload") ? *member(args, "payload") : core::Json(nullptr);
    if (command == "emit") {
      // Every page, the loopback ones included.
      core::emit_event(event, payload);
      return core::Json(nullptr);
    }
    if (command == "emit_to") {
      const core::Json* target = member(args, "target");
      std::string label = target && target->is_string() ? target->as_string()
                          : target                      ? string_member(*target, "label")
                                                        : std::string();
      if (Window* w = find_window(label)) dispatch_to(*w, dispatch_script(event, payload));
      return core::Json(nullptr);
    }
    return core::fail(fmt_unsupported("plugin:event|" + std::string(command)));
  }

  core::Result<core::Json> app_command(std::string_view command) {
    if (command == "version") return core::Json(context->version);
    if (command == "name") return core::Json(context->package.name);
    if (command == "identifier") return core::Json(context->identifier);
    if (command == "shell_version")
      return core::Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()));
    if (command == "bundle_type") return core::Json(nullptr);
    return core::fail(fmt_unsupported("plugin:app|" + std::string(command)));
  }

  core::Result<core::Json> process_command(std::string_view command, const core::Json& args) {
    if (command == "exit") {
      const core::Json* code = member(args, "code");
      int c = code && code->is_integer() ? static_cast<int>(code->as_int()) : 0;
      request_exit(c);
      return core::Json(nullptr);
    }
    if (command == "restart") {
      if (auto r = core::exec_self(argv); !r) return std::unexpected(r.error());
      return core::Json(nullptr);
    }
    return core::fail(fmt_unsupported("plugin:process|" + std::string(command)));
  }

  core::Result<core::Json> notification_command(std::string_view command, const core::Json& args) {
    if (command == "is_permission_granted") return core::Json(true);
    if (command == "request_permission" || command == "permission_state") return core::Json("granted");
    if (command == "notify" || command == "show") {
      const core::Json* options = member(args, "options");
      const core::Json& o = options ? *options : args;
      std::string title = string_member(o, "title");
      if (title.empty()) title = std::string(app::kProductName);
      if (auto r = native::notify(title, string_member(o, "body")); !r) return std::unexpected(r.error());
      return core::Json(nullptr);
    }
    return core::fail(fmt_unsupported("plugin:notification|" + std::string(command)));
  }

  // The network work runs on a thread of its own; the answer comes back on the main thread.
  void updater_command(std::string_view command, ReplyPtr reply) {
    auto answer = [reply](core::Result<core::Json> r) {
      post_main([reply, r = std::move(r)] {
        if (r) reply->resolve_json(r->dump());
        else reply->reject(r.error().message);
      });
    };
    std::string cmd(command);
    std::thread([this, cmd, answer] { answer(app::run_update_command(cmd, *context)); }).detach();
  }

  void open_dialog(const std::string& caller, const core::Json& args, ReplyPtr reply) {
    const core::Json* options = member(args, "options");
    const core::Json& o = options ? *options : args;
    native::OpenDialogOptions opts;
    opts.title = string_member(o, "title");
    opts.directory = bool_member(o, "directory");
    opts.multiple = bool_member(o, "multiple");
    opts.default_path = string_member(o, "defaultPath");
    if (const core::Json* filters = member(o, "filters"); filters && filters->is_array()) {
      for (const auto& f : filters->items()) {
        std::vector<std::string> exts;
        if (const core::Json* e = member(f, "extensions"); e && e->is_array())
          for (const auto& x : e->items())
            if (x.is_string()) exts.push_back(x.as_string());
        opts.filters.emplace_back(string_member(f, "name"), std::move(exts));
      }
    }
    Window* w = find_window(caller);
    bool multiple = opts.multiple;
    // Only files (not folders) picked in the main window become attachment grants.
    const bool grants = caller == "main" && !opts.directory;
    native::open_file_dialog(w ? w->gtk : nullptr, opts, [reply, multiple, grants](std::optional<std::vector<std::string>> picked) {
      if (!picked || picked->empty()) return reply->resolve_json("null");
      if (grants) file_manager::grant_picked_files(*picked);
      if (!multiple) return reply->resolve_json(core::json_quote(picked->front()));
      core::Json list = core::Json::array();
      for (auto& p : *picked) list.push(p);
      reply->resolve_json(list.dump());
    });
  }

  // ---- windows ----
  bool software_gl = false;  // decided once, before the first window
  core::Status create_window(const app::WindowDecl& decl);
  void make_see_through(GtkWindow* win, WebKitWebView* view);
  void start_smoke(Window& w);
};

namespace {

using State = DesktopShell::State;

class BridgeSink final : public core::EventSink {
 public:
  explicit BridgeSink(State* s) : s_(s) {}
  void emit(std::string_view name, const core::Json& payload) override {
    post_main([s = s_, script = dispatch_script(name, payload)] { s->dispatch_all(script); });
  }

 private:
  State* s_;
};

struct HandlerData {
  State* state;
  std::string label;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* h = static_cast<HandlerData*>(data);
  State::Window* w = h->state->find_window(h->label);
  std::function<void()> answered;
  if (!h->state->bench.report.empty()) answered = [s = h->state] { s->on_bench_answer(); };
  auto held = std::make_shared<PageReply>(reply, jsc_value_get_context(value), jsc_value_is_string(value),
                                          std::move(answered));
  if (!w) {
    held->reject("window not found");
    return TRUE;
  }
  h->state->on_page_message(h->label, w->view, value, std::move(held));
  return TRUE;
}

void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* s = static_cast<State*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const char* path = webkit_uri_scheme_request_get_path(request);
  if (!uri || !std::string_view(uri).starts_with(kPageOrigin)) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "未知地址");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto asset = app::serve_asset(*s->context->assets, path && *path ? path : "/");
  if (!asset) {
    GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "页面资源缺失");
    webkit_uri_scheme_request_finish_error(request, err);
    g_error_free(err);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  std::string mime(asset->mime);
  webkit_uri_scheme_response_set_content_type(response, mime.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", mime.c_str());
  soup_message_headers_replace(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_replace(headers, "Referrer-Policy", "no-referrer");
  if (asset->is_html) {
    auto policy = app::page_policy(*s->context->assets, asset->key, app::current_page_policy(s->context->csp_production));
    soup_message_headers_replace(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_replace(headers, "Cache-Control", "no-cache");
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Only our own page may be shown; anything else (a link, a redirect, window.open) is refused.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* req = webkit_navigation_action_get_request(webkit_navigation_policy_decision_get_navigation_action(nav));
  const char* uri = webkit_uri_request_get_uri(req);
  std::string_view u = uri ? uri : "";
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || !(u.starts_with(kPageOrigin) || u == "about:blank")) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  return FALSE;
}

// The close request of `main` only hides it while a tray can bring it back.
gboolean on_delete_event(GtkWidget* widget, GdkEvent*, gpointer data) {
  auto* h = static_cast<HandlerData*>(data);
  State* s = h->state;
  if (h->label != "main") return FALSE;
  if (s->tray_present && s->tray_built) gtk_widget_hide(widget);
  else s->request_exit(0);
  if (!s->smoke_dir.empty()) {
    bool hidden = !gtk_widget_get_visible(widget);
    bool quit = s->quitting;
    s->show_main_window();  // what the tray's show item does
    bool shown = gtk_widget_get_visible(widget);
    std::ofstream(std::filesystem::path(s->smoke_dir) / "close.json")
        << "{\"tray\":" << (s->tray_present ? "true" : "false") << ",\"hidden\":" << (hidden ? "true" : "false")
        << ",\"quit\":" << (quit ? "true" : "false") << ",\"shown_again\":" << (shown ? "true" : "false") << "}";
    s->request_exit(0);  // a smoke run ends here either way
  }
  return TRUE;
}

std::filesystem::path user_dir(const char* base, std::string_view identifier) {
  return std::filesystem::path(base) / std::string(identifier);
}

// The smoke run's script: a few round trips through the real bridge, with their outcomes.
constexpr const char* kSmokeScript = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
for (let i = 0; i < 600 && !window.__zelvik; ++i) await frame();
const z = window.__zelvik;
const out = { transport: !!z };
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e && e.message ? e.message : e) }));
out.echo = await settle(z.invoke('zelvik_test_echo', { value: '泽维克 "</script>" \u2028' }));
// The page's Python runner listens from the render that mounts the chat on; its view shows in a
// later one. A run asked for before that would go to no one and wait out its whole limit.
for (const end = Date.now() + 60000; !document.querySelector('[data-view="chat"]') && Date.now() < end;) await frame();
out.python = await settle(z.invoke('zelvik_test_execute_code', { arguments: JSON.stringify({ language: 'python', code: 'print(6*7)' }), timeoutSecs: 150 }));
// The Python frame, under this window's own policy: no network, no bridge, nothing of the page.
const probe = [
  'import js',
  'seen = []',
  'try:',
  '    await js.fetch("http://127.0.0.1:9/")',
  '    seen.append("fetch reached")',
  'except Exception:',
  '    seen.append("fetch refused")',
  'try:',
  '    x = js.XMLHttpRequest.new()',
  '    x.open("GET", "http://127.0.0.1:9/", False)',
  '    x.send()',
  '    seen.append("xhr " + str(x.status))',
  'except Exception:',
  '    seen.append("xhr refused")',
  'seen.append("bridge" if hasattr(js, "webkit") or hasattr(js, "__zelvik") else "no bridge")',
  'try:',
  '    seen.append("parent " + str(js.parent.location.href))',
  'except Exception:',
  '    seen.append("no parent")',
  'print(" ".join(seen))',
].join('\n');
out.pythonProbe = await settle(z.invoke('zelvik_test_execute_code', { arguments: JSON.stringify({ language: 'python', code: probe }), timeoutSecs: 150 }));
out.unknown = await settle(z.invoke('no_such_command', {}));
out.refused = await settle(z.invoke('plugin:window|hide', {}));
out.size = await settle(z.invoke('plugin:window|inner_size', {}));
out.title = await settle(z.invoke('plugin:window|title', {}));
const got = new Promise((resolve) => { z.listen('smoke-event', (p) => resolve(p)); });
await settle(z.invoke('zelvik_test_emit', { name: 'smoke-event', payload: { text: '</script>\'"', n: 7 } }));
out.event = await got;
const bus = new Promise((resolve) => { z.listen('smoke-bus', (p) => resolve(p)); });
out.emit = await settle(z.invoke('plugin:event|emit', { event: 'smoke-bus', payload: [1, 'two'] }));
out.bus = await bus;
out.badEvent = await settle(z.invoke('plugin:event|emit', { event: 'a b', payload: null }));
out.monitors = await settle(z.invoke('plugin:window|available_monitors', {}));
out.notify = await settle(z.invoke('plugin:notification|notify', { options: { title: 't', body: 'b' } }));
out.version = await settle(z.invoke('plugin:app|version', {}));
out.clipboard = await settle(z.invoke('write_clipboard_text_cmd', { text: ' 泽 ' }));
out.evalBlocked = (() => { try { eval('1'); return false; } catch (e) { return true; } })();
for (let i = 0; i < 600 && !document.querySelector('#root > *'); ++i) await frame();
await frame();
await frame();
return JSON.stringify(out);
)JS";

// The speech preview as a user runs it: a provider on the stand-in vendor made active, the
// settings' speech tab opened in the page's own router, the preview button clicked, and the
// bytes the page hands to its audio element read back. __TTS_URL__ is the vendor's address.
constexpr const char* kSmokeTtsScript = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const until = async (test, frames) => { for (let i = 0; i < frames && !test(); ++i) await frame(); return test(); };
await until(() => window.__zelvik, 600);
const z = window.__zelvik;
const out = {};
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e && e.message ? e.message : e) }));
let blob = null;
const make = URL.createObjectURL.bind(URL);
URL.createObjectURL = (obj) => { if (obj instanceof Blob) blob = obj; return make(obj); };
// A fresh home opens on the chat's welcome dialog; it is left open, as a user who goes to the
// settings from elsewhere leaves it, and must not hold the clicks of the settings shown then.
out.welcome = await until(() => document.querySelector('[role="dialog"][aria-labelledby="welcome-title"]'), 1200) ? true : false;
// The active provider is down; the preview falls back to the configured Alibaba one.
const ttsUrl = __TTS_URL__;
out.down = await settle(z.invoke('update_tts_provider_cmd', { req: { provider_id: 'volcengine',
  endpoint: ttsUrl.replace('/stream/v1/tts', '/volc/api/v1/tts'), credentials: { app_id: 'desk-volc', access_token: 'desk-volc-token' } } }));
out.update = await settle(z.invoke('update_tts_provider_cmd', { req: { provider_id: 'aliyun', endpoint: ttsUrl,
  credentials: { access_key_id: 'desk-id', access_key_secret: 'desk-secret', app_key: 'desk-app', token: 'desk-token' } } }));
out.active = await settle(z.invoke('set_active_tts_provider_cmd', { req: { provider_id: 'volcengine' } }));
history.pushState(null, '', '/settings?tab=tts');
dispatchEvent(new Event('zelvik:navigate'));
const button = () => document.querySelector('[data-action="preview"]');
// The tab shows both providers configured, the one that is down active, once it has read the
// store written above.
const ready = () => document.querySelector('[data-tts-provider="volcengine"][data-active="true"][data-configured="true"]') &&
  document.querySelector('[data-tts-provider="aliyun"][data-configured="true"]');
out.button = await until(() => button() && !button().disabled && ready(), 1200) ? true : false;
if (out.button) {
  button().click();
  // The preview ends in a result either way; on success the audio element follows it.
  const result = () => document.querySelector('[data-tts-preview-result]');
  await until(() => result(), 3600);
  if (result() && result().dataset.success === 'true') await until(() => document.querySelector('[data-tts-audio]'), 600);
  out.result = result() ? result().textContent : null;
  const audio = document.querySelector('[data-tts-audio]');
  out.audioSrc = audio ? audio.getAttribute('src') : null;
  out.audioState = audio ? { paused: audio.paused, ready: audio.readyState, error: audio.error ? audio.error.code : null } : null;
  const waiting = document.querySelector('[data-tts-preview-waiting]');
  out.waiting = waiting ? waiting.textContent : null;
  if (blob) out.blob = { type: blob.type, bytes: Array.from(new Uint8Array(await blob.arrayBuffer())) };
}
await frame();
await frame();
return JSON.stringify(out);
)JS";

}  // namespace

// The benchmark's round trips: warm-up calls first, then the timed ones, each awaited before the next.
constexpr const char* kBenchRoundsScript = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
for (let i = 0; i < 600 && !window.__zelvik; ++i) await frame();
const z = window.__zelvik;
const t0 = performance.now();
for (let i = 0; i < calls; ++i) await z.invoke('zelvik_test_echo', { value: i });
return performance.now() - t0;
)JS";

// The first call: as soon as the page's command client is up.
constexpr const char* kBenchFirstScript = R"JS(
const tick = () => new Promise((r) => setTimeout(r, 1));
for (let i = 0; i < 30000 && !window.__zelvik; ++i) await tick();
await window.__zelvik.invoke('zelvik_test_echo', { value: 'first' });
return true;
)JS";

void State::send_bench_first_call(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(view, kBenchFirstScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void State::maybe_start_bench_rounds() {
  if (bench.rounds <= 0 || !bench.answered || !bench.loaded || bench.started) return;
  bench.started = true;
  // A moment for the page's own start-up calls to finish first.
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        Window* w = s->find_window("main");
        if (!w) {
          s->request_exit(1);
          return G_SOURCE_REMOVE;
        }
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "calls", "i", s->bench.rounds + kBenchWarmup + 1);
        webkit_web_view_call_async_javascript_function(
            w->view, kBenchRoundsScript, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer d) {
              GError* err = nullptr;
              JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
              auto* st = static_cast<State*>(d);
              if (!v) {
                st->bench_line(std::string("error ") + (err ? err->message : "?"));
                if (err) g_error_free(err);
                return st->request_exit(1);
              }
              const double page_ms = jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
              g_object_unref(v);
              st->finish_bench_rounds(page_ms);
            },
            s);
        return G_SOURCE_REMOVE;
      },
      this);
}

void State::finish_bench_rounds(double page_ms) {
  const auto& t = bench.arrivals;
  const std::size_t want = static_cast<std::size_t>(bench.rounds);
  if (t.size() < want + 1) {
    bench_line(fmt::format("error {} calls arrived of {}", t.size(), want + kBenchWarmup + 1));
    return request_exit(1);
  }
  // From one call's arrival to the next: the answer's way back into the page, the page's
  // promise, and the next call's way here.
  std::string line = fmt::format("rounds {}", want);
  for (std::size_t i = t.size() - want; i < t.size(); ++i)
    line += fmt::format(" {:.1f}", std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count());
  bench_line(line);
  bench_line(fmt::format("page_ms {:.1f} for {} calls", page_ms, t.size()));
  request_exit(0);
}

void State::start_smoke(Window& w) {
  if (smoke_started) return;
  smoke_started = true;
  std::string script = kSmokeScript;
  if (!smoke_tts_url.empty()) {
    script = kSmokeTtsScript;
    script.replace(script.find("__TTS_URL__"), 11, core::json_quote(smoke_tts_url));
  }
  webkit_web_view_call_async_javascript_function(
      w.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* s = static_cast<State*>(data);
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        std::string text = v ? std::string(jsc_value_to_string(v)) : "{\"scriptError\":" + core::json_quote(err ? err->message : "?") + "}";
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        std::ofstream(std::filesystem::path(s->smoke_dir) / "bridge.json") << text;
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(obj), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* r, gpointer d) {
              auto* st = static_cast<State*>(d);
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), r, nullptr);
              if (surface) {
                cairo_surface_write_to_png(surface, (std::filesystem::path(st->smoke_dir) / "window.png").c_str());
                cairo_surface_destroy(surface);
              }
              // Close the main window the way the user does: it hides while a tray can bring it
              // back, and otherwise ends the loop.
              // The page closes its window through the bridge, as the user's close button would.
              if (Window* m = st->find_window("main")) {
                static constexpr const char* kClose = "window.__zelvik.invoke('plugin:window|close', {})";
                webkit_web_view_evaluate_javascript(m->view, kClose, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
              } else {
                st->request_exit(1);
              }
            },
            s);
      },
      this);
}

namespace {

// Corner radius of a frameless window drawn without a compositor.
constexpr int kOpaqueCornerRadius = 28;

// The window's bounding and input shape: a rounded square, so without a compositor the corners
// are the desktop's, not a black square.
void shape_rounded(GtkWidget* win, int width, int height) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, width, height);
  cairo_t* cr = cairo_create(mask);
  const double r = std::min({double(kOpaqueCornerRadius), width / 2.0, height / 2.0});
  cairo_new_sub_path(cr);
  cairo_arc(cr, width - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, width - r, height - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, height - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  cairo_surface_destroy(mask);
  gtk_widget_shape_combine_region(win, region);
  gtk_widget_input_shape_combine_region(win, region);
  cairo_region_destroy(region);
}

}  // namespace

// With a compositor: an RGBA window whose page background is clear. Without one there is no
// alpha on screen, so the window stays opaque with rounded corners cut by its shape, and the page
// is told to paint a backdrop of its own (`data-opaque-window` on its root element).
void State::make_see_through(GtkWindow* win, WebKitWebView* view) {
  GtkWidget* w = GTK_WIDGET(win);
  GdkVisual* rgba = gdk_screen_get_rgba_visual(gtk_widget_get_screen(w));
  const bool composited = rgba && screen_is_composited();
  // Marked before the page's first paint, so not one frame of the page's own background shows.
  WebKitUserContentManager* ucm = webkit_web_view_get_user_content_manager(view);
  WebKitUserScript* mark = webkit_user_script_new(
      composited ? "document.documentElement.dataset.catWindow = '1';"
                 : "document.documentElement.dataset.catWindow = '1'; document.documentElement.dataset.opaqueWindow = '1';",
      WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, mark);
  webkit_user_script_unref(mark);
  if (composited) {
    // Nothing of the window's own is painted, so until the page draws there is nothing at all;
    // without a compositor GTK's background shows instead, never a black square.
    gtk_widget_set_app_paintable(w, TRUE);
    gtk_widget_set_visual(w, rgba);
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(view, &clear);
    // Each frame starts from nothing: an app-paintable window is not cleared by GTK, so what the
    // page drew before (a loading line) would still show through where it is clear now.
    g_signal_connect(w, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer) -> gboolean {
                       cairo_save(cr);
                       cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
                       cairo_set_source_rgba(cr, 0, 0, 0, 0);
                       cairo_paint(cr);
                       cairo_restore(cr);
                       return FALSE;
                     }),
                     nullptr);
    return;
  }
  g_signal_connect(w, "size-allocate", G_CALLBACK(+[](GtkWidget* widget, GdkRectangle* a, gpointer) {
                     shape_rounded(widget, a->width, a->height);
                   }),
                   nullptr);
}

namespace {

gboolean on_cat_window_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* h = static_cast<HandlerData*>(data);
  State::Window* w = h->state->find_window(h->label);
  GdkWindow* gdk = gtk_widget_get_window(widget);
  if (!w || !gdk) return FALSE;
  const int scale = gtk_widget_get_scale_factor(widget);
  auto& asked = w->asked_moves;
  const auto own = [&](std::pair<int, int> at) {
    auto it = std::find(asked.begin(), asked.end(), at);
    if (it == asked.end()) return false;
    asked.erase(asked.begin(), it + 1);  // this one and any the window went past
    return true;
  };
  // The event carries where the window's own area is on the screen: for a frameless window that
  // is where its frame is too, so the page's own moves are known without asking the X server.
  if (own({event->x * scale, event->y * scale})) return FALSE;
  GdkRectangle frame{};  // as outer_position reports it
  gdk_window_get_frame_extents(gdk, &frame);
  const std::pair<int, int> at{frame.x * scale, frame.y * scale};
  if (own(at)) return FALSE;
  h->state->dispatch_to(*w, dispatch_script("zelvik:window-moved", xy(at.first, at.second)));
  return FALSE;
}

}  // namespace

core::Status State::create_window(const app::WindowDecl& decl) {
  auto* ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zelvik", nullptr)) {
    g_object_unref(ucm);
    return core::fail("无法注册页面消息通道");
  }
  auto* handler = new HandlerData{this, decl.label};
  g_signal_connect_data(ucm, "script-message-with-reply-received::zelvik", G_CALLBACK(on_script_message), handler,
                        nullptr, GConnectFlags(0));
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);

  // The cats' windows share one web process (a process each would cost ~100 MiB per cat).
  WebKitWebView* related = nullptr;
  if (label_matches("purrnest_*", decl.label))
    for (auto& [l, other] : windows)
      if (label_matches("purrnest_*", l)) related = other.view;
  // The page is the program's own: the speech it synthesises plays without a further click.
  WebKitWebsitePolicies* policies = webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);
  GtkWidget* view = related ? GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "related-view", related, "user-content-manager", ucm,
                                                      "website-policies", policies, nullptr))
                            : GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                                      ucm, "website-policies", policies, nullptr));
  g_object_unref(policies);
  g_object_unref(ucm);
  WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // A see-through page is drawn clear only by the engine's compositing; without it each frame is
  // blended over the last and what the page showed before stays visible.
  if (decl.transparent && screen_is_composited()) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS);
  else if (software_gl) webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), decl.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), decl.width, decl.height);
  GdkGeometry hints{};
  hints.min_width = decl.min_width;
  hints.min_height = decl.min_height;
  gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (decl.center) gtk_window_set_position(GTK_WINDOW(win), GTK_WIN_POS_CENTER);
  if (!decl.resizable) {
    gtk_window_set_resizable(GTK_WINDOW(win), FALSE);
    gtk_widget_set_size_request(view, decl.width, decl.height);
  }
  if (!decl.decorations) gtk_window_set_decorated(GTK_WINDOW(win), FALSE);
  if (decl.keep_above) gtk_window_set_keep_above(GTK_WINDOW(win), TRUE);
  if (decl.skip_taskbar) {
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(win), TRUE);
    gtk_window_set_skip_pager_hint(GTK_WINDOW(win), TRUE);
  }
  if (decl.transparent) make_see_through(GTK_WINDOW(win), WEBKIT_WEB_VIEW(view));
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete_event), handler);
  g_signal_connect(win, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* h = static_cast<HandlerData*>(data);
                     h->state->windows.erase(h->label);
                   }),
                   handler);

  windows[decl.label] = Window{decl.label, GTK_WINDOW(win), WEBKIT_WEB_VIEW(view), {}, !decl.resizable};
  if (label_matches("purrnest_*", decl.label)) {
    // A cat's page walks its window from where it believes it is; it hears of every move it did
    // not make (the window manager's placement, a user's shortcut), which becomes its new start.
    // The moves it asked for itself are not echoed: at 20 a second for each cat that would be a
    // script run in every page for nothing.
    g_signal_connect(win, "configure-event", G_CALLBACK(on_cat_window_configure), handler);
  }

  if (!smoke_dir.empty() && decl.label == "main") {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer data) {
                       auto* h = static_cast<HandlerData*>(data);
                       if (e != WEBKIT_LOAD_FINISHED) return;
                       if (h->state->smoke_instance) return h->state->signal_smoke_ready();
                       if (Window* w = h->state->find_window(h->label)) h->state->start_smoke(*w);
                     }),
                     handler);
  }

  if (!bench.report.empty() && decl.label == "main") {
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
                       State* st = static_cast<HandlerData*>(data)->state;
                       if (e == WEBKIT_LOAD_COMMITTED) {
                         st->bench_line("committed");
                         st->send_bench_first_call(view);
                       }
                       if (e == WEBKIT_LOAD_FINISHED) {
                         st->bench_line("loaded");
                         st->on_bench_loaded();
                       }
                     }),
                     handler);
  }

  if (label_matches("purrnest_*", decl.label)) {
    // A place of its own beside the cats already out (the window manager may still move it; the
    // page walks on from wherever it is shown).
    const Spot spot = place_cat_window(monitor_boxes(gtk_widget_get_display(win)), cat_window_boxes(decl.label),
                                       decl.width, decl.height);
    gtk_window_move(GTK_WINDOW(win), spot.x, spot.y);
  }

  std::string url = std::string(kPageOrigin) + (decl.url.starts_with('/') ? decl.url.substr(1) : decl.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  if (!bench.report.empty() && decl.label == "main") bench_line("window");
  return {};
}

namespace {

// Runs fn on the main loop and waits for its result (bounded: the loop may be ending); on the
// main loop itself it runs at once.
template <class R>
core::Result<R> on_main_thread(std::function<R()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  auto done = std::make_shared<std::promise<R>>();
  auto result = done->get_future();
  post_main([fn = std::move(fn), done] { done->set_value(fn()); });
  if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return core::fail("窗口没有响应");
  return result.get();
}

}  // namespace

// The cats' windows as the game asks for them, from its command tasks: each step is done on the
// main loop, where the windows live.
class CatWindowShell final : public purrnest_store::WindowShell {
 public:
  explicit CatWindowShell(DesktopShell::State* s) : s_(s) {}
  core::Status open_window(const purrnest_store::CatWindowSpec& spec) override {
    app::WindowDecl d;
    d.label = spec.label;
    d.url = spec.route;
    d.title = "PurrNest";
    d.width = d.min_width = static_cast<int>(spec.width);
    d.height = d.min_height = static_cast<int>(spec.height);
    d.resizable = false;
    d.decorations = spec.decorations;
    d.transparent = spec.transparent;
    d.keep_above = spec.always_on_top;
    d.skip_taskbar = spec.skip_taskbar;
    auto r = on_main_thread<core::Status>([s = s_, d] { return s->find_window(d.label) ? core::Status{} : s->create_window(d); });
    return r ? *r : core::Status(std::unexpected(r.error()));
  }
  bool has_window(std::string_view label) override {
    auto r = on_main_thread<bool>([s = s_, l = std::string(label)] { return s->find_window(l) != nullptr; });
    return r && *r;
  }
  core::Status close_window(std::string_view label) override {
    auto r = on_main_thread<bool>([s = s_, l = std::string(label)] {
      DesktopShell::State::Window* w = s->find_window(l);
      if (w) gtk_widget_destroy(GTK_WIDGET(w->gtk));  // its destroy handler forgets it
      return true;
    });
    return r ? core::Status{} : core::Status(std::unexpected(r.error()));
  }

 private:
  DesktopShell::State* s_;
};

// The game's low-stat notices, as desktop notifications.
class DesktopNotifier final : public purrnest_store::Notifier {
 public:
  void notify(const std::string& title, const std::string& body) override {
    if (auto r = native::notify(title, body); !r) core::log::warn(kTarget, "发送猫咪通知失败: " + r.error().message);
  }
};

DesktopShell::DesktopShell(int argc, char** argv) : s_(std::make_unique<State>()) {
  for (int i = 0; i < argc; ++i) s_->argv.emplace_back(argv[i]);
  s_->app = std::make_shared<DesktopApp>(s_->argv);
}

DesktopShell::~DesktopShell() {
  if (s_->sink) core::remove_event_sink(s_->sink.get());
}

core::Result<bool> DesktopShell::claim_instance() {
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("无法打开图形显示（没有可用的 DISPLAY）");
  const std::string id(app::kIdentifier);
  s_->gtk_app = gtk_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(s_->gtk_app), nullptr, &err)) {
    std::fprintf(stderr, "未能在会话总线上登记程序（%s），继续启动\n", err ? err->message : "?");
    g_clear_error(&err);
    return true;
  }
  if (g_application_get_is_remote(G_APPLICATION(s_->gtk_app))) {
    // Run as the remote instance: it asks the running one to activate (show its window), waits
    // until the call is on the wire, lets go of the bus and returns.
    g_application_run(G_APPLICATION(s_->gtk_app), 0, nullptr);
    g_object_unref(s_->gtk_app);
    s_->gtk_app = nullptr;
    return false;
  }
  std::static_pointer_cast<DesktopApp>(s_->app)->set_bus(g_application_get_dbus_connection(G_APPLICATION(s_->gtk_app)));
  g_signal_connect(s_->gtk_app, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                     static_cast<State*>(data)->on_second_launch();
                   }),
                   s_.get());
  return true;
}

core::Status DesktopShell::build(const app::AppContext& context, const core::CommandTable& commands) {
  s_->context = &context;
  s_->commands = &commands;
  if (!gtk_init_check(nullptr, nullptr)) return core::fail("无法打开图形显示（没有可用的 DISPLAY）");

  if (app::test_commands_enabled()) {
    if (const char* dir = std::getenv("ZELVIK_DESKTOP_SMOKE"); dir && *dir) s_->smoke_dir = dir;
    if (const char* mode = std::getenv("ZELVIK_DESKTOP_SMOKE_MODE"); mode && !s_->smoke_dir.empty()) {
      s_->smoke_instance = std::string_view(mode) == "instance";
      if (const char* url = std::getenv("ZELVIK_DESKTOP_SMOKE_TTS_URL"); url && std::string_view(mode) == "tts")
        s_->smoke_tts_url = url;
    }
    if (const char* probe = std::getenv("ZELVIK_TEST_PAGE_PROBE"); probe && *probe)
      start_page_probe(probe, [s = s_.get()](std::string_view label) -> WebKitWebView* {
        auto* w = s->find_window(label);
        return w ? w->view : nullptr;
      });
    if (const char* report = std::getenv("ZELVIK_DESKTOP_BENCH"); report && *report) {
      s_->bench.report = report;
      if (const char* n = std::getenv("ZELVIK_DESKTOP_BENCH_ROUNDS"))
        s_->bench.rounds = std::clamp(std::atoi(n), 0, 1000000);
    }
  }

  native::set_default_window_icon(context.default_icon_rgba);

  // Browser data lives in folders named by the identifier, apart from the system's own data.
  auto data_dir = user_dir(g_get_user_data_dir(), context.identifier);
  auto cache_dir = user_dir(g_get_user_cache_dir(), context.identifier);
  if (auto r = core::ensure_dir(data_dir); !r) return r;
  if (auto r = core::ensure_dir(cache_dir); !r) return r;
  s_->software_gl = gl_is_software();
  // Without a graphics card the engine's buffer sharing between the processes only brings Mesa's
  // software renderer and its compiler into this process as well (some 20 MiB, never used with
  // compositing off). Read by the engine when its first process pool is made; an explicit
  // setting in the environment stands. Where the screen has a compositor it stays: the cats'
  // see-through windows are composited by the engine, which needs it.
  if (s_->software_gl && !screen_is_composited()) g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
  // With GL drawn by the processor anyway, the composited pages (the cats' windows) are painted
  // by the processor too: painting through software GL gives each page its own glyph atlases and
  // texture caches, some 50 MiB per cat window against under 20 this way. Read by each web
  // process as it starts; an explicit setting in the environment stands.
  if (s_->software_gl) g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  s_->web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The page shows text from models and files; its process gets no more of the system than it needs.
  webkit_web_context_set_sandbox_enabled(s_->web_context, TRUE);

  webkit_web_context_register_uri_scheme(s_->web_context, std::string(kScheme).c_str(), on_scheme_request, s_.get(),
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(s_->web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());

  // Wired to the clipboard command, which runs on the command thread.
  desktop_commands::set_clipboard_writer([](const std::string& text) -> core::Status {
    auto done = std::make_shared<std::promise<core::Status>>();
    auto result = done->get_future();
    post_main([text, done] { done->set_value(native::write_clipboard_text(text)); });
    // The loop may already be ending; never hold the command thread for good.
    if (result.wait_for(std::chrono::seconds(5)) != std::future_status::ready) return core::fail("剪贴板没有响应");
    return result.get();
  });

  for (const auto& decl : context.windows)
    if (auto r = s_->create_window(decl); !r) return r;
  install_search_window_host();
  install_tool_clipboard();

  // The game opens its cats' windows through this shell (`--serve` has none).
  {
    purrnest_store::GameEnv env = purrnest_store::purrnest_db().env();
    env.windows = std::make_shared<CatWindowShell>(s_.get());
    env.notifier = std::make_shared<DesktopNotifier>();
    purrnest_store::purrnest_db().set_env(std::move(env));
  }

  s_->sink = std::make_shared<BridgeSink>(s_.get());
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
  {
    purrnest_store::GameEnv env = purrnest_store::purrnest_db().env();
    env.windows = nullptr;
    env.notifier = nullptr;
    purrnest_store::purrnest_db().set_env(std::move(env));
  }
  desktop_commands::set_clipboard_writer(nullptr);
  remove_search_window_host();
  remove_tool_clipboard();
  return s_->exit_code;
}

}  // namespace shell::desktop
