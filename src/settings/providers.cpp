/*
 * Reads providers.toml and active.toml into typed records, writes them back, and resolves a tier
 * to a provider, endpoint, model and decrypted key. A load compares the file's modification time
 * and path with a cached copy and parses only when they differ; a save replaces the file
 * atomically and refills that cache. The codecs and record tables decide which words and fields a
 * file may hold, and the routing functions work on the copies that loads return. The cache mutexes
 * cover a single lookup or fill, so a caller that loads, changes and saves must itself hold
 * provider_stores_mutex throughout.
 */
#include "settings/providers.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/toml.hpp"
#include "settings/config.hpp"
#include "settings/credentials.hpp"

namespace core {

namespace {
// An enum word as the stores write it: the word itself, or a table whose only key is the word.
bool read_word_enum(const Json& v, std::string& word, std::string& err) {
  if (v.is_string()) {
    word = v.as_string();
    return true;
  }
  if (v.is_object()) {
    // Checked before members()[0] is touched below, which needs one entry to exist.
    if (v.members().empty()) {
      err = "wanted exactly 1 element, found 0 elements";
      return false;
    }
    if (v.members().size() > 1) {
      err = "wanted exactly 1 element, more than 1 element";
      return false;
    }
    // The value under the key is not looked at: `{ gemini = {} }` reads as `gemini`.
    word = v.members()[0].first;
    return true;
  }
  err = "wanted string or table";
  return false;
}
}  // namespace

bool Codec<settings::ProviderApiKind>::read(const Json& v, settings::ProviderApiKind& out, std::string& err) {
  std::string w;
  if (!read_word_enum(v, w, err)) return false;
  for (auto k : {settings::ProviderApiKind::anthropic, settings::ProviderApiKind::openai,
                 settings::ProviderApiKind::openai_response, settings::ProviderApiKind::gemini}) {
    // Compared with the very words that write() emits, so what is saved reads back. Case counts:
    // `OpenAI` is refused here although parse_protocol_name takes it.
    if (settings::protocol_word(k) == w) {
      out = k;
      return true;
    }
  }
  err = fmt::format("unknown variant `{}`, expected one of `anthropic`, `openai`, `openai_response`, `gemini`", w);
  return false;
}

bool Codec<settings::ModelModality>::read(const Json& v, settings::ModelModality& out, std::string& err) {
  std::string w;
  if (!read_word_enum(v, w, err)) return false;
  for (auto m : {settings::ModelModality::text, settings::ModelModality::image, settings::ModelModality::video}) {
    if (settings::modality_word(m) == w) {
      out = m;
      return true;
    }
  }
  err = fmt::format("unknown variant `{}`, expected one of `text`, `image`, `video`", w);
  return false;
}

}  // namespace core

