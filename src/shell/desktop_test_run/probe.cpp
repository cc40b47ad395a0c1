/*
 * Answers script requests read line by line from one file by running them in a window's page and
 * appending each result to another. The watch set up at start drains the channel on the main loop
 * and hands each line to a function that starts the script and returns at once. The result comes
 * back later in a callback, so answers may land in a different order from the requests, and the id
 * is what pairs them.
 */
#include "shell/desktop_test_run/probe.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <fstream>

#include "core/json.hpp"
#include "core/log.hpp"

namespace shell::desktop_test_run {

namespace {

struct Probe {
  std::string out;
  std::function<WebKitWebView*(std::string_view)> find;
};

struct Pending {
  Probe* probe;
  std::string id;
};

// The field name is written as it stands and json must already be JSON text; only id is quoted
// here. Id a, field ok and json 42 give {"id":"a","ok":42}.
void answer(const Probe& p, const std::string& id, const std::string& field, const std::string& json) {
  std::ofstream(p.out, std::ios::app) << "{\"id\":" << core::json_quote(id) << ",\"" << field << "\":" << json
                                      << "}\n"
                                      << std::flush;
}

void run_request(Probe* p, std::string_view line) {
  auto req = core::parse_json(line);
  // A line that is not a JSON object gets no answer at all.
  if (!req || !req->is_object()) return;
  auto text = [&](const char* k) {
    const core::Json* v = req->find(k);
    // A missing or non-string member reads as empty, so a request with the number 7 as its id is
    // answered with an empty id.
    return v && v->is_string() ? v->as_string() : std::string();
  };
  std::string id = text("id");
  WebKitWebView* view = p->find(text("label"));
  if (!view) return answer(*p, id, "error", core::json_quote("no such window"));
  std::string body = text("body");
  webkit_web_view_call_async_javascript_function(
      view, body.c_str(), static_cast<gssize>(body.size()), nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        // Owns the request's state from here, so both ways out free it.
        std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
        GError* err = nullptr;
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        if (!v) {
          answer(*pending->probe, pending->id, "error", core::json_quote(err && err->message ? err->message : "?"));
          if (err) g_error_free(err);
          return;
        }
        // A function that returns nothing yields undefined, which has no JSON form; it is answered
        // as null.
        char* json = jsc_value_is_undefined(v) ? nullptr : jsc_value_to_json(v, 0);
        answer(*pending->probe, pending->id, "ok", json ? json : "null");
        g_free(json);
        g_object_unref(v);
      },
      new Pending{p, id});
}

}  // namespace

void start_page_probe(const std::string& dir, std::function<WebKitWebView*(std::string_view)> find) {
  // Read and write, so the pipe never reports an end when a writer closes it.
  int fd = open((dir + "/probe.in").c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    core::log::warn("zelvik_work_lib::desktop", "page probe: cannot open " + dir + "/probe.in");
    return;
  }
  auto* probe = new Probe{dir + "/probe.out", std::move(find)};  // lives as long as the process
  GIOChannel* ch = g_io_channel_unix_new(fd);
  g_io_channel_set_close_on_unref(ch, TRUE);
  g_io_channel_set_encoding(ch, nullptr, nullptr);
  g_io_add_watch(
      ch, G_IO_IN,
      [](GIOChannel* c, GIOCondition, gpointer data) -> gboolean {
        auto* p = static_cast<Probe*>(data);
        for (;;) {
          gchar* line = nullptr;
          gsize len = 0;
          GIOStatus st = g_io_channel_read_line(c, &line, &len, nullptr, nullptr);
          // The descriptor does not block, so an emptied pipe ends the loop here and the main loop
          // goes on.
          if (st != G_IO_STATUS_NORMAL || !line) {
            g_free(line);
            break;
          }
          run_request(p, std::string_view(line, len));
          g_free(line);
        }
        return G_SOURCE_CONTINUE;
      },
      probe);
  // The watch keeps its own reference, so the channel stays open after this one is dropped.
  g_io_channel_unref(ch);
}

}  // namespace shell::desktop_test_run
