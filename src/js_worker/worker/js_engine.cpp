// The engine side of a run: a fresh global with `console` only, the script evaluated in strict
// mode, promise jobs drained, and a watchdog that interrupts the script at its deadline.

#include "js_worker/worker/js_engine.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include <js/CallAndConstruct.h>
#include <js/CharacterEncoding.h>
#include <js/CompilationAndEvaluation.h>
#include <js/Context.h>
#include <js/ContextOptions.h>
#include <js/Conversions.h>
#include <js/Exception.h>
#include <js/GCAPI.h>
#include <js/GlobalObject.h>
#include <js/Initialization.h>
#include <js/Interrupt.h>
#include <js/JSON.h>
#include <js/PropertyAndElement.h>
#include <js/SourceText.h>
#include <js/Stack.h>
#include <jsapi.h>
#include <jsfriendapi.h>

#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "js_worker/js_limits.hpp"
#include "js_worker/worker/syscall_filter.hpp"

namespace js_worker::worker {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kStackQuota = 512 * 1024;
constexpr std::uint32_t kGcMaxBytes = 64u << 20;
// Room above what the engine holds after its first run: the GC heap, strings and array storage
// a script may build before it is refused.
constexpr rlim_t kAddressHeadroom = 512ull << 20;
// A worker holding more than this after a run (a script that caught its out-of-memory error and
// left garbage behind) is replaced rather than kept.
constexpr long kRetireResidentBytes = 192l << 20;
// A buffer keeps at most this much; a run that prints more still has its full length counted.
constexpr std::size_t kBufferKeep = 1u << 20;
constexpr int kFullGcEvery = 64;
// A run that left more than this in the heap is followed by a full collection, so every run
// starts with the whole cap (a fresh engine holds some 0.3 MiB).
constexpr std::uint32_t kSettledHeapBytes = 4u << 20;
// A heap that stays this full after this many major collections in a row is exhausted: near the
// cap the engine collects on almost every allocation and a filling script crawls for minutes
// instead of failing, so the run ends as out of memory.
constexpr std::uint32_t kNearFullBytes = kGcMaxBytes / 10 * 9;
constexpr int kNearFullCollections = 16;

const JSClass kGlobalClass = {"global", JSCLASS_GLOBAL_FLAGS, &JS::DefaultGlobalClassOps, nullptr, nullptr, nullptr};

struct Capture {
  std::string text;        // what is kept: at most kBufferKeep bytes, cut on a character boundary
  std::size_t chars = 0;   // characters of the whole output, kept or not
  std::size_t bytes = 0;

  bool empty() const { return bytes == 0; }
  // Lines are separated by one line feed; an empty line into an empty buffer leaves it empty.
  void append_line(std::string_view line) {
    if (!empty()) append("\n");
    append(line);
  }
  void append(std::string_view s) {
    bytes += s.size();
    chars += core::char_count(s);
    if (text.size() >= kBufferKeep) return;
    text.append(core::utf8_cut(s, kBufferKeep - text.size()));
  }
};

// What the console functions write into during a run.
struct RunState {
  explicit RunState(JSContext* cx) : stringify(cx) {}
  Capture out;
  Capture err;
  JS::PersistentRootedObject stringify;
  int near_full_collections = 0;
  bool heap_exhausted = false;
};
RunState* g_run = nullptr;

void on_gc(JSContext* cx, JSGCStatus status, JS::GCReason, void*) {
  if (status != JSGC_END || !g_run || g_run->heap_exhausted) return;
  if (JS_GetGCParameter(cx, JSGC_BYTES) < kNearFullBytes) {
    g_run->near_full_collections = 0;
    return;
  }
  if (++g_run->near_full_collections >= kNearFullCollections) {
    g_run->heap_exhausted = true;
    JS_RequestInterruptCallback(cx);
  }
}

// The deadline watchdog: once the deadline is reached it keeps asking for the interrupt until the
// run is disarmed, so promise jobs queued behind an interrupted one cannot run on.
class Watchdog {
 public:
  explicit Watchdog(JSContext* cx) : cx_(cx), thread_([this] { loop(); }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void arm(std::optional<Clock::time_point> deadline) {
    fired_.store(false);
    {
      std::lock_guard lock(mu_);
      armed_ = true;
      deadline_ = deadline;
    }
    cv_.notify_all();
  }
  void disarm() {
    std::lock_guard lock(mu_);
    armed_ = false;
  }
  bool fired() const { return fired_.load(); }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (!armed_ || !deadline_) {
        cv_.wait(lock);
        continue;
      }
      if (fired_.load()) {
        JS_RequestInterruptCallback(cx_);
        cv_.wait_for(lock, std::chrono::milliseconds(5));
        continue;
      }
      if (Clock::now() >= *deadline_) {
        fired_.store(true);
        JS_RequestInterruptCallback(cx_);
        continue;
      }
      cv_.wait_until(lock, *deadline_);
    }
  }