namespace settings {

namespace {

}  // namespace

std::string_view protocol_word(ProviderApiKind k) {
  switch (k) {
    case ProviderApiKind::anthropic: return "anthropic";
    case ProviderApiKind::openai: return "openai";
    case ProviderApiKind::openai_response: return "openai_response";
    case ProviderApiKind::gemini: return "gemini";
  }
  // Reached only with a value outside the enum. The switch has no default, so a compiler can warn
  // when a new enumerator gets no word.
  return "openai";
}

std::string_view protocol_display(ProviderApiKind k) {
  switch (k) {
    case ProviderApiKind::anthropic: return "Anthropic";
    case ProviderApiKind::openai: return "OpenAI";
    case ProviderApiKind::openai_response: return "OpenAI Response";
    case ProviderApiKind::gemini: return "Gemini";
  }
  return "OpenAI";
}

std::string_view modality_word(ModelModality m) {
  switch (m) {
    case ModelModality::text: return "text";
    case ModelModality::image: return "image";
    case ModelModality::video: return "video";
  }
  return "text";
}

namespace {
// Wants lower-cased text. The stored word and the lower-cased display name both match, so `openai
// response` passes with exactly one space between the words.
std::optional<ProviderApiKind> protocol_from_lower(std::string_view w) {
  if (w == "anthropic") return ProviderApiKind::anthropic;
  if (w == "openai") return ProviderApiKind::openai;
  if (w == "openai_response" || w == "openai response") return ProviderApiKind::openai_response;
  if (w == "gemini") return ProviderApiKind::gemini;
  return std::nullopt;
}
}  // namespace

std::optional<ProviderApiKind> parse_protocol_name(std::string_view text) {
  return protocol_from_lower(core::ascii_lower(core::trim(text)));
}

core::Result<ProviderApiKind> parse_protocol_word(std::string_view text) {
  // Only ASCII letters can lower-case into one of the words, so ASCII lower-casing decides the
  // same as full Unicode lower-casing would.
  if (auto k = protocol_from_lower(core::ascii_lower(text))) return *k;
  return core::fail(fmt::format("不支持的协议: {}", text));
}

// Ignores ASCII case but does not trim: `Image` is read, ` image` gives nullopt.
std::optional<ModelModality> parse_model_modality(std::string_view text) {
  const std::string w = core::ascii_lower(text);
  if (w == "text") return ModelModality::text;
  if (w == "image") return ModelModality::image;
  if (w == "video") return ModelModality::video;
  return std::nullopt;
}

// A missing req field fails the read with "missing field ..."; a missing opt field keeps the
// member's default, so a model without capabilities gets text alone. Field order matters too: an
// endpoint may be written as an array, and its items are then taken in the order given here.
ZV_RECORD(ProtocolEndpoint, req("protocol", &Self::protocol), req("base_url", &Self::base_url))
ZV_RECORD(ModelEntry, req("id", &Self::id), opt("capabilities", &Self::capabilities))
ZV_RECORD(ProviderConfig,
          req("id", &Self::id),
          req("name", &Self::name),
          req("encrypted_key", &Self::encrypted_key),
          req("endpoints", &Self::endpoints),
          opt("models", &Self::models),
          opt("custom_headers", &Self::custom_headers))
ZV_RECORD(ProviderStore, opt("providers", &Self::providers))
ZV_RECORD(ModelRoleBinding,
          req("provider_id", &Self::provider_id),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id))
ZV_RECORD(ActiveConfig, req("general", &Self::general), opt("fast", &Self::fast), opt("pro", &Self::pro))
ZV_RECORD(EndpointItem, req("protocol", &Self::protocol), req("base_url", &Self::base_url))

std::mutex& provider_stores_mutex() {
  // Built on first use, which the language makes thread-safe. It is not recursive: a caller that
  // already holds it must not lock it again.
  static std::mutex m;
  return m;
}

// ---- cached stores ---------------------------------------------------------------------------

namespace {

// The last content of one store together with the file state it was taken from. The other fields
// are read and written only with mu held.
template <class T>
struct StoreCache {
  std::mutex mu;
  // Tells a cache that was never filled from one filled while the file was missing; modified is
  // nullopt in both.
  bool filled = false;
  T value{};
  std::optional<FileTime> modified;
  // Part of the key, because the settings directory is asked for on each call: a file elsewhere
  // with an equal time must not be served this value.
  std::filesystem::path path;
};

// The modification time: nullopt for a missing file; any other failure is an error.
core::Result<std::optional<FileTime>> modified_time(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) {
    // Absence is a normal state that loads as an empty store. Other failures, such as a denied
    // permission, must stay errors, or a caller could take them for an empty store and save over
    // the user's data.
    if (errno == ENOENT) return std::optional<FileTime>();
    return core::fail(core::errno_text(errno));
  }
  // Nanoseconds are kept so that two writes within one second still differ where the file system
  // records finer times.
  return std::optional<FileTime>(
      FileTime{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::int64_t>(st.st_mtim.tv_nsec)});
}

// What sets the two stores apart besides their record type: the file name and the wording of
// failures. The lambdas must stay without captures to convert to these function pointers.
struct StoreKind {
  const char* file;
  // Text of a failed read and of a failed parse (the cause goes to the log only).
  std::string (*read_error)(const std::filesystem::path&, const core::Error&);
  std::string (*parse_error)(const std::string&);
};

const StoreKind kProviders{
    "providers.toml",
    [](const std::filesystem::path& p, const core::Error&) {
      return fmt::format("读取 providers.toml 失败: {}", core::path_display_string(p));
    },
    [](const std::string& e) { return "解析 providers.toml 失败: " + e; }};
// Passes on the bare reason, because resolve_role_model puts its own prefix before it: "读取活动配置失败:
// missing field `general`".
const StoreKind kActive{"active.toml", [](const std::filesystem::path&, const core::Error& e) { return e.cause.empty() ? e.message : e.cause; },
                        [](const std::string& e) { return e; }};

