// The windows and the web context they are made in: how GL and the engine's drawing suit this
// screen, the window of each declaration with its view and page, see-through windows, the pages'
// navigation policy, and the main window's close request.

#include <algorithm>
#include <cstdlib>
#include <filesystem>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "shell/desktop/acl.hpp"
#include "shell/desktop/engine_setup.hpp"
#include "shell/desktop/render_policy.hpp"
#include "shell/desktop/state.hpp"

namespace shell::desktop {

namespace {

// A compositor on the screen, and web processes that can composite for it (render_policy.hpp).
bool screen_is_composited() {
  GdkScreen* screen = gdk_screen_get_default();
  const EngineSetup* engine = engine_setup();
  return screen && gdk_screen_is_composited(screen) && (!engine || engine->pages_composite);
}

// Only our own page may be shown; anything else (a link, a redirect, window.open) is refused.
gboolean on_page_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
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
  if (s->tray.present && s->tray.built) gtk_widget_hide(widget);
  else s->life.request_exit(0);
  if (s->test.run) s->test.run->main_window_closed();
  return TRUE;
}

std::filesystem::path user_dir(const char* base, std::string_view identifier) {
  return std::filesystem::path(base) / std::string(identifier);
}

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

core::Status State::create_web_context() {
  // Browser data lives in folders named by the identifier, apart from the system's own data.
  auto data_dir = user_dir(g_get_user_data_dir(), context->identifier);
  auto cache_dir = user_dir(g_get_user_cache_dir(), context->identifier);
  if (auto r = core::ensure_dir(data_dir); !r) return r;
  if (auto r = core::ensure_dir(cache_dir); !r) return r;
  // Read by the engine when its first process pool is made and by each web process it starts.
  const EngineSetup& engine = prepare_engine_environment(screen_is_composited());
  WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  web_context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);
  // The page shows text from models and files; its process gets no more of the system than it needs.
  webkit_web_context_set_sandbox_enabled(web_context, TRUE);
  show_engine_files(web_context, engine);
  register_page_scheme(web_context, this);
  return {};
}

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

WindowSet::Window* WindowSet::find(std::string_view label) {
  auto it = by_label.find(std::string(label));
  return it == by_label.end() ? nullptr : &it->second;
}

void WindowSet::dispatch_to(const Window& w, const std::string& script) {
  webkit_web_view_evaluate_javascript(w.view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void WindowSet::dispatch_all(const std::string& script) {
  for (auto& [label, w] : by_label) dispatch_to(w, script);
}

core::Status State::create_window(const app::WindowDecl& decl) {
  auto* handler = new HandlerData{this, decl.label};
  WebKitUserContentManager* ucm = make_page_channel(handler);
  if (!ucm) {
    delete handler;
    return core::fail("无法注册页面消息通道");
  }

  // The cats' windows share one web process (a process each would cost ~100 MiB per cat).
  WebKitWebView* related = nullptr;
  if (label_matches("purrnest_*", decl.label))
    for (auto& [l, other] : windows.by_label)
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
  set_page_acceleration(settings, decl.transparent, screen_is_composited());
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_page_decide_policy), nullptr);
  watch_context_menu(WEBKIT_WEB_VIEW(view), test);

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
                     h->state->windows.by_label.erase(h->label);
                   }),
                   handler);

  windows.by_label[decl.label] = Window{decl.label, GTK_WINDOW(win), WEBKIT_WEB_VIEW(view), {}, !decl.resizable};
  if (decl.label == "main" && test.run) test.run->main_view_made(WEBKIT_WEB_VIEW(view));
  if (label_matches("purrnest_*", decl.label)) watch_cat_window(win, handler, decl);

  std::string url = std::string(kPageOrigin) + (decl.url.starts_with('/') ? decl.url.substr(1) : decl.url);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url.c_str());
  gtk_widget_show_all(win);
  if (decl.label == "main" && test.run) test.run->main_window_shown();
  return {};
}

}  // namespace shell::desktop