  JSContext* cx_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool armed_ = false;
  bool stop_ = false;
  std::optional<Clock::time_point> deadline_;
  std::atomic<bool> fired_{false};
  std::thread thread_;
};

Watchdog* g_watchdog = nullptr;

bool on_interrupt(JSContext*) {
  if (g_run && g_run->heap_exhausted) return false;
  return !(g_watchdog && g_watchdog->fired());
}

std::string number_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[512];
  const auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Text of one value, as console lines and the completion value show it. None when the run was
// stopped by the watchdog in the middle (a toJSON that never returns).
std::optional<std::string> value_text(JSContext* cx, JS::HandleValue v) {
  if (v.isString()) {
    JS::RootedString s(cx, v.toString());
    JS::UniqueChars utf8 = JS_EncodeStringToUTF8(cx, s);
    if (!utf8) {
      if (!JS_IsExceptionPending(cx)) return std::nullopt;
      JS_ClearPendingException(cx);
      return std::string();
    }
    return std::string(utf8.get());
  }
  if (v.isInt32()) return std::to_string(v.toInt32());
  if (v.isBoolean()) return std::string(v.toBoolean() ? "true" : "false");
  if (v.isNull()) return std::string("null");
  if (v.isUndefined()) return std::string("undefined");
  if (v.isDouble()) return number_text(v.toDouble());
  // JSON.stringify as the run's global had it before the script ran; undefined (a function, a
  // symbol) and a throw (a cycle, a big integer) both read as "[object]".
  JS::RootedValue text(cx);
  JS::RootedValue fn(cx, g_run ? JS::ObjectOrNullValue(g_run->stringify) : JS::UndefinedValue());
  if (!fn.isObject() || !JS::Call(cx, JS::UndefinedHandleValue, fn, JS::HandleValueArray(v), &text)) {
    if (!JS_IsExceptionPending(cx)) return std::nullopt;
    JS_ClearPendingException(cx);
    return std::string("[object]");
  }
  if (!text.isString()) return std::string("[object]");
  return value_text(cx, text);
}

bool console_line(JSContext* cx, unsigned argc, JS::Value* vp, bool to_err, bool warn) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  std::string line = warn ? "[warn] " : "";
  for (unsigned i = 0; i < args.length(); ++i) {
    auto t = value_text(cx, args[i]);
    if (!t) return false;
    if (i > 0) line.push_back(' ');
    line += *t;
  }
  if (g_run) (to_err ? g_run->err : g_run->out).append_line(line);
  args.rval().setUndefined();
  return true;
}

bool console_log(JSContext* cx, unsigned argc, JS::Value* vp) { return console_line(cx, argc, vp, false, false); }
bool console_error(JSContext* cx, unsigned argc, JS::Value* vp) { return console_line(cx, argc, vp, true, false); }
bool console_warn(JSContext* cx, unsigned argc, JS::Value* vp) { return console_line(cx, argc, vp, false, true); }

bool install_console(JSContext* cx, JS::HandleObject global) {
  JS::RootedObject console(cx, JS_NewPlainObject(cx));
  if (!console) return false;
  if (!JS_DefineFunction(cx, console, "log", console_log, 0, JSPROP_ENUMERATE)) return false;
  if (!JS_DefineFunction(cx, console, "error", console_error, 0, JSPROP_ENUMERATE)) return false;
  if (!JS_DefineFunction(cx, console, "warn", console_warn, 0, JSPROP_ENUMERATE)) return false;
  JS::RootedValue log(cx);
  if (JS_GetProperty(cx, console, "log", &log)) JS_DefineProperty(cx, console, "info", log, JSPROP_ENUMERATE);
  JS::RootedValue value(cx, JS::ObjectValue(*console));
  return JS_DefineProperty(cx, global, "console", value, 0);
}

bool keep_stringify(JSContext* cx, JS::HandleObject global, RunState& state) {
  JS::RootedValue json(cx);
  JS::RootedValue fn(cx);
  if (!JS_GetProperty(cx, global, "JSON", &json) || !json.isObject()) return false;
  JS::RootedObject json_obj(cx, &json.toObject());
  if (!JS_GetProperty(cx, json_obj, "stringify", &fn) || !fn.isObject()) return false;
  state.stringify = &fn.toObject();
  return true;
}

