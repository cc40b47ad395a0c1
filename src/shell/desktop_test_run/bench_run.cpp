// Test runs only (test commands on and ZELVIK_DESKTOP_BENCH naming a file or pipe): the desktop
// benchmark's hooks. The report gets a line as the main window is made, as its page commits and
// loads, and once the page has its first answer; with ZELVIK_DESKTOP_BENCH_ROUNDS=N the timed
// round trips follow and the program ends.

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "shell/desktop/state.hpp"

namespace shell::desktop {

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

void State::read_bench_settings() {
  if (const char* report = std::getenv("ZELVIK_DESKTOP_BENCH"); report && *report) {
    bench.report = report;
    if (const char* n = std::getenv("ZELVIK_DESKTOP_BENCH_ROUNDS")) bench.rounds = std::clamp(std::atoi(n), 0, 1000000);
  }
}

void State::watch_bench(WebKitWebView* view, HandlerData* handler) {
  if (bench.report.empty()) return;
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent e, gpointer data) {
                     State* st = static_cast<HandlerData*>(data)->state;
                     if (e == WEBKIT_LOAD_COMMITTED) {
                       st->bench_line("committed");
                       st->send_bench_first_call(view);
                     }
                     if (e == WEBKIT_LOAD_FINISHED) {
                       st->bench_line("loaded");
                       st->on_bench_loaded();
                     }
                   }),
                   handler);
}

void State::bench_note(const std::string& line) {
  if (!bench.report.empty()) bench_line(line);
}

std::function<void()> State::bench_answer_hook() {
  if (bench.report.empty()) return {};
  return [s = this] { s->on_bench_answer(); };
}

void State::bench_note_arrival(std::string_view command, std::chrono::steady_clock::time_point at) {
  if (bench.started && command == "zelvik_test_echo") bench.arrivals.push_back(at);
}

void State::bench_line(const std::string& line) {
  std::ofstream(bench.report, std::ios::app) << line << '\n' << std::flush;
}

void State::on_bench_answer() {
  if (bench.answered) return;
  bench.answered = true;
  bench_line("answered");
  maybe_start_bench_rounds();
}

void State::on_bench_loaded() {
  bench.loaded = true;
  maybe_start_bench_rounds();
}

void State::send_bench_first_call(WebKitWebView* view) {
  webkit_web_view_call_async_javascript_function(view, kBenchFirstScript, -1, nullptr, nullptr, nullptr, nullptr,
                                                 nullptr, nullptr);
}

void State::maybe_start_bench_rounds() {
  if (bench.rounds <= 0 || !bench.answered || !bench.loaded || bench.started) return;
  bench.started = true;
  // A moment for the page's own start-up calls to finish first.
  g_timeout_add(
      500,
      [](gpointer data) -> gboolean {
        auto* s = static_cast<State*>(data);
        Window* w = s->find_window("main");
        if (!w) {
          s->request_exit(1);
          return G_SOURCE_REMOVE;
        }
        GVariantDict args;
        g_variant_dict_init(&args, nullptr);
        g_variant_dict_insert(&args, "calls", "i", s->bench.rounds + kBenchWarmup + 1);
        webkit_web_view_call_async_javascript_function(
            w->view, kBenchRoundsScript, -1, g_variant_dict_end(&args), nullptr, nullptr, nullptr,
            [](GObject* obj, GAsyncResult* res, gpointer d) {
              GError* err = nullptr;
              JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
              auto* st = static_cast<State*>(d);
              if (!v) {
                st->bench_line(std::string("error ") + (err ? err->message : "?"));
                if (err) g_error_free(err);
                return st->request_exit(1);
              }
              const double page_ms = jsc_value_is_number(v) ? jsc_value_to_double(v) : -1;
              g_object_unref(v);
              st->finish_bench_rounds(page_ms);
            },
            s);
        return G_SOURCE_REMOVE;
      },
      this);
}

void State::finish_bench_rounds(double page_ms) {
  const auto& t = bench.arrivals;
  const std::size_t want = static_cast<std::size_t>(bench.rounds);
  if (t.size() < want + 1) {
    bench_line(fmt::format("error {} calls arrived of {}", t.size(), want + kBenchWarmup + 1));
    return request_exit(1);
  }
  // From one call's arrival to the next: the answer's way back into the page, the page's
  // promise, and the next call's way here.
  std::string line = fmt::format("rounds {}", want);
  for (std::size_t i = t.size() - want; i < t.size(); ++i)
    line += fmt::format(" {:.1f}", std::chrono::duration<double, std::micro>(t[i] - t[i - 1]).count());
  bench_line(line);
  bench_line(fmt::format("page_ms {:.1f} for {} calls", page_ms, t.size()));
  request_exit(0);
}

}  // namespace shell::desktop
