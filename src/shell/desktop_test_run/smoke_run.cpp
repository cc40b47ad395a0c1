// The smoke run of the real window (runs.hpp).

#include <filesystem>
#include <fstream>

#include "core/json.hpp"
#include "shell/desktop_test_run/runs.hpp"

namespace shell::desktop_test_run {

namespace {

// The smoke run's script: a few round trips through the real bridge, with their outcomes.
constexpr const char* kSmokeScript = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
for (let i = 0; i < 600 && !window.__zelvik; ++i) await frame();
const z = window.__zelvik;
const out = { transport: !!z };
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e && e.message ? e.message : e) }));
out.echo = await settle(z.invoke('zelvik_test_echo', { value: '泽维克 "</script>" \u2028' }));
// The page's Python runner listens from the render that mounts the chat on; its view shows in a
// later one. A run asked for before that would go to no one and wait out its whole limit.
for (const end = Date.now() + 60000; !document.querySelector('[data-view="chat"]') && Date.now() < end;) await frame();
out.python = await settle(z.invoke('zelvik_test_execute_code', { arguments: JSON.stringify({ language: 'python', code: 'print(6*7)' }), timeoutSecs: 150 }));
// The Python frame, under this window's own policy: no network, no bridge, nothing of the page.
const probe = [
  'import js',
  'seen = []',
  'try:',
  '    await js.fetch("http://127.0.0.1:9/")',
  '    seen.append("fetch reached")',
  'except Exception:',
  '    seen.append("fetch refused")',
  'try:',
  '    x = js.XMLHttpRequest.new()',
  '    x.open("GET", "http://127.0.0.1:9/", False)',
  '    x.send()',
  '    seen.append("xhr " + str(x.status))',
  'except Exception:',
  '    seen.append("xhr refused")',
  'seen.append("bridge" if hasattr(js, "webkit") or hasattr(js, "__zelvik") else "no bridge")',
  'try:',
  '    seen.append("parent " + str(js.parent.location.href))',
  'except Exception:',
  '    seen.append("no parent")',
  'print(" ".join(seen))',
].join('\n');
out.pythonProbe = await settle(z.invoke('zelvik_test_execute_code', { arguments: JSON.stringify({ language: 'python', code: probe }), timeoutSecs: 150 }));
out.unknown = await settle(z.invoke('no_such_command', {}));
out.refused = await settle(z.invoke('plugin:window|hide', {}));
out.size = await settle(z.invoke('plugin:window|inner_size', {}));
out.title = await settle(z.invoke('plugin:window|title', {}));
const got = new Promise((resolve) => { z.listen('smoke-event', (p) => resolve(p)); });
await settle(z.invoke('zelvik_test_emit', { name: 'smoke-event', payload: { text: '</script>\'"', n: 7 } }));
out.event = await got;
const bus = new Promise((resolve) => { z.listen('smoke-bus', (p) => resolve(p)); });
out.emit = await settle(z.invoke('plugin:event|emit', { event: 'smoke-bus', payload: [1, 'two'] }));
out.bus = await bus;
out.badEvent = await settle(z.invoke('plugin:event|emit', { event: 'a b', payload: null }));
out.monitors = await settle(z.invoke('plugin:window|available_monitors', {}));
out.notify = await settle(z.invoke('plugin:notification|notify', { options: { title: 't', body: 'b' } }));
out.version = await settle(z.invoke('plugin:app|version', {}));
out.clipboard = await settle(z.invoke('write_clipboard_text_cmd', { text: ' 泽 ' }));
out.evalBlocked = (() => { try { eval('1'); return false; } catch (e) { return true; } })();
for (let i = 0; i < 600 && !document.querySelector('#root > *'); ++i) await frame();
await frame();
await frame();
return JSON.stringify(out);
)JS";

