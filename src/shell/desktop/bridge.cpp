// The command bridge between a window's page and the program: the page's messages become calls
// of the command table or of the shell's own built-in commands, and their answers go back as the
// message's reply; the program's events reach every page.

#include <fmt/format.h>

#include <cstring>

#include "app/context.hpp"
#include "app/updates.hpp"
#include "core/executor.hpp"
#include "core/invoke_message.hpp"
#include "core/process.hpp"
#include "file_manager/picked_files.hpp"
#include "shell/desktop/acl.hpp"
#include "shell/desktop/native.hpp"
#include "shell/desktop/state.hpp"

namespace shell::desktop {

// Not g_main_context_invoke: it also runs fn at once on the calling thread whenever no loop holds
// the context (before the loop starts, after it ends). GTK and WebKit were then set up on a tool
// thread, and WebKit aborted the program when its web process reported back to the loop's thread.
void post_main(std::function<void()> fn) {
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  auto* box = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      box, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

std::string dispatch_script(std::string_view name, const core::Json& payload) {
  return "window.__zelvikDispatchEvent&&window.__zelvikDispatchEvent(" + core::json_quote(name) + "," +
         payload.dump() + ")";
}

// Held until answered; both the reply and its JS context are kept alive so the answer can come
// later from another thread's result.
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
  std::function<void()> answered_;  // a test run's only (main thread)
};

namespace {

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

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Channel messages of a window's calls go to that window alone, in the order sent (one queue
// of the main loop carries them all).
struct WindowChannels final : core::ChannelSender {
  WindowChannels(WindowSet* set, std::string window) : windows(set), label(std::move(window)) {}
  bool send(std::uint64_t channel, const core::Json& message) override {
    core::Json payload = core::Json::object({{"channel", core::Json(channel)}, {"message", message}});
    post_main([windows = windows, label = label, script = dispatch_script("__channel__", payload)] {
      if (WindowSet::Window* w = windows->find(label)) WindowSet::dispatch_to(*w, script);
    });
    return true;
  }
  WindowSet* windows;
  std::string label;
};

class BridgeSink final : public core::EventSink {
 public:
  explicit BridgeSink(WindowSet* windows) : windows_(windows) {}
  void emit(std::string_view name, const core::Json& payload) override {
    post_main([windows = windows_, script = dispatch_script(name, payload)] { windows->dispatch_all(script); });
  }

 private:
  WindowSet* windows_;
};

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer data) {
  auto* h = static_cast<HandlerData*>(data);
  State& s = *h->state;
  const PageCallTargets to{*s.context, *s.commands, s.windows, s.life, s.listeners, s.test};
  WindowSet::Window* w = to.windows.find(h->label);
  auto held = std::make_shared<PageReply>(reply, jsc_value_get_context(value), jsc_value_is_string(value),
                                          to.test.run ? to.test.run->answer_hook() : nullptr);
  if (!w) {
    held->reject("window not found");
    return TRUE;
  }
  on_page_message(to, h->label, w->view, value, std::move(held));
  return TRUE;
}

// A built-in command: the family before the bar, the command after it (main thread).
void run_builtin(const PageCallTargets& to, const std::string& caller, const std::string& key, const core::Json& args,
                 ReplyPtr reply) {
  std::string_view family_cmd = std::string_view(key).substr(std::strlen("plugin:"));
  auto bar = family_cmd.find('|');
  std::string_view family = family_cmd.substr(0, bar);
  std::string_view command = bar == std::string_view::npos ? std::string_view() : family_cmd.substr(bar + 1);
  core::Result<core::Json> out = core::fail(unsupported_command(key));
  if (family == "window") out = window_command(to.windows, caller, command, args);
  else if (family == "event") out = event_command(to.listeners, to.windows, command, args);
  else if (family == "app") out = app_command(to.context, command);
  else if (family == "process") out = process_command(to.life, command, args);
  else if (family == "notification") out = notification_command(command, args);
  else if (family == "dialog" && command == "open") return open_dialog(to.windows, caller, args, std::move(reply));
  else if (family == "updater") return updater_command(&to.context, command, std::move(reply));
  if (out) reply->resolve_json(out->dump());
  else reply->reject(out.error().message);
}

}  // namespace

std::shared_ptr<core::EventSink> make_bridge_sink(WindowSet* windows) { return std::make_shared<BridgeSink>(windows); }

WebKitUserContentManager* make_page_channel(HandlerData* handler) {
  auto* ucm = webkit_user_content_manager_new();
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "zelvik", nullptr)) {
    g_object_unref(ucm);
    return nullptr;
  }
  g_signal_connect_data(ucm, "script-message-with-reply-received::zelvik", G_CALLBACK(on_script_message), handler,
                        nullptr, GConnectFlags(0));
  WebKitUserScript* bridge = webkit_user_script_new(kBridgeScript, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(ucm, bridge);
  webkit_user_script_unref(bridge);
  return ucm;
}

