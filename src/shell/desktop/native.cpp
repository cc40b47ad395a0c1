/*
 * Wraps the desktop services the shell needs: the tray icon and its host check, the window icon,
 * notifications, the file dialog and clipboard text. The functions stand alone, apart from the
 * shared helpers that turn raw pixels into a pixbuf and a GError into text. Failures come back as
 * a core::Status with a message for the user, or as false from the host check. The file dialog
 * alone answers later, through a callback. The GTK calls belong on the main thread.
 */
#include "shell/desktop/native.hpp"

#include <libayatana-appindicator/app-indicator.h>
#include <libnotify/notify.h>

#include <filesystem>
#include <memory>

#include "core/fs.hpp"
#include "core/log.hpp"

namespace shell::desktop::native {

namespace {

constexpr const char* kTitle = "泽维克工作台";

// Accepts exactly 32 by 32 RGBA pixels, 4096 bytes, and returns null for other sizes. The bytes
// are not copied, so the caller's buffer must stay alive as long as the pixbuf is in use. The
// caller owns the returned reference.
GdkPixbuf* pixbuf_from_rgba(std::span<const std::uint8_t> rgba) {
  if (rgba.size() != 32u * 32u * 4u) return nullptr;
  GBytes* bytes = g_bytes_new_static(rgba.data(), rgba.size());
  GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, 32, 32, 32 * 4);
  g_bytes_unref(bytes);
  return pb;
}

// Takes ownership of err and frees it, so the caller must not touch it afterwards. A null error,
// or one without a message, gives the fallback.
std::string take_error(GError* err, const char* fallback) {
  std::string text = err && err->message ? err->message : fallback;
  if (err) g_error_free(err);
  return text;
}

}  // namespace

// Asks the session bus whether the tray watcher's name has an owner. No bus, an error or no answer
// within 2 seconds all count as no host. The call blocks its thread for that time at worst.
bool tray_host_present() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    if (err) g_error_free(err);
    return false;
  }
  GVariant* answer = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.kde.StatusNotifierWatcher"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000,
      nullptr, &err);
  g_object_unref(bus);
  if (!answer) {
    if (err) g_error_free(err);
    return false;
  }
  gboolean owned = FALSE;
  g_variant_get(answer, "(b)", &owned);
  g_variant_unref(answer);
  return owned;
}

core::Status setup_tray(std::span<const std::uint8_t> icon_rgba, TrayActions actions) {
  // The handlers live as long as the tray, i.e. the process.
  static TrayActions* held = nullptr;
  // One tray per process: a second call is refused before it can replace the handlers the first
  // menu points to.
  if (held) return core::fail("托盘已经创建");
  held = new TrayActions(std::move(actions));

  GtkWidget* menu = gtk_menu_new();
  GtkWidget* show = gtk_menu_item_new_with_label("显示主窗口");
  GtkWidget* quit = gtk_menu_item_new_with_label("退出");
  if (!menu || !show || !quit) return core::fail("无法创建托盘菜单");
  g_signal_connect(show, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     static_cast<TrayActions*>(p)->show();
                   }),
                   held);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     static_cast<TrayActions*>(p)->quit();
                   }),
                   held);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), show);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  // The indicator takes icons by name from a folder: write the default icon there once.
  std::string icon_name;
  std::filesystem::path icon_dir = std::filesystem::path(g_get_user_cache_dir()) / "work.zelvik" / "tray";
  if (GdkPixbuf* pb = pixbuf_from_rgba(icon_rgba)) {
    if (core::ensure_dir(icon_dir)) {
      GError* err = nullptr;
      // icon_name is set only once the file is written. When the pixels, the folder or the save
      // fail, the tray is still created, just without this icon.
      if (gdk_pixbuf_save(pb, (icon_dir / "zelvik-tray.png").c_str(), "png", &err, nullptr)) icon_name = "zelvik-tray";
      else core::log::warn("zelvik_work_lib::desktop", "托盘图标写入失败", {{"error", take_error(err, "unknown error")}});
    }
    g_object_unref(pb);
  }

  AppIndicator* indicator =
      app_indicator_new("work.zelvik", icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return core::fail("无法创建托盘图标");
  if (!icon_name.empty()) {
    // The theme path lets the indicator resolve the name "zelvik-tray" to zelvik-tray.png in that
    // folder.
    app_indicator_set_icon_theme_path(indicator, icon_dir.c_str());
    app_indicator_set_icon_full(indicator, icon_name.c_str(), kTitle);
  }
  // Hosts show the title as the icon's tooltip; the menu opens on the context click, and the
  // middle click (the indicator's secondary activation) shows the window.
  app_indicator_set_title(indicator, kTitle);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_secondary_activate_target(indicator, show);
  // A new indicator starts passive, which hosts keep hidden, so it is made active last, with its
  // icon and menu already in place.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  return {};
}

