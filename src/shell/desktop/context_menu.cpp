/*
 * Replaces WebKit's context menu with a GTK one. watch_context_menu connects the view's signal to
 * on_context_menu, which stores the hit test and pointer position in a Pending and asks the page
 * for its language. The answer arrives later through the main loop, and show_menu then builds the
 * entries from context_menu_items and context_menu_label. A chosen entry runs activate with its
 * own Activation. Ownership moves along the same path: the script callback frees the Pending, and
 * each entry's signal connection frees its Activation.
 */
#include "shell/desktop/context_menu.hpp"

#include <memory>
#include <string>

#include "core/json.hpp"
#include "shell/desktop/state.hpp"

namespace shell::desktop {

// An editable spot gets Copy even without a selection; show_menu then greys it out. A selected
// link outside a field gives CopyLink, Copy, SelectAll, while plain page background gives
// SelectAll alone.
std::vector<MenuItem> context_menu_items(const MenuTarget& target) {
  std::vector<MenuItem> items;
  if (target.link) items.push_back(MenuItem::CopyLink);
  if (target.selection || target.editable) items.push_back(MenuItem::Copy);
  if (target.editable) items.push_back(MenuItem::Paste);
  items.push_back(MenuItem::SelectAll);
  return items;
}

std::string_view context_menu_label(MenuItem item, std::string_view lang) {
  struct Row {
    const char* zh;
    const char* en;
    const char* ja;
  };
  // Indexed by the numeric value of MenuItem, so the rows must stay in the enum's order: Paste is
  // 2 and picks the third row. A new item needs its row at the same place.
  static constexpr Row kRows[] = {
      {"复制链接", "Copy Link", "リンクをコピー"},
      {"复制", "Copy", "コピー"},
      {"粘贴", "Paste", "貼り付け"},
      {"全选", "Select All", "すべて選択"},
  };
  const Row& r = kRows[static_cast<int>(item)];
  // Only the prefix counts, so "en-US" and "en" both pick English. An empty language, as after a
  // failed script call, falls through to Chinese.
  if (lang.starts_with("en")) return r.en;
  if (lang.starts_with("ja")) return r.ja;
  return r.zh;
}

namespace {

// What a right click brought, kept until the page has said its language.
struct Pending {
  TestRunHooks* test;
  WebKitWebView* view;
  MenuTarget target;
  std::string link_uri;
  // Where the pointer was in the view when the menu was asked for: WebKit's event has no window
  // to place a menu by.
  GdkRectangle at{0, 0, 1, 1};
};

// What one menu entry needs when chosen. It carries its own copy of the link, because the Pending
// is freed as soon as show_menu returns, while the menu is still open.
struct Activation {
  WebKitWebView* view;
  MenuItem item;
  std::string link_uri;
};

// The link address goes to the clipboard directly; the other items are editing commands that
// WebKit applies to the page's own selection or focused field.
void activate(GtkMenuItem*, gpointer data) {
  const auto* a = static_cast<const Activation*>(data);
  switch (a->item) {
    case MenuItem::CopyLink:
      gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), a->link_uri.c_str(), -1);
      break;
    case MenuItem::Copy: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_COPY); break;
    case MenuItem::Paste: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_PASTE); break;
    case MenuItem::SelectAll: webkit_web_view_execute_editing_command(a->view, WEBKIT_EDITING_COMMAND_SELECT_ALL); break;
  }
}

