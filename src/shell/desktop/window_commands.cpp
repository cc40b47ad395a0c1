// The window family of the page's built-in commands: the caller's window (or the one it names)
// asked for its state, moved, sized, dragged or closed, and the monitors it can be on.

#include <optional>
#include <tuple>

#include "shell/desktop/state.hpp"

namespace shell::desktop {

namespace {

// {"value": {"Physical": {x, y}}} / {"Logical": {...}} / a bare {x, y}.
std::tuple<std::optional<double>, std::optional<double>, bool> read_pair(const core::Json& args, std::string_view a,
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

core::Json monitor_json(GdkMonitor* m) {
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

// The window a command is about, with what most commands read of it.
struct Asked {
  State::Window& w;
  GtkWindow* gw;
  GdkWindow* gdk;  // null until the window is realised
  int scale;
  GdkWindowState state;
};

// A family's answer; none when the command is not one of its own.
using FamilyAnswer = std::optional<core::Result<core::Json>>;

FamilyAnswer window_flag(const Asked& a, std::string_view command, const core::Json&) {
  GtkWindow* gw = a.gw;
  if (command == "scale_factor") return core::Json(static_cast<double>(a.scale));
  if (command == "title") return core::Json(std::string(gtk_window_get_title(gw) ? gtk_window_get_title(gw) : ""));
  if (command == "is_visible") return core::Json(static_cast<bool>(gtk_widget_get_visible(GTK_WIDGET(gw))));
  if (command == "is_focused") return core::Json(static_cast<bool>(gtk_window_is_active(gw)));
  if (command == "is_maximized") return core::Json(static_cast<bool>(gtk_window_is_maximized(gw)));
  if (command == "is_minimized") return core::Json((a.state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  if (command == "is_fullscreen") return core::Json((a.state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  if (command == "is_decorated") return core::Json(static_cast<bool>(gtk_window_get_decorated(gw)));
  if (command == "is_resizable") return core::Json(!a.w.fixed_size && gtk_window_get_resizable(gw));
  if (command == "is_always_on_top") return core::Json((a.state & GDK_WINDOW_STATE_ABOVE) != 0);
  if (command == "is_closable" || command == "is_minimizable" || command == "is_maximizable" ||
      command == "is_enabled")
    return core::Json(true);
  if (command == "theme") return core::Json(nullptr);
  return std::nullopt;
}

FamilyAnswer window_geometry(const Asked& a, std::string_view command, const core::Json&) {
  if (command == "inner_size") {
    int width = 0, height = 0;
    gtk_window_get_size(a.gw, &width, &height);
    return wh(width * a.scale, height * a.scale);
  }
  if (command != "outer_size" && command != "outer_position" && command != "inner_position") return std::nullopt;
  if (!a.gdk) return core::fail("window is not realised");
  if (command == "inner_position") {
    int x = 0, y = 0;
    gdk_window_get_origin(a.gdk, &x, &y);
    return xy(x * a.scale, y * a.scale);
  }
  GdkRectangle frame{};
  gdk_window_get_frame_extents(a.gdk, &frame);
  if (command == "outer_size") return wh(frame.width * a.scale, frame.height * a.scale);
  return xy(frame.x * a.scale, frame.y * a.scale);
}

FamilyAnswer window_placement(const Asked& a, std::string_view command, const core::Json& args) {
  if (command != "set_position" && command != "set_size") return std::nullopt;
  GtkWindow* gw = a.gw;
  State::Window& w = a.w;
  auto [first_in, second_in, logical] =
      read_pair(args, command == "set_position" ? "x" : "width", command == "set_position" ? "y" : "height");
  if (!first_in) return core::fail("invalid args `value`: expected a position or size");
  double f = logical ? 1.0 : 1.0 / a.scale;
  int first = static_cast<int>(*first_in * f), second = static_cast<int>(*second_in * f);
  if (command == "set_position") {
    if (w.asked_moves.size() >= kAskedMovesKept) w.asked_moves.pop_front();
    w.asked_moves.emplace_back(first * a.scale, second * a.scale);
    gtk_window_move(gw, first, second);
  }
  else if (first > 0 && second > 0 && w.fixed_size) {
    // A fixed-size window is as big as its page asks (a cat window's menu and games). GTK
    // sizes a non-resizable window by its view's natural size, which is the page's current
    // size, so it would never shrink again after the menu: the size is held by equal minimum
    // and maximum hints instead, which the user cannot change either.
    GdkGeometry hints{};
    hints.min_width = hints.max_width = first;
    hints.min_height = hints.max_height = second;
    gtk_widget_set_size_request(GTK_WIDGET(w.view), first, second);
    gtk_window_set_resizable(gw, TRUE);
    gtk_window_set_geometry_hints(gw, nullptr, &hints, GdkWindowHints(GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE));
    gtk_window_resize(gw, first, second);
  } else if (first > 0 && second > 0) gtk_window_resize(gw, first, second);
  else return core::fail("invalid args `value`: the size must be positive");
  return core::Json(nullptr);
}

core::Result<core::Json> drag_window(const Asked& a) {
  GtkWindow* gw = a.gw;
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
  if (GdkWindow* vw = gtk_widget_get_window(GTK_WIDGET(a.w.view))) {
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
    gtk_widget_event(GTK_WIDGET(a.w.view), up);
    gdk_event_free(up);
  }
  gtk_window_begin_move_drag(gw, 1, x, y, gtk_get_current_event_time());
  return core::Json(nullptr);
}

FamilyAnswer window_action(const Asked& a, std::string_view command, const core::Json&) {
  if (command == "start_dragging") return drag_window(a);
  if (command == "close") {
    // Goes through the close request, so `main` only hides.
    gtk_window_close(a.gw);
    return core::Json(nullptr);
  }
  return std::nullopt;
}

FamilyAnswer window_monitor(const Asked& a, std::string_view command, const core::Json&) {
  if (command != "available_monitors" && command != "current_monitor" && command != "primary_monitor")
    return std::nullopt;
  GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(a.gw));
  if (command == "available_monitors") {
    core::Json list = core::Json::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
      list.push(monitor_json(gdk_display_get_monitor(display, i)));
    return list;
  }
  GdkMonitor* m = nullptr;
  if (command == "current_monitor") m = a.gdk ? gdk_display_get_monitor_at_window(display, a.gdk) : nullptr;
  else m = gdk_display_get_primary_monitor(display);
  if (!m && gdk_display_get_n_monitors(display) > 0) m = gdk_display_get_monitor(display, 0);
  return m ? monitor_json(m) : core::Json(nullptr);
}

// The command families of one window, asked in turn.
constexpr FamilyAnswer (*kWindowFamilies[])(const Asked&, std::string_view, const core::Json&) = {
    window_flag, window_geometry, window_placement, window_action, window_monitor};

}  // namespace

core::Result<core::Json> window_command(WindowSet& windows, const std::string& caller, std::string_view command,
                                        const core::Json& args) {
  std::string label = string_member(args, "label");
  if (label.empty()) label = caller;
  if (command == "get_all_windows") {
    core::Json list = core::Json::array();
    for (auto& [l, w] : windows.by_label) list.push(l);
    return list;
  }
  WindowSet::Window* w = windows.find(label);
  if (!w) return core::fail("window not found");
  GtkWindow* gw = w->gtk;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gw));
  const Asked asked{*w, gw, gdk, gtk_widget_get_scale_factor(GTK_WIDGET(gw)),
                    gdk ? gdk_window_get_state(gdk) : GdkWindowState(0)};
  for (auto family : kWindowFamilies)
    if (FamilyAnswer answer = family(asked, command, args)) return std::move(*answer);
  return core::fail(unsupported_command("plugin:window|" + std::string(command)));
}

}  // namespace shell::desktop