// The speech preview as a user runs it: a provider on the stand-in vendor made active, the
// settings' speech tab opened in the page's own router, the preview button clicked, and the
// bytes the page hands to its audio element read back. __TTS_URL__ is the vendor's address.
constexpr const char* kSmokeTtsScript = R"JS(
const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
const until = async (test, frames) => { for (let i = 0; i < frames && !test(); ++i) await frame(); return test(); };
await until(() => window.__zelvik, 600);
const z = window.__zelvik;
const out = {};
const settle = (p) => p.then((v) => ({ ok: v }), (e) => ({ err: String(e && e.message ? e.message : e) }));
let blob = null;
const make = URL.createObjectURL.bind(URL);
URL.createObjectURL = (obj) => { if (obj instanceof Blob) blob = obj; return make(obj); };
// A fresh home opens on the chat's welcome dialog; it is left open, as a user who goes to the
// settings from elsewhere leaves it, and must not hold the clicks of the settings shown then.
out.welcome = await until(() => document.querySelector('[role="dialog"][aria-labelledby="welcome-title"]'), 1200) ? true : false;
// The active provider is down; the preview falls back to the configured Alibaba one.
const ttsUrl = __TTS_URL__;
out.down = await settle(z.invoke('update_tts_provider_cmd', { req: { provider_id: 'volcengine',
  endpoint: ttsUrl.replace('/stream/v1/tts', '/volc/api/v1/tts'), credentials: { app_id: 'desk-volc', access_token: 'desk-volc-token' } } }));
out.update = await settle(z.invoke('update_tts_provider_cmd', { req: { provider_id: 'aliyun', endpoint: ttsUrl,
  credentials: { access_key_id: 'desk-id', access_key_secret: 'desk-secret', app_key: 'desk-app', token: 'desk-token' } } }));
out.active = await settle(z.invoke('set_active_tts_provider_cmd', { req: { provider_id: 'volcengine' } }));
history.pushState(null, '', '/settings?tab=tts');
dispatchEvent(new Event('zelvik:navigate'));
const button = () => document.querySelector('[data-action="preview"]');
// The tab shows both providers configured, the one that is down active, once it has read the
// store written above.
const ready = () => document.querySelector('[data-tts-provider="volcengine"][data-active="true"][data-configured="true"]') &&
  document.querySelector('[data-tts-provider="aliyun"][data-configured="true"]');
out.button = await until(() => button() && !button().disabled && ready(), 1200) ? true : false;
if (out.button) {
  button().click();
  // The preview ends in a result either way; on success the audio element follows it.
  const result = () => document.querySelector('[data-tts-preview-result]');
  await until(() => result(), 3600);
  if (result() && result().dataset.success === 'true') await until(() => document.querySelector('[data-tts-audio]'), 600);
  out.result = result() ? result().textContent : null;
  const audio = document.querySelector('[data-tts-audio]');
  out.audioSrc = audio ? audio.getAttribute('src') : null;
  out.audioState = audio ? { paused: audio.paused, ready: audio.readyState, error: audio.error ? audio.error.code : null } : null;
  const waiting = document.querySelector('[data-tts-preview-waiting]');
  out.waiting = waiting ? waiting.textContent : null;
  if (blob) out.blob = { type: blob.type, bytes: Array.from(new Uint8Array(await blob.arrayBuffer())) };
}
await frame();
await frame();
return JSON.stringify(out);
)JS";

}  // namespace

// Connects to the view's load signal and passes this object as a bare pointer, so the run must
// outlive the view's signals. The plus sign turns the lambda into a plain function pointer, which
// the cast inside G_CALLBACK needs.
void SmokeRun::watch(WebKitWebView* view) {
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent e, gpointer data) {
                     auto* run = static_cast<SmokeRun*>(data);
                     // The signal fires for several stages of one load. Only the last one counts,
                     // since the script works on the page's document and its bridge object.
                     if (e != WEBKIT_LOAD_FINISHED) return;
                     // In the instance mode no script runs: the load only leaves the ready file,
                     // and the run then waits for note_activation. A further finished load simply
                     // writes the same file again.
                     if (run->instance_) return run->signal_ready();
                     run->start(v);
                   }),
                   this);
}

// The window is up; the script that launches the second instance may go on.
void SmokeRun::signal_ready() { std::ofstream(std::filesystem::path(dir_) / "ready") << "ready\n"; }

// Does nothing outside the instance mode, so there an activation neither writes a file nor cuts
// the script run short. In that mode it is the step after signal_ready and ends the run with code
// 0.
void SmokeRun::note_activation() {
  if (!instance_) return;
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before the exit is requested. Visibility is asked at this moment; a window on screen gives
  // {"activated":true,"visible":true}.
  std::ofstream(std::filesystem::path(dir_) / "activated.json")
      << "{\"activated\":true,\"visible\":" << (host_.main_window_visible() ? "true" : "false") << "}";
  host_.request_exit(0);
}