void on_page_message(const PageCallTargets& to, const std::string& label, WebKitWebView* view, JSCValue* value,
                     ReplyPtr reply) {
  const auto arrived = std::chrono::steady_clock::now();
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : jsc_value_to_json(value, 0);
  auto parsed = core::parse_json(raw ? std::string_view(raw) : std::string_view("null"));
  g_free(raw);
  if (!parsed) return reply->reject("请求无效: 需要 {\"cmd\": 命令名, \"args\": {...}}");
  auto message = core::read_invoke_message(std::move(*parsed));
  if (!message) return reply->reject(message.error().message);
  std::string name = std::move(message->cmd);
  if (to.test.run) to.test.run->page_call_arrived(name, arrived);
  // Arguments go on to the dispatcher as sent: it refuses a value that is not an object by name.
  core::Json args = core::Json::object();
  if (!message->args.is_null()) args = std::move(message->args);

  if (is_builtin_key(name)) {
    const char* uri = webkit_web_view_get_uri(view);
    bool local = uri && std::string_view(uri).starts_with(kPageOrigin);
    if (!builtin_allowed(name, label, local)) return reply->reject(acl_refusal_text(name));
    if (!args.is_object()) args = core::Json::object();
    return run_builtin(to, label, name, args, std::move(reply));
  }

  if (!command_allowed(name, label)) return reply->reject(acl_refusal_text(name));
  core::Call call;
  call.name = name;
  call.args = std::move(args);
  call.app = to.life.app;
  call.channels = std::make_shared<WindowChannels>(&to.windows, label);
  bool known = core::handle_invoke(to.commands, std::move(call), [reply](core::Outcome o) {
    post_main([reply, o = std::move(o)] {
      if (o.resolved) reply->resolve_json(o.body);
      else reply->reject(o.body);
    });
  });
  if (!known) reply->reject(core::unknown_command_text(name));
}

// ---- built-in commands (main thread) ----

std::string unsupported_command(std::string_view key) {
  return std::string(key) + " is not available in this desktop shell";
}

core::Result<core::Json> event_command(EventListeners& listeners, WindowSet& windows, std::string_view command,
                                       const core::Json& args) {
  std::string event = string_member(args, "event");
  if (command == "unlisten") return core::Json(nullptr);
  if (!valid_event_name(event))
    return core::fail("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
  if (command == "listen") {
    // The page keeps its own handler table; the id lets it pair listen and unlisten.
    return core::Json(static_cast<std::uint64_t>(listeners.next_id++));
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
    if (WindowSet::Window* w = windows.find(label)) WindowSet::dispatch_to(*w, dispatch_script(event, payload));
    return core::Json(nullptr);
  }
  return core::fail(unsupported_command("plugin:event|" + std::string(command)));
}

core::Result<core::Json> app_command(const app::AppContext& context, std::string_view command) {
  if (command == "version") return core::Json(context.version);
  if (command == "name") return core::Json(context.package.name);
  if (command == "identifier") return core::Json(context.identifier);
  if (command == "shell_version")
    return core::Json(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(), webkit_get_micro_version()));
  if (command == "bundle_type") return core::Json(nullptr);
  return core::fail(unsupported_command("plugin:app|" + std::string(command)));
}

core::Result<core::Json> process_command(AppLife& life, std::string_view command, const core::Json& args) {
  if (command == "exit") {
    const core::Json* code = member(args, "code");
    int c = code && code->is_integer() ? static_cast<int>(code->as_int()) : 0;
    life.request_exit(c);
    return core::Json(nullptr);
  }
  if (command == "restart") {
    ZV_CHECK(core::exec_self(life.argv));
    return core::Json(nullptr);
  }
  return core::fail(unsupported_command("plugin:process|" + std::string(command)));
}

// The network work runs on the process's task pool (as the loopback shell's async commands do);
// the answer comes back on the main thread.
void updater_command(const app::AppContext* context, std::string_view command, ReplyPtr reply) {
  auto answer = [reply](core::Result<core::Json> r) {
    post_main([reply, r = std::move(r)] {
      if (r) reply->resolve_json(r->dump());
      else reply->reject(r.error().message);
    });
  };
  std::string cmd(command);
  core::task_pool().post([ctx = context, cmd, answer] { answer(app::run_update_command(cmd, *ctx)); });
}

void open_dialog(WindowSet& windows, const std::string& caller, const core::Json& args, ReplyPtr reply) {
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
  WindowSet::Window* w = windows.find(caller);
  bool multiple = opts.multiple;
  // Only files (not folders) picked in the main window become attachment grants, for the session
  // the page picks them for.
  const bool grants = caller == "main" && !opts.directory;
  std::string session = string_member(o, "sessionId");
  native::open_file_dialog(w ? w->gtk : nullptr, opts,
                           [reply, multiple, grants, session](std::optional<std::vector<std::string>> picked) {
    if (!picked || picked->empty()) return reply->resolve_json("null");
    if (grants) file_manager::grant_picked_files(*picked, session);
    if (!multiple) return reply->resolve_json(core::json_quote(picked->front()));
    core::Json list = core::Json::array();
    for (auto& p : *picked) list.push(p);
    reply->resolve_json(list.dump());
  });
}

}  // namespace shell::desktop