void show_menu(Pending& p, std::string_view lang) {
  GtkWidget* menu = gtk_menu_new();
  core::Json labels = core::Json::array();
  core::Json enabled = core::Json::array();
  for (MenuItem item : context_menu_items(p.target)) {
    const std::string label(context_menu_label(item, lang));
    // Copy without a selection has nothing to copy.
    const bool usable = item != MenuItem::Copy || p.target.selection;
    labels.push(label);
    enabled.push(usable);
    GtkWidget* entry = gtk_menu_item_new_with_label(label.c_str());
    if (!usable) gtk_widget_set_sensitive(entry, FALSE);
    auto* a = new Activation{p.view, item, p.link_uri};
    // The destroy notifier runs when the handler goes away with its entry, so the Activation is
    // freed whether or not the entry was chosen.
    g_signal_connect_data(entry, "activate", G_CALLBACK(activate), a,
                          +[](gpointer data, GClosure*) { delete static_cast<Activation*>(data); }, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);
  gtk_menu_attach_to_widget(GTK_MENU(menu), GTK_WIDGET(p.view), nullptr);
  // The menu goes once it is closed, chosen from or not.
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell* m, gpointer) {
                     // GTK sends "deactivate" before the chosen entry's "activate". Destroying the
                     // menu here at once would take the entry and its Activation away before
                     // activate could run, so it waits for an idle turn.
                     g_idle_add_once(+[](gpointer w) { gtk_widget_destroy(GTK_WIDGET(w)); }, m);
                   }),
                   nullptr);
  // The press that asked for it is over by now: the menu takes the pointer and keyboard by a
  // press of the view's own, at the spot the click was.
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(p.view));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(p.view)));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (window && pointer) {
    GdkEvent* press = gdk_event_new(GDK_BUTTON_PRESS);
    // gdk_event_free drops a reference on the event's window, so the event has to hold one of its
    // own.
    press->button.window = GDK_WINDOW(g_object_ref(window));
    press->button.send_event = TRUE;
    press->button.time = GDK_CURRENT_TIME;
    press->button.x = p.at.x;
    press->button.y = p.at.y;
    press->button.button = GDK_BUTTON_SECONDARY;
    gdk_event_set_device(press, pointer);
    gtk_menu_popup_at_rect(GTK_MENU(menu), window, &p.at, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, press);
    gdk_event_free(press);
  }
  if (p.test->run) {
    core::Json line = core::Json::object({{"lang", std::string(lang)},
                                          {"labels", std::move(labels)},
                                          {"enabled", std::move(enabled)},
                                          {"link", p.target.link},
                                          {"selection", p.target.selection},
                                          {"editable", p.target.editable}});
    p.test->run->context_menu_shown(line);
  }
}

gboolean on_context_menu(WebKitWebView* view, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult* hit, gpointer data) {
  auto* test = static_cast<TestRunHooks*>(data);
  auto p = std::make_unique<Pending>(Pending{test, view, {}, {}});
  p->target.link = webkit_hit_test_result_context_is_link(hit);
  p->target.selection = webkit_hit_test_result_context_is_selection(hit);
  p->target.editable = webkit_hit_test_result_context_is_editable(hit);
  if (const char* uri = webkit_hit_test_result_get_link_uri(hit)) p->link_uri = uri;
  GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(view));
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(view)));
  // Read now rather than in the script callback, since the pointer may move while the page
  // answers. Only x and y are filled in; the rectangle keeps its 1 by 1 size.
  if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr; window && pointer)
    gdk_window_get_device_position(window, pointer, &p->at.x, &p->at.y, nullptr);
  // The labels are in the page's language, which only the page knows: asked for, then shown.
  webkit_web_view_evaluate_javascript(
      view, "document.documentElement.lang", -1, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer raw) {
        std::unique_ptr<Pending> pending(static_cast<Pending*>(raw));
        std::string lang;
        // A failed script gives null and a non-string result is skipped; either way lang stays
        // empty and the menu is still shown.
        if (JSCValue* v = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(obj), res, nullptr)) {
          if (jsc_value_is_string(v)) {
            char* text = jsc_value_to_string(v);
            lang = text;
            g_free(text);
          }
          g_object_unref(v);
        }
        show_menu(*pending, lang);
      },
      p.release());
  return TRUE;  // WebKit's own menu is never shown
}

}  // namespace

// The address of test is kept as the handler's data, so test must outlive the connection to the
// view.
void watch_context_menu(WebKitWebView* view, TestRunHooks& test) {
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &test);
}

}  // namespace shell::desktop
