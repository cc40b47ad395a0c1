/*
 * Fetches a models list over HTTP, picks out one model's pair of per-token prices, and offers
 * separate functions to store, read back, age-check and convert such a pair.
 * refresh_openrouter_prices leads through fetch_price to parse_openrouter_price_list and does not
 * touch the cache, so saving is a call of its own. Prices from the list pass parse_price_value,
 * which lets through finite numbers from 0 up.
 */
#include "stat/openrouter.hpp"

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "net/http.hpp"
#include "settings/proxy.hpp"
#include "stat/env.hpp"
#include "usage_db/usage_db.hpp"

namespace zv_stat {

namespace {

// Accepts a JSON number or a string holding one; a missing value or another type gives none. The
// exchange rate from the environment goes through here as well.
std::optional<double> parse_price_value(const core::Json* v) {
  if (!v) return std::nullopt;
  double d = 0;
  if (v->is_number()) {
    d = v->as_double();
  } else if (v->is_string()) {
    // strtod needs terminated text, so the trimmed part is copied into a string of its own.
    const std::string text(core::trim(v->as_string()));
    if (text.empty()) return std::nullopt;
    char* end = nullptr;
    d = std::strtod(text.c_str(), &end);
    // The whole text has to be consumed: "1.5x" stops at the x and is refused instead of counting
    // as 1.5.
    if (end != text.c_str() + text.size()) return std::nullopt;
    // strtod also reads "inf", "nan" and hex forms; only decimal numbers count.
    for (char c : text) {
      if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return std::nullopt;
    }
  } else {
    return std::nullopt;
  }
  // Text such as "1e999" overflows to infinity and is dropped here. Zero passes, so a free model
  // has a valid price.
  if (!std::isfinite(d) || d < 0) return std::nullopt;
  return d;
}

core::Result<std::optional<OpenRouterPrice>> fetch_price(const std::string& model_id) {
  // The fetch delays the end of a chat turn, so it is bounded; it goes the way model calls go.
  auto builder = settings::apply_proxy_settings(net::HttpClientBuilder().timeout(std::chrono::seconds(10)),
                                                settings::ProxyScope::llm_chat);
  if (!builder) return core::with_context(builder.error(), "创建 OpenRouter 请求客户端失败: {}");
  auto client = builder->build();
  if (!client) return core::with_context(client.error(), "创建 OpenRouter 请求客户端失败: {}");
  net::HttpRequest request;
  request.url = stat_env()->openrouter_models_url;
  request.headers = {{"Accept", "application/json"}, {"User-Agent", "zelvik-work/0.1"}};
  auto reply = client->send(request);
  if (!reply) return core::with_context(reply.error(), "请求 OpenRouter 模型价格失败: {}");
  const std::string body = core::lossy_utf8(reply->body);
  if (reply->status < 200 || reply->status > 299) {
    // A status without a known phrase is shown as its bare number.
    const char* reason = net::reason_phrase(reply->status);
    const std::string status = reason ? fmt::format("{} {}", reply->status, reason) : std::to_string(reply->status);
    // An echoing proxy quotes its own credentials: they are redacted before the quote is cut.
    const std::vector<std::string> secrets = net::proxy_secrets(client->options());
    // Read from the inside out: the whole body is redacted, then shortened with a limit of 200,
    // and then the end is treated again, since the cut may have split something there.
    const std::string quoted =
        core::redact_broken_tail(std::string(core::utf8_prefix(core::redact_secrets(body, secrets), 200)), secrets);
    return core::fail(fmt::format("OpenRouter 模型价格接口返回错误 ({}): {}", status, quoted));
  }
  return parse_openrouter_price_list(body, model_id);
}

}  // namespace

// Returns the stored price whatever its age, so callers test fetched_at with
// openrouter_price_is_fresh. The key is matched as given, without trimming or lower-casing.
core::Result<std::optional<CachedOpenRouterPrice>> read_cached_openrouter_price(core::Db& db,
                                                                                 std::string_view model_key) {
  ZV_TRY(stmt, db.cached(
      "SELECT prompt_per_token_usd, completion_per_token_usd, fetched_at FROM openrouter_model_prices WHERE model_id = ?1"));
  ZV_CHECK((*stmt)->bind(1, model_key));
  ZV_TRY(row, (*stmt)->step());
  // A model that is not cached is a successful empty answer, not an error.
  if (!*row) return std::nullopt;
  return CachedOpenRouterPrice{{(*stmt)->column_double(0), (*stmt)->column_double(1)}, (*stmt)->column_text(2)};
}

core::Status save_openrouter_price(std::string_view model_key, const OpenRouterPrice& price) {
  // Stamped before the database is entered, so waiting for access does not make the price look
  // newer.
  const std::string now = usage_db::now_rfc3339();
  return usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    auto stmt = db.cached(
        "INSERT INTO openrouter_model_prices (model_id, prompt_per_token_usd, completion_per_token_usd, fetched_at) "
        "VALUES (?1, ?2, ?3, ?4) ON CONFLICT(model_id) DO UPDATE SET "
        "prompt_per_token_usd = excluded.prompt_per_token_usd, "
        "completion_per_token_usd = excluded.completion_per_token_usd, fetched_at = excluded.fetched_at");
    if (!stmt) return core::with_context(stmt.error(), "更新 OpenRouter 缓存价格失败: {}");
    // Once a bind fails the remaining steps are skipped, and the single check at the end reports
    // that first error.
    core::Status st = (*stmt)->bind(1, model_key);
    if (st) st = (*stmt)->bind(2, price.prompt);
    if (st) st = (*stmt)->bind(3, price.completion);
    if (st) st = (*stmt)->bind(4, now);
    if (st) st = usage_db::step_done(**stmt);
    if (!st) return core::with_context(st.error(), "更新 OpenRouter 缓存价格失败: {}");
    return core::ok();
  });
}

