// The cats' windows: opened, asked after and closed by the game from its command tasks, placed
// beside the cats already out, and each cat's page told of the moves it did not make itself.

#include <algorithm>

#include "purrnest_store/db.hpp"
#include "shell/desktop/acl.hpp"
#include "shell/desktop/state.hpp"

namespace shell::desktop {

namespace {

// The monitors' work areas in logical pixels, the primary one first.
std::vector<Box> monitor_boxes(GdkDisplay* display) {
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
std::vector<Box> cat_window_boxes(const std::map<std::string, State::Window>& windows, std::string_view except) {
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

gboolean on_cat_window_configure(GtkWidget* widget, GdkEventConfigure* event, gpointer data) {
  auto* h = static_cast<HandlerData*>(data);
  State::Window* w = h->state->windows.find(h->label);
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
  WindowSet::dispatch_to(*w, dispatch_script("zelvik:window-moved", xy(at.first, at.second)));
  return FALSE;
}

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
    ZV_TRY(made, on_main_thread<core::Status>([s = s_, d] { return s->windows.find(d.label) ? core::Status{} : s->create_window(d); }));
    return *made;
  }
  bool has_window(std::string_view label) override {
    auto r = on_main_thread<bool>([s = s_, l = std::string(label)] { return s->windows.find(l) != nullptr; });
    return r && *r;
  }
  core::Status close_window(std::string_view label) override {
    ZV_CHECK(on_main_thread<bool>([s = s_, l = std::string(label)] {
      DesktopShell::State::Window* w = s->windows.find(l);
      if (w) gtk_widget_destroy(GTK_WIDGET(w->gtk));  // its destroy handler forgets it
      return true;
    }));
    return core::ok();
  }

 private:
  DesktopShell::State* s_;
};

}  // namespace

void State::watch_cat_window(GtkWidget* win, HandlerData* handler, const app::WindowDecl& decl) {
  // A cat's page walks its window from where it believes it is; it hears of every move it did
  // not make (the window manager's placement, a user's shortcut), which becomes its new start.
  // The moves it asked for itself are not echoed: at 20 a second for each cat that would be a
  // script run in every page for nothing.
  g_signal_connect(win, "configure-event", G_CALLBACK(on_cat_window_configure), handler);
  // A place of its own beside the cats already out (the window manager may still move it; the
  // page walks on from wherever it is shown).
  const Spot spot = place_cat_window(monitor_boxes(gtk_widget_get_display(win)), cat_window_boxes(windows.by_label, decl.label),
                                     decl.width, decl.height);
  gtk_window_move(GTK_WINDOW(win), spot.x, spot.y);
}

// The game opens its cats' windows through this shell (`--serve` has none).
void State::install_game_env() {
  purrnest_store::GameEnv env = purrnest_store::purrnest_db().env();
  env.windows = std::make_shared<CatWindowShell>(this);
  env.notifier = make_desktop_notifier();
  purrnest_store::purrnest_db().set_env(std::move(env));
}

void State::remove_game_env() {
  purrnest_store::GameEnv env = purrnest_store::purrnest_db().env();
  env.windows = nullptr;
  env.notifier = nullptr;
  purrnest_store::purrnest_db().set_env(std::move(env));
}

}  // namespace shell::desktop