std::optional<Clock::time_point> deadline_after(std::uint64_t secs) {
  const auto now = Clock::now();
  const auto room = std::chrono::duration_cast<std::chrono::seconds>(Clock::time_point::max() - now).count();
  if (secs >= static_cast<std::uint64_t>(room)) return std::nullopt;  // past the end of time
  return now + std::chrono::seconds(secs);
}

// The process's size and resident size in bytes, from /proc/self/statm, opened once before the
// system-call filter (which opens nothing) and read again at its start each time.
struct MemoryStat {
  long size = 0;
  long resident = 0;
};
MemoryStat read_memory_stat(int fd) {
  char buf[256];
  const ssize_t n = fd >= 0 ? ::pread(fd, buf, sizeof buf - 1, 0) : -1;
  if (n <= 0) return {};
  buf[n] = 0;
  long size = 0, resident = 0;
  if (std::sscanf(buf, "%ld %ld", &size, &resident) != 2) return {};
  const long page = ::sysconf(_SC_PAGESIZE);
  return {size * page, resident * page};
}

}  // namespace

struct JsEngine::Impl {
  JSContext* cx = nullptr;
  std::unique_ptr<Watchdog> watchdog;
  core::UniqueFd statm{::open("/proc/self/statm", O_RDONLY | O_CLOEXEC)};
  int runs = 0;

  ~Impl() {
    watchdog.reset();
    g_watchdog = nullptr;
    if (cx) JS_DestroyContext(cx);
    JS_ShutDown();
  }
};

JsEngine::JsEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
JsEngine::~JsEngine() = default;

std::unique_ptr<JsEngine> JsEngine::create(std::string& error) {
  if (!JS_Init()) {
    error = "JS_Init failed";
    return nullptr;
  }
  auto impl = std::make_unique<Impl>();
  impl->cx = JS_NewContext(JS::DefaultHeapMaxBytes);
  if (!impl->cx) {
    error = "Allocation failed while creating object";
    return nullptr;
  }
  JSContext* cx = impl->cx;
  js::UseInternalJobQueues(cx);
  JS::ContextOptionsRef(cx).setWasm(false).setAsmJS(false);
  // Code the optimising compiler made on a guess that failed (a sum that outgrew 32-bit integers)
  // is compiled again at its first bailout. The engine's default waits for ten, and meanwhile a
  // loop stays in code several times slower (a sum of 1e8 numbers: 330 ms against 85 ms).
  JS_SetGlobalJitCompilerOption(cx, JSJITCOMPILER_ION_FREQUENT_BAILOUT_THRESHOLD, 1);
  JS_SetNativeStackQuota(cx, kStackQuota);
  JS_SetGCParameter(cx, JSGC_MAX_BYTES, kGcMaxBytes);
  if (!JS::InitSelfHostedCode(cx)) {
    error = "Allocation failed while creating object";
    return nullptr;
  }
  JS_AddInterruptCallback(cx, on_interrupt);
  JS_SetGCCallback(cx, on_gc, nullptr);
  impl->watchdog = std::make_unique<Watchdog>(cx);
  g_watchdog = impl->watchdog.get();
  return std::unique_ptr<JsEngine>(new JsEngine(std::move(impl)));
}

void JsEngine::limit_address_space() {
  const long now = read_memory_stat(impl_->statm.get()).size;
  if (now <= 0) return;
  rlimit lim{};
  lim.rlim_cur = lim.rlim_max = static_cast<rlim_t>(now) + kAddressHeadroom;
  setrlimit(RLIMIT_AS, &lim);
}

bool JsEngine::contain() {
  if (install_syscall_filter()) return true;
  // Without the filter a fault of a compiler would reach the whole system: scripts are
  // interpreted only (several times slower on hot loops).
  JS_SetGlobalJitCompilerOption(impl_->cx, JSJITCOMPILER_ION_ENABLE, 0);
  JS_SetGlobalJitCompilerOption(impl_->cx, JSJITCOMPILER_BASELINE_ENABLE, 0);
  return false;
}