double usd_to_cny_rate() {
  constexpr double kDefault = 7.2;
  const char* raw = std::getenv("ZELVIK_OPENROUTER_USD_TO_CNY_RATE");
  if (!raw || !core::is_valid_utf8(raw)) return kDefault;
  // Wrapping the text as JSON reuses the price parser, with its trimming and its refusal of "inf"
  // or hex forms.
  const core::Json wrapped{std::string(raw)};
  auto v = parse_price_value(&wrapped);
  // The parser accepts 0, but a rate of 0 would turn every converted price into 0, so it falls
  // back to the default.
  if (!v || *v <= 0) return kDefault;
  return *v;
}

ConvertedPrice convert_openrouter_price(double prompt_per_token_usd, double completion_per_token_usd) {
  const double rate = usd_to_cny_rate();
  ConvertedPrice out;
  // At a rate of 7.2, a price of 0.000001 USD per token becomes 7.2 CNY per million. Rounding to
  // nine decimals removes binary noise from the products.
  out.prompt_per_million = std::round(prompt_per_token_usd * 1000000.0 * rate * 1e9) / 1e9;
  out.completion_per_million = std::round(completion_per_token_usd * 1000000.0 * rate * 1e9) / 1e9;
  return out;
}

bool openrouter_price_is_fresh(std::string_view fetched_at) {
  auto when = core::parse_rfc3339(fetched_at);
  if (!when) return false;
  // The cast drops fractions of a second, so an age of 86400.9 s counts as 86400 and is still
  // fresh.
  const auto age = std::chrono::duration_cast<std::chrono::seconds>(core::clock().now() - *when).count();
  return age <= kOpenRouterMaxAgeSeconds;
}

core::Result<std::optional<OpenRouterPrice>> parse_openrouter_price_list(std::string_view body,
                                                                         std::string_view model_id) {
  auto doc = core::parse_json(body);
  if (!doc) return core::with_context(doc.error(), "解析 OpenRouter 模型价格 JSON 失败: {}");
  // Both sides are trimmed and lower-cased, so " Vendor/Model-A " finds "vendor/model-a".
  const std::string wanted = core::ascii_lower(core::trim(model_id));
  if (!doc->is_object()) return std::nullopt;
  const core::Json* data = doc->find("data");
  if (!data || !data->is_array()) return std::nullopt;
  for (const auto& item : data->items()) {
    if (!item.is_object()) continue;
    const core::Json* id = item.find("id");
    if (!id || !id->is_string()) continue;
    if (core::ascii_lower(core::trim(id->as_string())) != wanted) continue;
    const core::Json* pricing = item.find("pricing");
    if (!pricing || !pricing->is_object()) continue;
    auto prompt = parse_price_value(pricing->find("prompt"));
    auto completion = parse_price_value(pricing->find("completion"));
    // A matching element without two valid prices does not end the search; a later one with the
    // same id can still answer.
    if (prompt && completion) return OpenRouterPrice{*prompt, *completion};
  }
  return std::nullopt;
}

core::Result<std::optional<OpenRouterPrice>> refresh_openrouter_prices(std::string_view model_id) {
  const std::string id(core::trim(model_id));
  // A blank id is answered here, without a network request.
  if (id.empty()) return std::nullopt;
  return fetch_price(id);
}

}  // namespace zv_stat
