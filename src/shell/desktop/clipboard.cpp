#include "shell/desktop/clipboard.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "agent/clipboard.hpp"
#include "shell/desktop/main_loop.hpp"
#include "shell/desktop/native.hpp"

namespace shell::desktop {

namespace {

// Long enough for another program to answer a selection request, short enough that a tool
// never waits on a loop that is gone.
constexpr auto kClipboardWait = std::chrono::seconds(3);

constexpr const char* kPlaceFailed =
    "Unknown error while interacting with the clipboard: Could not place the specified text to the clipboard";

// What a text request hands back: the text, or nothing when the clipboard holds no text.
using Answer = std::promise<core::Result<std::string>>;

void on_text(GtkClipboard*, const gchar* text, gpointer p) {
  std::unique_ptr<std::shared_ptr<Answer>> answer(static_cast<std::shared_ptr<Answer>*>(p));
  if (text)
    (*answer)->set_value(std::string(text));
  else
    (*answer)->set_value(core::fail(agent::kClipboardNoText));
}

core::Result<std::string> read_text() {
  if (g_main_context_is_owner(g_main_context_default())) {
    // Already on the loop's thread: GTK's own waiting call runs the loop while it waits.
    gchar* text = gtk_clipboard_wait_for_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD));
    if (!text) return core::fail(agent::kClipboardNoText);
    std::string out(text);
    g_free(text);
    return out;
  }
  auto answer = std::make_shared<Answer>();
  auto result = answer->get_future();
  // The request answers later from the loop (another program may own the selection); the
  // promise lives until then even when this thread has stopped waiting.
  post_main([answer] {
    gtk_clipboard_request_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), on_text,
                               new std::shared_ptr<Answer>(answer));
  });
  if (result.wait_for(kClipboardWait) != std::future_status::ready) return core::fail(agent::kClipboardNotAccessible);
  return result.get();
}

core::Status write_text(const std::string& text) {
  auto place = [text]() -> core::Status {
    if (!native::write_clipboard_text(text)) return core::fail(kPlaceFailed);
    return core::ok();
  };
  if (g_main_context_is_owner(g_main_context_default())) return place();
  // A write the tool has stopped waiting for (and reported as failed) must not land later.
  struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    bool abandoned = false;
    std::optional<core::Status> result;
  };
  auto pending = std::make_shared<Pending>();
  post_main([place, pending] {
    std::lock_guard lock(pending->mutex);
    if (pending->abandoned) return;
    pending->result = place();
    pending->changed.notify_all();
  });
  std::unique_lock lock(pending->mutex);
  if (!pending->changed.wait_for(lock, kClipboardWait, [&] { return pending->result.has_value(); })) {
    pending->abandoned = true;
    return core::fail(agent::kClipboardNotAccessible);
  }
  return *pending->result;
}

}  // namespace

void install_tool_clipboard() { agent::set_clipboard_access({read_text, write_text}); }

void remove_tool_clipboard() { agent::set_clipboard_access({}); }

}  // namespace shell::desktop