// With pixels of the wrong size the default icon stays as it was. GTK takes its own reference, so
// ours is dropped here.
void set_default_window_icon(std::span<const std::uint8_t> icon_rgba) {
  if (GdkPixbuf* pb = pixbuf_from_rgba(icon_rgba)) {
    gtk_window_set_default_icon(pb);
    g_object_unref(pb);
  }
}

core::Status notify(const std::string& title, const std::string& body) {
  // libnotify is set up on the first notification and reused by later ones.
  if (!notify_is_initted() && !notify_init(kTitle)) return core::fail("通知服务初始化失败");
  NotifyNotification* n = notify_notification_new(title.c_str(), body.empty() ? nullptr : body.c_str(), nullptr);
  GError* err = nullptr;
  gboolean shown = notify_notification_show(n, &err);
  g_object_unref(n);
  if (!shown) return core::fail("发送系统通知失败（没有可用的通知服务）: " + take_error(err, "unknown error"));
  return {};
}

// Returns as soon as the dialog is shown; done runs later from the "response" handler. It gets the
// chosen paths on accept and nullopt on any other response, so a cancelled dialog can be told from
// an accepted one.
void open_file_dialog(GtkWindow* parent, const OpenDialogOptions& options,
                      std::function<void(std::optional<std::vector<std::string>>)> done) {
  GtkFileChooserAction action = options.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN;
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(options.title.empty() ? nullptr : options.title.c_str(),
                                                             parent, action, nullptr, nullptr);
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_select_multiple(chooser, options.multiple);
  if (!options.default_path.empty()) {
    std::error_code ec;
    // An existing folder is opened as the starting place; any other path is taken as a file to
    // preselect. The error_code form makes an unreadable path count as no folder instead of
    // throwing.
    if (std::filesystem::is_directory(options.default_path, ec))
      gtk_file_chooser_set_current_folder(chooser, options.default_path.c_str());
    else
      gtk_file_chooser_set_filename(chooser, options.default_path.c_str());
  }
  for (const auto& [name, extensions] : options.filters) {
    GtkFileFilter* filter = gtk_file_filter_new();
    gtk_file_filter_set_name(filter, name.c_str());
    // Extensions come without a dot: "png" becomes the pattern "*.png".
    for (const auto& ext : extensions) gtk_file_filter_add_pattern(filter, ("*." + ext).c_str());
    gtk_file_chooser_add_filter(chooser, filter);
  }
  // On the heap because the callback must outlive this function; the response handler deletes it
  // after the call.
  auto* held = new std::function<void(std::optional<std::vector<std::string>>)>(std::move(done));
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer p) {
                     auto* fn = static_cast<std::function<void(std::optional<std::vector<std::string>>)>*>(p);
                     std::optional<std::vector<std::string>> picked;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       picked.emplace();
                       GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                       for (GSList* f = files; f; f = f->next) {
                         picked->emplace_back(static_cast<char*>(f->data));
                         // The list and each name in it belong to the caller, so every name is
                         // freed once copied, then the list itself.
                         g_free(f->data);
                       }
                       g_slist_free(files);
                     }
                     (*fn)(std::move(picked));
                     delete fn;
                     // Drops the reference from gtk_file_chooser_native_new. GTK does not own a
                     // native dialog, so that reference has to last until the response.
                     g_object_unref(d);
                   }),
                   held);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

core::Status write_clipboard_text(const std::string& text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return core::fail("没有可用的剪贴板");
  // GTK takes the length as a gint, so anything above G_MAXINT bytes is refused before the cast
  // below could change its value.
  if (text.size() > static_cast<std::size_t>(G_MAXINT)) return core::fail("文本过长");
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  return {};
}

}  // namespace shell::desktop::native