template <class T>
core::Result<T> parse_store(const StoreKind& kind, std::string_view text) {
  // The reader's words are the cause too: without one the broken-store line said `"error":""`.
  constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";
  if (!core::is_valid_utf8(text)) return core::fail_with_cause(kind.parse_error(kNotUtf8), kNotUtf8);
  // The text is the kind's own, so the reader's detail is not shown there and stays the cause,
  // which the broken-store log line names.
  auto doc = core::parse_toml(text);
  if (!doc) return core::with_context(doc.error(), "{}", kind.parse_error(doc.error().message));
  auto rec = core::from_json<T>(*doc);
  if (!rec) return core::with_context(rec.error(), "{}", kind.parse_error(rec.error().message));
  return rec;
}

template <class T>
core::Result<T> load_store(const StoreKind& kind, StoreCache<T>& cache) {
  const auto path = core::settings_dir() / kind.file;
  core::sweep_stale_temp_files_once(path.parent_path());
  // The time is taken before the bytes. If the file changes in between, newer content is cached
  // under the older time and the next load simply reads again; the reverse order could keep old
  // content under the new time.
  ZV_TRY(now, modified_time(path));
  {
    // Held for the comparison and the copy only, not during file access. Two threads may therefore
    // both miss and parse, and each then fills the cache with its own content and matching time.
    std::lock_guard lock(cache.mu);
    if (cache.filled && cache.modified == *now && cache.path == path) return cache.value;
  }
  // Stays at its defaults when the file is missing or the read yields no content, and that is
  // cached like any parsed value.
  T value{};
  if (*now) {
    auto bytes = core::read_store_file(path);
    if (!bytes) return core::with_context(core::underlying(bytes.error()), "{}", kind.read_error(path, bytes.error()));
    if (*bytes) {
      // A failure returns before the cache is filled, so a broken file is parsed again on the next
      // load.
      ZV_TRY(parsed, core::on_failure(parse_store<T>(kind, **bytes), [&](const core::Error& e) {
        core::log::broken_store(kTarget, fmt::format("解析 {} 失败", kind.file), core::path_display_string(path), e.cause);
      }));
      value = std::move(*parsed);
    }
  }
  std::lock_guard lock(cache.mu);
  cache.filled = true;
  cache.value = value;
  cache.modified = *now;
  cache.path = path;
  return value;
}

template <class T>
core::Status save_store(const StoreKind& kind, StoreCache<T>& cache, const T& value) {
  const auto path = core::settings_dir() / kind.file;
  // Converted first, so a value that cannot be written as TOML fails before any file is touched.
  ZV_TRY(text, core::write_toml(core::to_json(value)));
  // A file that does not read as the store is the user's data all the same: keep it aside
  // before the new one takes its name.
  ZV_TRY(existing, core::read_store_file(path));
  // Uses the same parser as a load, so whatever a load would refuse is set aside. If the move
  // fails, the save ends here and the broken text is not overwritten.
  if (*existing && !parse_store<T>(kind, **existing)) {
    ZV_TRY(moved, core::move_aside_broken(path));
    core::log::warn(kTarget, "已备份损坏的配置文件", {{"path", core::path_display_string(*moved)}});
  }
  if (auto st = core::write_file_atomically(path, *text); !st) return st;
  // Stored with the value so that the next load is a cache hit. Time and value belong together
  // only if no other write falls between, which is why writers hold provider_stores_mutex.
  ZV_TRY(now, modified_time(path));
  std::lock_guard lock(cache.mu);
  cache.filled = true;
  cache.value = value;
  cache.modified = *now;
  cache.path = path;
  return core::ok();
}

// Load and save must share this one instance, or a save would leave the loads' cache behind.
StoreCache<ProviderStore>& provider_cache() {
  static StoreCache<ProviderStore> c;
  return c;
}
StoreCache<ActiveConfig>& active_cache() {
  static StoreCache<ActiveConfig> c;
  return c;
}

}  // namespace

core::Result<std::vector<ProviderConfig>> load_provider_store() {
  ZV_TRY(s, load_store(kProviders, provider_cache()));
  // Moves out of the copy made by load_store; the cached value is untouched.
  return std::move(s->providers);
}

core::Status save_provider_store(const std::vector<ProviderConfig>& providers) {
  return save_store(kProviders, provider_cache(), ProviderStore{providers});
}

core::Result<ActiveConfig> load_active_config() { return load_store(kActive, active_cache()); }

core::Status save_active_config(const ActiveConfig& config) { return save_store(kActive, active_cache(), config); }

