/*
 * Drives an off-screen web view that the search tool opens at an address, runs scripts in, asks
 * for its title and closes. Calls may come from another thread: each becomes a closure that
 * on_main runs on the GTK thread, where the window and view pointers are used. Opening replaces
 * any earlier window, and a script or title request without a window gets an error. A script
 * finishes later on the loop, so evaluate waits twice, first for the closure and then for the
 * script.
 */
#include "shell/desktop/search_window.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "agent/web/web_access.hpp"
#include "shell/desktop/engine_setup.hpp"
#include "shell/desktop/main_loop.hpp"

namespace shell::desktop {

namespace {

// Bounds each wait separately, so evaluate may take up to ten seconds: five until its closure has
// run and five more for the script.
constexpr auto kUiWait = std::chrono::seconds(5);

// Runs fn on the GTK main thread and waits for its answer, for a bounded time: a loop that is
// ending must not hold the tool's thread for good.
template <class T>
std::optional<T> on_main(std::function<T()> fn) {
  // On the loop's own thread fn runs directly. Posting it and waiting would block the very loop
  // that has to run it.
  if (g_main_context_is_owner(g_main_context_default())) return fn();
  // Shared with the posted closure, because after a timeout the closure may still run and needs a
  // live promise to set. An empty answer therefore means "not in time", not that fn was dropped.
  auto done = std::make_shared<std::promise<T>>();
  auto result = done->get_future();
  post_main([fn = std::move(fn), done] { done->set_value(fn()); });
  if (result.wait_for(kUiWait) != std::future_status::ready) return std::nullopt;
  return result.get();
}

// Only web pages: a result page cannot take the window anywhere else.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  // Response decisions are left to the engine, and the cast below fits only the navigation and
  // new-window kinds.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string u = uri ? uri : "";
  if (u.starts_with("https://") || u.starts_with("http://") || u == "about:blank") return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Nobody can see this window to answer a prompt, so each request is denied at once; TRUE tells the
// engine it has been dealt with.
gboolean on_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
  webkit_permission_request_deny(request);
  return TRUE;
}

class GtkSearchWindow final : public agent::SearchWindowHost {
 public:
  // Also false when the GTK thread does not answer in time.
  bool window_exists() override { return on_main<bool>([this] { return window_ != nullptr; }).value_or(false); }

  core::Status open(const std::string& url) override {
    // The address is captured by copy because the closure may run after this call has timed out
    // and returned.
    auto r = on_main<core::Status>([this, url]() -> core::Status {
      // Keeps it to one window at a time. The new one also gets a fresh ephemeral context, so
      // nothing stored by the previous page carries over.
      destroy();
      WebKitWebContext* context = webkit_web_context_new_ephemeral();
      // The sandbox and the files shown through it are settled before the view exists, ahead of
      // any web process started for it.
      webkit_web_context_set_sandbox_enabled(context, TRUE);
      // Its web process reads the same environment as the windows' and needs what they are shown.
      const EngineSetup* engine = engine_setup();
      if (engine) show_engine_files(context, *engine);
      WebKitUserContentManager* content = webkit_user_content_manager_new();
      GtkWidget* view = GTK_WIDGET(
          g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, nullptr));
      // The view holds its own references to both objects, so after these two lines they go away
      // with it.
      g_object_unref(content);
      g_object_unref(context);
      WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view));
      webkit_settings_set_enable_developer_extras(settings, FALSE);
      // Never composited: an off-screen window shows nothing, and the web processes may have no GL.
      set_page_acceleration(settings, false, false);
      webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
      webkit_settings_set_user_agent(settings, std::string(agent::kDesktopUserAgent).c_str());
      g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
      g_signal_connect(view, "permission-request", G_CALLBACK(on_permission), nullptr);
      // An off-screen window: it lays pages out and runs their scripts, and is never on screen.
      GtkWidget* window = gtk_offscreen_window_new();
      gtk_window_set_title(GTK_WINDOW(window), "Search");
      gtk_window_set_default_size(GTK_WINDOW(window), 1, 1);
      gtk_window_move(GTK_WINDOW(window), -10000, -10000);
      gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
      gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), TRUE);
      gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
      // The window takes ownership of the view, which is why destroy() only has to destroy the
      // window.
      gtk_container_add(GTK_CONTAINER(window), view);
      gtk_widget_show_all(window);
      window_ = window;
      view_ = WEBKIT_WEB_VIEW(view);
      // Only starts the load. Success from open means the window exists, not that the page has
      // arrived.
      webkit_web_view_load_uri(view_, url.c_str());
      return {};
    });
    if (!r) return core::fail("界面没有响应", core::ErrorKind::timeout);
    return *r;
  }

  core::Status evaluate(const std::string& script) override {
    struct Wait {
      std::promise<core::Status> done;
    };
    // Shared with the script's callback, which may fire after evaluate has given up waiting.
    auto wait = std::make_shared<Wait>();
    auto result = wait->done.get_future();
    auto posted = on_main<bool>([this, script, wait] {
      if (!view_) {
        // The promise is set here because no callback will come. The closure still returns true:
        // it did run, and the error travels through the promise.
        wait->done.set_value(core::fail("窗口已关闭"));
        return true;
      }
      // The C callback can carry only a plain pointer, so a heap copy of the shared pointer keeps
      // the promise alive until then; the unique_ptr in the callback frees it.
      auto* keep = new std::shared_ptr<Wait>(wait);
      webkit_web_view_evaluate_javascript(
          view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
          [](GObject* obj, GAsyncResult* res, gpointer p) {
            std::unique_ptr<std::shared_ptr<Wait>> w(static_cast<std::shared_ptr<Wait>*>(p));
            GError* err = nullptr;
            JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, &err);
            // The script's value is dropped: callers learn only whether it ran or failed, and an
            // uncaught exception arrives as the error below.
            if (v) g_object_unref(v);
            if (err) {
              (*w)->done.set_value(core::fail(err->message));
              g_error_free(err);
            } else {
              (*w)->done.set_value(core::ok());
            }
          },
          keep);
      return true;
    });
    if (!posted) return core::fail("界面没有响应", core::ErrorKind::timeout);
    if (result.wait_for(kUiWait) != std::future_status::ready) return core::fail("脚本没有完成", core::ErrorKind::timeout);
    return result.get();
  }

  core::Result<std::string> title() override {
    auto r = on_main<core::Result<std::string>>([this]() -> core::Result<std::string> {
      if (!view_) return core::fail("窗口已关闭");
      // The text belongs to the view, so it is copied while still on the GTK thread. A page
      // without a title gives an empty string, not an error.
      const char* t = webkit_web_view_get_title(view_);
      return std::string(t ? t : "");
    });
    if (!r) return core::fail("界面没有响应", core::ErrorKind::timeout);
    return *r;
  }

  void close() override {
    // The result is not looked at: if the loop does not answer in time, close returns without
    // reporting it.
    on_main<bool>([this] {
      destroy();
      return true;
    });
  }

 private:
  // Must run on the GTK thread. Clearing both pointers makes a second call do nothing and lets
  // evaluate and title see that the window is gone.
  void destroy() {
    if (window_) gtk_widget_destroy(window_);
    window_ = nullptr;
    view_ = nullptr;
  }

  GtkWidget* window_ = nullptr;  // touched on the main thread only
  WebKitWebView* view_ = nullptr;
};

}  // namespace

// Makes no GTK call; the window comes into being with the first open.
std::shared_ptr<agent::SearchWindowHost> make_search_window() { return std::make_shared<GtkSearchWindow>(); }

}  // namespace shell::desktop