std::string JsEngine::compiler_report() const {
  auto option = [cx = impl_->cx](JSJitCompilerOption key) {
    std::uint32_t value = 0;
    return JS_GetGlobalJitCompilerOption(cx, key, &value) ? static_cast<long long>(value) : -1ll;
  };
  return fmt::format(R"({{"ion":{},"baseline":{},"bailouts_before_recompile":{}}})", option(JSJITCOMPILER_ION_ENABLE),
                     option(JSJITCOMPILER_BASELINE_ENABLE), option(JSJITCOMPILER_ION_FREQUENT_BAILOUT_THRESHOLD));
}

protocol::RunReply JsEngine::run(const protocol::RunRequest& request) {
  JSContext* cx = impl_->cx;
  protocol::RunReply reply;
  reply.exit_code = 1;

  RunState state(cx);
  g_run = &state;
  struct Reset {
    ~Reset() {
      g_run = nullptr;
      g_watchdog->disarm();
    }
  } reset;
  impl_->watchdog->arm(deadline_after(request.timeout_secs));

  JS::RealmOptions options;
  JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
  if (!global) {
    JS_ClearPendingException(cx);
    reply.stderr_text = std::string(kContextFailedPrefix) + "Allocation failed while creating object";
    reply.retire = true;
    return reply;
  }
  bool ok = false;
  bool out_of_memory = false;
  JS::RootedValue result(cx);
  {
    JSAutoRealm realm(cx, global);
    if (!JS::InitRealmStandardClasses(cx) || !install_console(cx, global) || !keep_stringify(cx, global, state)) {
      JS_ClearPendingException(cx);
      reply.stderr_text = kFaultText;
      reply.retire = true;
      return reply;
    }
    if (const auto nul = request.code.find('\0'); nul != std::string::npos) {
      reply.stderr_text = fmt::format("String contained internal null bytes: nul byte found in provided data at position: {}", nul);
      return reply;
    }
    JS::CompileOptions compile(cx);
    compile.setFileAndLine("eval_script", 1).setForceStrictMode();
    JS::SourceText<mozilla::Utf8Unit> source;
    ok = source.init(cx, request.code.data(), request.code.size(), JS::SourceOwnership::Borrowed) &&
         JS::Evaluate(cx, compile, source, &result);
    std::optional<std::string> value;
    if (ok) {
      js::RunJobs(cx);
      if (JS_IsExceptionPending(cx)) JS_ClearPendingException(cx);
      value = value_text(cx, result);
    } else if (JS_IsExceptionPending(cx)) {
      JS::RootedValue ex(cx);
      if (JS_GetPendingException(cx, &ex) && ex.isString()) {
        JS::RootedString s(cx, ex.toString());
        bool same = false;
        out_of_memory = JS_StringEqualsLiteral(cx, s, "out of memory", &same) && same;
      }
      JS_ClearPendingException(cx);
    }
    if (state.heap_exhausted) {
      ok = false;
      out_of_memory = true;
    }
    if (impl_->watchdog->fired()) {
      reply.stdout_text = std::move(state.out.text);
      reply.stderr_text = fmt::format("执行超时（{}秒限制）", request.timeout_secs);
      reply.exit_code = 124;
      reply.retire = false;
    } else if (ok) {
      std::string out = std::move(state.out.text);
      std::size_t chars = state.out.chars;
      if (value && !value->empty() && *value != "undefined") {
        if (!state.out.empty()) {
          out.push_back('\n');
          ++chars;
        }
        out += *value;
        chars += core::char_count(*value);
      }
      if (chars > kStdoutKeepChars) {
        out.resize(core::utf8_prefix(out, kStdoutKeepChars).size());
        out += fmt::format("\n\n[输出已截断，原始长度 {} 字符]", chars);
      }
      reply.stdout_text = std::move(out);
      reply.exit_code = 0;
    } else {
      reply.stdout_text = std::move(state.out.text);
      reply.stderr_text = !state.err.empty() ? std::move(state.err.text) : std::string(kEngineErrorText);
    }
  }
  result.setUndefined();
  global = nullptr;
  reply.retire = out_of_memory || read_memory_stat(impl_->statm.get()).resident > kRetireResidentBytes;
  return reply;
}

void JsEngine::collect_between_runs() {
  JSContext* cx = impl_->cx;
  // Here, once the run has let go of its global: a collection at the end of run() found that
  // global still held (its state keeps JSON.stringify of it), so what the script built was kept
  // into the next run, which had the cap less that and failed out of memory.
  if (++impl_->runs % kFullGcEvery == 0 || JS_GetGCParameter(cx, JSGC_BYTES) > kSettledHeapBytes) JS_GC(cx);
  else JS_MaybeGC(cx);
}

}  // namespace js_worker::worker