// Takes the window's state in two readings, one as the close left it and one after showing it
// again. Unlike note_activation it does not look at the mode.
void SmokeRun::note_close() {
  // This and the quitting flag must be read before show_main_window, which would otherwise cover
  // up what the close did.
  bool hidden = !host_.main_window_visible();
  bool quit = host_.quitting();
  host_.show_main_window();  // what the tray's show item does
  // Second reading of the same state: it tells whether a window hidden by the close can be brought
  // back.
  bool shown = host_.main_window_visible();
  // With a tray, a close that hid the window and a show that brought it back, the line is
  // {"tray":true,"hidden":true,"quit":false,"shown_again":true}. If the window never hid, hidden
  // is false while shown_again can still be true, so the two have to be read together.
  std::ofstream(std::filesystem::path(dir_) / "close.json")
      << "{\"tray\":" << (host_.tray_present() ? "true" : "false") << ",\"hidden\":" << (hidden ? "true" : "false")
      << ",\"quit\":" << (quit ? "true" : "false") << ",\"shown_again\":" << (shown ? "true" : "false") << "}";
  host_.request_exit(0);  // a smoke run ends here either way
}

// Runs one script in the page, then chains the rest through callbacks: result to bridge.json,
// snapshot to window.png, close of the main window. Each step starts only when the one before has
// finished, and this object must stay alive until the last of them.
void SmokeRun::start(WebKitWebView* view) {
  if (started_) return;
  // Set before the asynchronous call, so a page that finishes loading again, even while the script
  // is still running, does not start a second one.
  started_ = true;
  std::string script = kSmokeScript;
  // A speech address replaces the round trip script altogether; the two are never run together.
  if (!tts_url_.empty()) {
    script = kSmokeTtsScript;
    // The quoting supplies the string marks that the template leaves out, so an address abc turns
    // the line into const ttsUrl = "abc"; and quotes or backslashes in it cannot break the script.
    // 11 is the length of the placeholder, which stands once in the template.
    script.replace(script.find("__TTS_URL__"), 11, core::json_quote(tts_url_));
  }
  // The text runs as the body of an async function, which is why the scripts can use await and
  // return at their top level. The callback comes once that function has settled. The length -1
  // means the text ends at its null character.
  webkit_web_view_call_async_javascript_function(
      view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
      [](GObject* obj, GAsyncResult* res, gpointer data) {
        auto* run = static_cast<SmokeRun*>(data);
        GError* err = nullptr;
        // A script that throws gives no value here but an error, and its message goes into
        // bridge.json under scriptError. The run carries on to the snapshot and the close in that
        // case too.
        JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(obj), res, &err);
        std::string text = v ? std::string(jsc_value_to_string(v)) : "{\"scriptError\":" + core::json_quote(err ? err->message : "?") + "}";
        if (v) g_object_unref(v);
        if (err) g_error_free(err);
        // The scripts return text already made by JSON.stringify, so it is written as it stands;
        // encoding it again would wrap it in quotes. Writing it before the snapshot keeps the
        // outcomes even when no picture can be made.
        std::ofstream(std::filesystem::path(run->dir_) / "bridge.json") << text;
        // Taken after the script has settled, so the picture shows the page as the script left it.
        // Both scripts wait two frames before returning, which gives their last changes time to be
        // drawn.
        webkit_web_view_get_snapshot(
            WEBKIT_WEB_VIEW(obj), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
            [](GObject* view, GAsyncResult* r, gpointer d) {
              auto* run = static_cast<SmokeRun*>(d);
              // A failed snapshot gives null and its error is not asked for. The only trace is
              // that window.png is not written; the close below still follows.
              cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), r, nullptr);
              if (surface) {
                cairo_surface_write_to_png(surface, (std::filesystem::path(run->dir_) / "window.png").c_str());
                cairo_surface_destroy(surface);
              }
              // The page closes its window through the bridge, as the user's close button would:
              // it hides while a tray can bring it back, and otherwise ends the loop.
              if (WebKitWebView* m = run->host_.view_of("main")) {
                static constexpr const char* kClose = "window.__zelvik.invoke('plugin:window|close', {})";
                // Nothing waits for the outcome here, hence the null callback. What the close did
                // is recorded by note_close, which also ends the run with code 0.
                webkit_web_view_evaluate_javascript(m, kClose, -1, nullptr, nullptr, nullptr, nullptr, nullptr);
              } else {
                // Without a main view there is nothing to send the close to, so the run is ended
                // here. Code 1 sets this apart from the 0 of the other endings.
                run->host_.request_exit(1);
              }
            },
            run);
      },
      this);
}

}  // namespace shell::desktop_test_run
