// The desktop benchmark's hooks (runs.hpp). The report gets a line as the main window is shown,
// as its page commits and loads, and once the page has its first answer; with
// ZELVIK_DESKTOP_BENCH_ROUNDS=N the timed round trips follow and the program ends.

#include <fmt/format.h>

#include <fstream>

#include "shell/desktop_test_run/runs.hpp"

namespace shell::desktop_test_run {

namespace {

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

}  // namespace

void BenchRun::watch(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                     auto* run = static_cast<BenchRun*>(data);
                     if (e == WEBKIT_LOAD_COMMITTED) {
                       run->line("committed");
                       // The first call: as soon as the page's command client is up.
                       webkit_web_view_call_async_javascript_function(v, kBenchFirstScript, -1, nullptr, nullptr,
                                                                      nullptr, nullptr, nullptr, nullptr);
                     }
                     if (e == WEBKIT_LOAD_FINISHED) {
                       run->line("loaded");
                       run->on_loaded();
                     }
                   }),
                   this);
}

void BenchRun::line(const std::string& text) { std::ofstream(report_, std::ios::app) << text << '\n' << std::flush; }

void BenchRun::note_arrival(std::string_view command, std::chrono::steady_clock::time_point at) {
  if (started_ && command == "zelvik_test_echo") arrivals_.push_back(at);
}

void BenchRun::on_answer() {
  if (answered_) return;
  answered_ = true;
  line("answered");
  maybe_start_rounds();
}

void BenchRun::on_loaded() {
  loaded_ = true;
  maybe_start_rounds();
}

void BenchRun::maybe_start_rounds() {
  if (rounds_ <= 0 || !answered_ || !loaded_ || started_) return;
  started_ = true;
  // A moment for the page's own start-up calls to finish first.
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* run = static_cast<BenchRun*>(data);
        WebKitWebView* view = run->host_.view_of("main");
        if (!view) {
          run->host_.request_exit(1);
          return G_SOURCE_REMOVE;
        }
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "calls", "i", run->rounds_ + kWarmup + 1);
        webkit_web_view_call_async_javascript_function(
            view, kBenchRoundsScript, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer d) {
              GError* err = nullptr;
              JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
              auto* run = static_cast<BenchRun*>(d);
              if (!v) {
                run->line(std::string("error ") + (err ? err->message : "?"));
                if (err) g_error_free(err);
                return run->host_.request_exit(1);
              }
              const double page_ms = jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
              g_object_unref(v);
              run->finish_rounds(page_ms);
            },
            run);
        return G_SOURCE_REMOVE;
      },
      this);
}

void BenchRun::finish_rounds(double page_ms) {
  const auto& t = arrivals_;
  const std::size_t want = static_cast<std::size_t>(rounds_);
  if (t.size() < want + 1) {
    line(fmt::format("error {} calls arrived of {}", t.size(), want + kWarmup + 1));
    return host_.request_exit(1);
  }
  // From one call's arrival to the next: the answer's way back into the page, the page's
  // promise, and the next call's way here.
  std::string text = fmt::format("rounds {}", want);
  for (std::size_t i = t.size() - want; i < t.size(); ++i)
    text += fmt::format(" {:.1f}", std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count());
  line(text);
  line(fmt::format("page_ms {:.1f} for {} calls", page_ms, t.size()));
  host_.request_exit(0);
}

}  // namespace shell::desktop_test_run