// ---- routing ---------------------------------------------------------------------------------

std::string normalize_model_tier(std::string_view text) {
  // `strong` is another word for `pro`. Unknown or empty text, `max` for instance, becomes
  // `general` instead of an error.
  const std::string w = core::ascii_lower(core::trim(text));
  if (w == "pro" || w == "strong") return "pro";
  if (w == "fast") return "fast";
  return "general";
}

namespace {
// Returns a pointer into the given vector, valid while that vector lives unchanged. With repeated
// ids the first one wins.
const ProviderConfig* find_provider(const std::vector<ProviderConfig>& providers, std::string_view id) {
  for (const auto& p : providers)
    if (p.id == id) return &p;
  return nullptr;
}
const ProtocolEndpoint* find_endpoint(const ProviderConfig& p, ProviderApiKind k) {
  for (const auto& e : p.endpoints)
    if (e.protocol == k) return &e;
  return nullptr;
}
}  // namespace

bool is_model_binding_available(const ModelRoleBinding& b, const std::vector<ProviderConfig>& providers) {
  // A default or cleared binding has empty ids and stops here, before any lookup. The blank test
  // does not trim for the later comparisons: `a ` does not match provider `a`.
  if (core::is_blank(b.provider_id) || core::is_blank(b.model_id)) return false;
  const ProviderConfig* p = find_provider(providers, b.provider_id);
  if (!p || !find_endpoint(*p, b.protocol)) return false;
  for (const auto& m : p->models)
    if (m.id == b.model_id) return true;
  return false;
}

core::Result<std::string> get_provider_api_key(std::string_view provider_id) {
  ZV_TRY(providers, load_provider_store());
  const ProviderConfig* p = find_provider(*providers, provider_id);
  if (!p) return core::fail(fmt::format("供应商未找到: {}", provider_id));
  return decrypt_secret(p->encrypted_key);
}

core::Result<ResolvedModelRoute> resolve_role_model(std::string_view tier) {
  auto active = load_active_config();
  if (!active) return core::with_context(active.error(), "读取活动配置失败: {}");
  auto providers = load_provider_store();
  if (!providers) return core::with_context(providers.error(), "读取供应商配置失败: {}");
  ResolvedModelRoute route;
  route.requested_role = normalize_model_tier(tier);
  // Starts at general and moves only if the wanted tier is usable. After a fallback the two roles
  // differ: `strong` with an unusable pro binding gives requested `pro`, effective `general`.
  const ModelRoleBinding* binding = &active->general;
  route.effective_role = "general";
  if (route.requested_role != "general") {
    const ModelRoleBinding& wanted = route.requested_role == "fast" ? active->fast : active->pro;
    if (is_model_binding_available(wanted, *providers)) {
      binding = &wanted;
      route.effective_role = route.requested_role;
    }
  }
  // Past this check the provider and endpoint are known to exist in this copy, so the two pointers
  // below cannot be null.
  if (!is_model_binding_available(*binding, *providers)) return core::fail("未配置模型，请先在设置中选择模型");
  const ProviderConfig* p = find_provider(*providers, binding->provider_id);
  const ProtocolEndpoint* e = find_endpoint(*p, binding->protocol);
  // Loads the store again, normally from the cache. The pointers p, e and binding refer to the
  // local copies above, so a save in the meantime cannot invalidate them.
  auto key = get_provider_api_key(binding->provider_id);
  if (!key) return core::with_context(key.error(), "解密 API Key 失败: {}");
  route.provider_name = p->name;
  route.base_url = e->base_url;
  route.model_id = binding->model_id;
  route.custom_headers = p->custom_headers;
  route.api_key = std::move(*key);
  route.protocol = binding->protocol;
  return route;
}

bool clear_role_binding_for_provider(ModelRoleBinding& b, std::string_view provider_id) {
  if (b.provider_id != provider_id) return false;
  // Resets the protocol to openai as well. The empty ids make is_model_binding_available refuse
  // the binding, so fast and pro fall back to general.
  b = ModelRoleBinding{};
  return true;
}

bool clear_role_binding_for_model(ModelRoleBinding& b, std::string_view provider_id, std::string_view model_id) {
  // Both ids must match, since two providers may list the same model id.
  if (b.provider_id != provider_id || b.model_id != model_id) return false;
  b = ModelRoleBinding{};
  return true;
}

}  // namespace settings
