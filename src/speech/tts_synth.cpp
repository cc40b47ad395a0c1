/*
 * Turns a synthesis request into audio by trying speech providers one after another until one
 * succeeds. Both public entry points run the same path: the request is checked and turned into a
 * plan, then each candidate is either refused or given its tries, and the outcome becomes one JSON
 * reply. Each refusal and each finished try goes into a list that the reply carries; with a
 * channel, the same steps are also sent as events while they happen. Running syntheses share one
 * cancel source, which a stop replaces and then cancels.
 */
#include "speech/tts_synth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <utility>

#include "core/strings.hpp"
#include "speech/commands.hpp"
#include "speech/tts_settings.hpp"

namespace speech {

// Trims each id and drops blank and repeated ones, keeping the first place of each: " a ", "",
// "b", "a" gives "a", "b".
std::vector<std::string> normalize_fallback_provider_ids(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  for (const auto& id : ids) {
    auto t = trimmed_non_empty(id);
    if (t && std::find(out.begin(), out.end(), *t) == out.end()) out.push_back(*t);
  }
  return out;
}

// The order is the primary, then the named fallbacks, then each enabled provider in stored order,
// without repeats. Primary aliyun, fallback baidu and enabled providers aliyun, tencent, baidu
// give aliyun, baidu, tencent. Named ids are not checked for being known or enabled here;
// usable_credentials refuses those later, so that the user sees why.
std::vector<std::string> build_candidate_provider_ids(const std::vector<TtsProviderConfig>& providers,
                                                      std::string_view primary, const std::vector<std::string>& fallback,
                                                      bool enable_fallback) {
  std::vector<std::string> out;
  auto add = [&](const std::string& id) {
    if (!id.empty() && std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  };
  add(std::string(core::trim(primary)));
  if (!enable_fallback) return out;
  // Fallback ids are compared as given, so they must arrive trimmed; plan_synthesis passes them
  // through normalize_fallback_provider_ids first.
  for (const auto& id : fallback) add(id);
  for (const auto& p : providers)
    if (p.enabled) add(p.id);
  return out;
}

namespace {

// Guards the pointer g_stop, not the syntheses: it is held just long enough to take a token or
// swap the source.
std::mutex g_stop_mu;
// One source for the syntheses started since the last stop, so one stop ends them together.
std::shared_ptr<core::CancelSource> g_stop = std::make_shared<core::CancelSource>();

core::CancelToken synthesis_token() {
  std::lock_guard lock(g_stop_mu);
  return g_stop->token();
}

// The reply shows what went wrong underneath too (a transport error, a time-out), not only the
// step that failed.
std::string error_text(const core::Error& e) {
  // The cause is added unless the message already contains it, so "connect failed" with cause
  // "timeout" gives "connect failed: timeout" and the cause is not told twice.
  if (e.cause.empty() || e.message.find(e.cause) != std::string::npos) return e.message;
  return fmt::format("{}: {}", e.message, e.cause);
}

struct Attempt {
  std::string provider_id;
  std::string provider_name;
  // Counted from 1. With retries capped at 3 it reaches 4 at most, which fits the narrow type.
  std::uint8_t attempt = 1;
  bool success = false;
  // Empty for a success, which becomes null in the reply.
  std::optional<std::string> error_detail;
};

core::Json attempt_json(const Attempt& a) {
  return core::Json::object({{"provider_id", core::Json(a.provider_id)},
                             {"provider_name", core::Json(a.provider_name)},
                             {"attempt", core::Json(static_cast<unsigned>(a.attempt))},
                             {"success", core::Json(a.success)},
                             {"error_detail", a.error_detail ? core::Json(*a.error_detail) : core::Json(nullptr)}});
}

// One shape for the events "attempt_started", "audio_chunk", "attempt_failed" and "done". Each
// sender fills just the fields that apply to it.
struct StreamEvent {
  explicit StreamEvent(const char* name) : event(name) {}
  // Not owned, so it must outlive the event; the senders here pass string literals.
  const char* event;
  std::optional<std::string> provider_id, provider_name;
  std::optional<unsigned> attempt;
  std::optional<std::uint64_t> chunk_index;
  std::optional<std::string> chunk_base64, audio_mime, audio_format;
  std::optional<bool> success;
  std::optional<std::string> message, error_detail;
};

// Each key is written in each event, null where the field is unset, so the page can read the same
// keys whatever the event is.
core::Json event_json(const StreamEvent& e) {
  auto text = [](const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(nullptr); };
  return core::Json::object({{"event", core::Json(e.event)},
                             {"provider_id", text(e.provider_id)},
                             {"provider_name", text(e.provider_name)},
                             {"attempt", e.attempt ? core::Json(*e.attempt) : core::Json(nullptr)},
                             {"chunk_index", e.chunk_index ? core::Json(static_cast<unsigned long long>(*e.chunk_index)) : core::Json(nullptr)},
                             {"chunk_base64", text(e.chunk_base64)},
                             {"audio_mime", text(e.audio_mime)},
                             {"audio_format", text(e.audio_format)},
                             {"success", e.success ? core::Json(*e.success) : core::Json(nullptr)},
                             {"message", text(e.message)},
                             {"error_detail", text(e.error_detail)}});
}

using SendEvent = std::function<void(const StreamEvent&)>;

core::Json attempts_json(const std::vector<Attempt>& attempts) {
  core::JsonArray list;
  for (const auto& a : attempts) list.push_back(attempt_json(a));
  return core::Json(std::move(list));
}

// The audio, with the "done" event that tells which provider gave it.
core::Json answer_success(const SendEvent& send, const std::vector<Attempt>& attempts, const std::string& primary,
                          const TtsProviderConfig& winner, unsigned winning_try, const VendorAudio& audio) {
  // Judged against the primary of the plan, which is the active provider when the request names
  // none. Primary aliyun and winner baidu count as a fallback; an empty primary does not.
  const bool used_fallback = !primary.empty() && primary != winner.id;
  const std::string message = used_fallback ? fmt::format("语音合成成功（已从默认服务商回退到 {}）", winner.name)
                                            : fmt::format("语音合成成功（{}）", winner.name);
  StreamEvent done("done");
  done.provider_id = winner.id;
  done.provider_name = winner.name;
  done.attempt = winning_try;
  done.audio_mime = audio.mime;
  done.audio_format = audio.format;
  done.success = true;
  done.message = message;
  // The event goes out before the reply is built and carries no audio itself; the whole audio is
  // in the reply as base64.
  send(done);
  return core::Json::object({{"success", core::Json(true)},
                             {"message", core::Json(message)},
                             {"provider_id", core::Json(winner.id)},
                             {"provider_name", core::Json(winner.name)},
                             {"used_fallback", core::Json(used_fallback)},
                             {"audio_base64", core::Json(core::base64_encode(audio.audio))},
                             {"audio_mime", core::Json(audio.mime)},
                             {"audio_format", core::Json(audio.format)},
                             {"attempts", attempts_json(attempts)}});
}

// No audio: the first six failures in one summary, and whether the user stopped it.
core::Json answer_failure(const SendEvent& send, const std::vector<Attempt>& attempts, bool stopped) {
  std::vector<std::string> items;
  for (const auto& a : attempts) {
    // The cap shortens the summary alone; the full list still goes into "attempts". An item reads
    // like "aliyun#2: detail".
    if (a.success || items.size() == 6) continue;
    items.push_back(fmt::format("{}#{}: {}", a.provider_id, a.attempt, a.error_detail.value_or("")));
  }
  // Added after the cap, so a stop is still told when six failures already fill the summary.
  if (stopped) items.push_back("语音合成已停止");
  const std::string summary = core::join(items, " | ");
  const std::string message = fmt::format("语音合成失败：{}", summary);
  StreamEvent done("done");
  done.success = false;
  done.message = message;
  done.error_detail = summary;
  send(done);
  return core::Json::object({{"success", core::Json(false)},
                             {"message", core::Json(message)},
                             {"provider_id", core::Json(nullptr)},
                             {"provider_name", core::Json(nullptr)},
                             {"used_fallback", core::Json(false)},
                             {"audio_base64", core::Json(nullptr)},
                             {"audio_mime", core::Json(nullptr)},
                             {"audio_format", core::Json(nullptr)},
                             {"attempts", attempts_json(attempts)}});
}

// What a request asks for, checked: the text, the providers in the order they are tried, and the
// tries each gets after its first.
struct SynthesisPlan {
  // Owned by the plan, as run_synthesis keeps pointers to providers inside it. It is a snapshot: a
  // save made during the synthesis does not change it.
  TtsSettings settings;
  std::string primary;
  std::vector<std::string> candidates;
  // Tries after the first, so 3 means up to four calls to the same provider.
  int retries = 0;
  SynthesizeTtsRequest call;  // the request with its text trimmed
};

// Checks the text before it loads the store, so a blank or overlong text is refused without
// reading the file. An error from here ends the request before any event is sent.
core::Result<SynthesisPlan> plan_synthesis(const SynthesizeTtsRequest& req) {
  SynthesisPlan plan;
  const std::string text(core::trim(req.text));
  if (text.empty()) return core::fail("播报文本不能为空");
  // The prefix is shorter than the text just when the limit cut something off.
  if (core::utf8_prefix(text, 2000).size() < text.size()) return core::fail("播报文本过长，建议控制在 2000 字以内");
  auto settings = load_tts_settings();
  if (!settings) return core::with_context(settings.error(), "读取 TTS 配置失败: {}");
  plan.settings = std::move(*settings);
  if (req.provider_id) plan.primary = std::string(core::trim(*req.provider_id));
  // A provider id that is missing or blank in the request falls back to the active provider.
  if (plan.primary.empty()) plan.primary = plan.settings.active_provider_id;
  plan.candidates = build_candidate_provider_ids(plan.settings.providers, plan.primary,
                                                 normalize_fallback_provider_ids(req.fallback_provider_ids),
                                                 req.enable_fallback);
  if (plan.candidates.empty()) return core::fail("未找到候选 TTS 服务商，请先在设置中启用服务商");
  plan.retries = std::min<int>(req.retry_count, 3);
  // Copied because the request is const and the vendor call must get the trimmed text.
  plan.call = req;
  plan.call.text = text;
  return plan;
}

// The attempts of one synthesis so far, each told to the channel as it goes.
struct Attempts {
  SendEvent send;
  std::vector<Attempt> list;

  // A provider not tried, as its first attempt failed.
  void refuse(const std::string& id, const std::string& name, const std::string& short_text, std::string detail) {
    // The detail is copied into the list before it is moved into the event below; the other way
    // round the list would get a moved-from string.
    list.push_back({id, name, 1, false, detail});
    StreamEvent e("attempt_failed");
    e.provider_id = id;
    e.provider_name = name;
    e.attempt = 1u;
    e.success = false;
    e.message = short_text;
    e.error_detail = std::move(detail);
    send(e);
  }
  // Sends the event but adds nothing to the list. The entry is added by succeed or fail once the
  // outcome is known, which keeps it at one entry for each try.
  void start(const TtsProviderConfig& p, unsigned number) {
    StreamEvent started("attempt_started");
    started.provider_id = p.id;
    started.provider_name = p.name;
    started.attempt = number;
    started.message = fmt::format("正在尝试 {}（第 {} 次）", p.name, number);
    send(started);
  }
  // Sends no event, because answer_success reports the win in "done".
  void succeed(const TtsProviderConfig& p, unsigned number) {
    list.push_back({p.id, p.name, static_cast<std::uint8_t>(number), true, std::nullopt});
  }
  // The detail reaches both the page and the reply, so text that comes from a vendor has to go
  // through safe_detail before it is passed in.
  void fail(const TtsProviderConfig& p, unsigned number, std::string detail) {
    list.push_back({p.id, p.name, static_cast<std::uint8_t>(number), false, detail});
    StreamEvent failed("attempt_failed");
    failed.provider_id = p.id;
    failed.provider_name = p.name;
    failed.attempt = number;
    failed.success = false;
    failed.message = "本次合成失败";
    failed.error_detail = std::move(detail);
    send(failed);
  }
};

// The candidate's credentials, or nothing when it is not tried (its refusal told as an attempt).
std::optional<TextMap> usable_credentials(const TtsProviderConfig* p, const std::string& id, Attempts& attempts) {
  // The id is in no stored provider, so it also stands in for the name.
  if (!p) {
    attempts.refuse(id, id, "服务商配置不存在", "服务商配置不存在");
    return std::nullopt;
  }
  // A disabled provider gets this far when it is the primary or a named fallback, as the candidate
  // list adds the rest just when enabled.
  if (!p->enabled) {
    attempts.refuse(p->id, p->name, "服务商已停用", "服务商已停用");
    return std::nullopt;
  }
  // Two outcomes are kept apart: the stored credentials could not be read at all, or they were
  // read and lack some required fields.
  auto missing = find_missing_auth_fields(*p);
  if (!missing) {
    attempts.refuse(p->id, p->name, "认证字段解析失败", fmt::format("认证字段解析失败: {}", missing.error().message));
    return std::nullopt;
  }
  if (!missing->empty()) {
    attempts.refuse(p->id, p->name, "缺少认证字段", fmt::format("缺少认证字段: {}", core::join(*missing, ", ")));
    return std::nullopt;
  }
  auto creds = parse_credentials_json(p->encrypted_credentials);
  if (!creds) {
    attempts.refuse(p->id, p->name, "认证字段解密失败", fmt::format("认证字段解密失败: {}", creds.error().message));
    return std::nullopt;
  }
  return std::move(*creds);
}

struct Won {
  VendorAudio audio;
  unsigned attempt = 0;
};

// One provider's tries, a growing pause between them, until its first audio; `stopped` once the
// user stopped the synthesis (no later provider is tried then).
std::optional<Won> try_provider(const TtsProviderConfig& p, const TextMap& creds, const SynthesisPlan& plan,
                                const core::Channel* channel, const core::CancelToken& cancel, Attempts& attempts,
                                bool& stopped) {
  // Made once for all tries, as the credentials do not change between them. Each error text is
  // passed through safe_detail with these forms before it is listed or sent.
  const auto secrets = secret_forms(creds);
  // With 2 retries n runs 0, 1, 2 and the page sees attempts 1, 2, 3. A stop noticed after a
  // failure ends the loop before the next try.
  for (int n = 0; n <= plan.retries && !stopped; ++n) {
    const unsigned number = static_cast<unsigned>(n + 1);
    attempts.start(p, number);
    // Starts again for each try. It is raised before use, so the first piece has index 1, and the
    // attempt number tells pieces of different tries apart.
    std::uint64_t counter = 0;
    // Holds references to the locals of this try, so it must not be called once the vendor call
    // below has returned.
    AudioChunkSink sink = [&](std::string_view piece) {
      if (counter < std::numeric_limits<std::uint64_t>::max()) ++counter;
      StreamEvent chunk("audio_chunk");
      chunk.provider_id = p.id;
      chunk.provider_name = p.name;
      chunk.attempt = number;
      chunk.chunk_index = counter;
      chunk.chunk_base64 = core::base64_encode(piece);
      attempts.send(chunk);
    };
    // Without a channel the vendor gets no sink. The result holds the audio for the reply in both
    // cases.
    auto result = synthesize_with_vendor(p, creds, plan.call, channel ? &sink : nullptr, cancel);
    if (result) {
      attempts.succeed(p, number);
      return Won{std::move(*result), number};
    }
    attempts.fail(p, number, safe_detail(error_text(result.error()), secrets));
    // Runs after the failure is recorded, so a cancelled try is listed too. The waits are 250, 500
    // and 1000 ms after the first, second and third try. No wait follows the last one: the next
    // provider starts at once. A true from the wait is taken as a stop.
    if (cancel.cancelled() || (n < plan.retries && wait_on_clock(std::chrono::milliseconds(std::min(250 << n, 2000)), cancel)))
      stopped = true;
  }
  return std::nullopt;
}

core::Result<core::Json> run_synthesis(const SynthesizeTtsRequest& req, const core::Channel* channel) {
  // Events are dropped here when there is no channel, so the steps below can report without asking
  // which command is running.
  Attempts attempts{[channel](const StreamEvent& e) {
    if (channel) channel->send(event_json(e));  // a failed send is dropped; the reply still comes
  }, {}};
  ZV_TRY(plan, plan_synthesis(req));
  // Taken once and used for all candidates, so a stop reaches whichever provider is being tried at
  // that moment.
  const core::CancelToken cancel = synthesis_token();
  bool stopped = false;
  for (const auto& id : plan->candidates) {
    const auto found = std::find_if(plan->settings.providers.begin(), plan->settings.providers.end(),
                                    [&](const TtsProviderConfig& c) { return c.id == id; });
    // Points into the settings of the plan, which stay unchanged until the reply is built. Null
    // means that the id is not stored.
    const TtsProviderConfig* p = found == plan->settings.providers.end() ? nullptr : &*found;
    const auto creds = usable_credentials(p, id, attempts);
    // A refusal costs no retry and no pause; the next candidate follows directly.
    if (!creds) continue;
    if (auto won = try_provider(*p, *creds, *plan, channel, cancel, attempts, stopped))
      return answer_success(attempts.send, attempts.list, plan->primary, *p, won->attempt, won->audio);
    if (stopped) break;
  }
  // Still a successful Result: that no provider gave audio is told by "success": false inside the
  // reply, unlike a refused request, which returns an error.
  return answer_failure(attempts.send, attempts.list, stopped);
}

}  // namespace

// Puts a fresh source in place before it cancels the old one, so a synthesis that takes its token
// after the swap is not ended by this stop. Calling it with nothing running just replaces the
// source.
void stop_synthesis() {
  std::shared_ptr<core::CancelSource> running;
  {
    std::lock_guard lock(g_stop_mu);
    running = std::exchange(g_stop, std::make_shared<core::CancelSource>());
  }
  // Done after the lock is released, so a new synthesis can take its token without waiting for the
  // cancel.
  running->cancel();
}

core::Result<core::Json> synthesize_tts(const SynthesizeTtsRequest& req) { return run_synthesis(req, nullptr); }

core::Result<core::Json> synthesize_tts_stream(const SynthesizeTtsRequest& req, const core::Channel& on_event) {
  return run_synthesis(req, &on_event);
}

}  // namespace speech
