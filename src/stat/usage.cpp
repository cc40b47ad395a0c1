/*
 * Turns one chat turn into a usage_events row with its token counts, price and cost.
 * try_record_usage_event cleans the input, looks for a matching row in pricing_rules and, only
 * when there is none and the route is an OpenRouter one, asks openrouter_price for a cached or
 * newly fetched price. It then computes the costs and inserts the row; record_usage_event wraps it
 * and logs a failure. A failed rule lookup ends the recording, while a failed OpenRouter lookup
 * merely leaves price and costs NULL. The fetch runs outside the with_usage_db callbacks.
 */
#include "stat/usage.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "stat/openrouter.hpp"
#include "usage_db/usage_db.hpp"

namespace zv_stat {

ZV_RECORD(PricingRule,
          req("provider_name", &Self::provider_name),
          req("protocol", &Self::protocol),
          req("model_id", &Self::model_id),
          req("prompt_price_per_million", &Self::prompt_price_per_million),
          req("completion_price_per_million", &Self::completion_price_per_million),
          req("currency", &Self::currency),
          req("note", &Self::note),
          req("created_at", &Self::created_at),
          req("updated_at", &Self::updated_at))

namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

std::optional<std::string> opt_text(const std::optional<std::string>& s, std::size_t n) {
  if (!s) return std::nullopt;
  return clean_optional_text(std::string_view(*s), n);
}

std::optional<std::string> non_empty(std::string s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// Larger values are stored as the signed maximum instead of wrapping to a negative count.
std::int64_t clamp_i64(std::uint64_t v) { return v > static_cast<std::uint64_t>(kMaxI64) ? kMaxI64 : static_cast<std::int64_t>(v); }

// A price from either origin, a user rule or OpenRouter. Costs computed from it are in its
// currency; nothing is converted afterwards.
struct FoundPrice {
  double prompt_per_million;
  double completion_per_million;
  std::string currency;
};

// A rule with a blank provider or protocol applies to any. An exact provider scores 2 and an exact
// protocol 1, so the order is both (3), provider only (2), protocol only (1), neither (0), and the
// newest updated_at decides a tie. Provider must outweigh protocol, or the two middle cases would
// tie.
constexpr const char* kRuleLookupSql =
    "SELECT provider_name, protocol, model_id, prompt_price_per_million, completion_price_per_million, currency, "
    "note, created_at, updated_at FROM pricing_rules "
    "WHERE model_id = ?1 "
    "AND (provider_name = ?2 OR provider_name = '') "
    "AND (protocol = ?3 OR protocol = '') "
    "ORDER BY (CASE WHEN provider_name = ?2 THEN 2 ELSE 0 END) "
    "+ (CASE WHEN protocol = ?3 THEN 1 ELSE 0 END) DESC, "
    "updated_at DESC "
    "LIMIT 1";

// An empty model returns none without opening the database. The SQL expects model, provider,
// protocol in that order; all three are strings, so a swap would still compile.
core::Result<std::optional<FoundPrice>> lookup_rule(const std::string& model, const std::string& provider,
                                                    const std::string& protocol) {
  if (model.empty()) return std::nullopt;
  return usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::optional<FoundPrice>> {
    auto stmt = db.cached(kRuleLookupSql);
    if (!stmt) return core::with_context(stmt.error(), "查询价格规则失败: {}");
    auto rule = find_pricing_rule(**stmt, model, provider, protocol);
    if (!rule) return core::with_context(rule.error(), "查询价格规则失败: {}");
    if (!*rule) return std::nullopt;
    return FoundPrice{(*rule)->prompt_price_per_million, (*rule)->completion_price_per_million, (*rule)->currency};
  });
}

// A fresh cached price is returned at once; a missing or stale one leads to a fetch. An empty
// model skips the cache read, and a failed cache read gives none without fetching. Errors from the
// read or the fetch become warnings and none, so they cannot stop the recording. The cache holds
// the price as fetched, which is why both paths convert it.
std::optional<FoundPrice> openrouter_price(const std::string& model) {
  if (!model.empty()) {
    auto cached = usage_db::with_usage_db([&](core::Db& db) -> core::Result<std::optional<CachedOpenRouterPrice>> {
      auto row = read_cached_openrouter_price(db, model);
      if (!row) return core::with_context(row.error(), "读取 OpenRouter 缓存价格失败: {}");
      return row;
    });
    if (!cached) {
      core::log::warn(kTarget, fmt::format("读取 OpenRouter 缓存价格失败: {}", cached.error().message));
      return std::nullopt;
    }
    if (*cached && openrouter_price_is_fresh((*cached)->fetched_at)) {
      auto c = convert_openrouter_price((*cached)->price.prompt, (*cached)->price.completion);
      return FoundPrice{c.prompt_per_million, c.completion_per_million, c.currency};
    }
  }
  auto fetched = refresh_openrouter_prices(model);
  if (!fetched) {
    core::log::warn(kTarget, fmt::format("读取 OpenRouter 默认价格失败: {}", fetched.error().message));
    return std::nullopt;
  }
  if (!*fetched) return std::nullopt;
  (void)save_openrouter_price(model, **fetched);  // the fetched price is used even when caching fails
  auto c = convert_openrouter_price((*fetched)->prompt, (*fetched)->completion);
  return FoundPrice{c.prompt_per_million, c.completion_per_million, c.currency};
}

// Rounds to nine decimals: 3 tokens at 0.1234 per million cost 0.0000003702, stored as 0.00000037.
double cost_of(std::uint64_t tokens, double price_per_million) {
  return std::round(static_cast<double>(tokens) / 1e6 * price_per_million * 1e9) / 1e9;
}

// The column order must match the order of the bind calls in try_record_usage_event, which number
// the parameters by counting.
constexpr const char* kInsertSql =
    "INSERT INTO usage_events (event_id, created_at, source, status, session_id, request_id, mode, requested_role, "
    "effective_role, provider_name, protocol, model_id, base_url, prompt_tokens, completion_tokens, total_tokens, "
    "prompt_price_per_million, completion_price_per_million, currency, prompt_cost, completion_cost, total_cost, "
    "source_name, source_label, source_platform, source_chat_id, source_message_id, source_event_id, user_chars, "
    "assistant_chars, attachments_count, error_message, metadata_json, character_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, "
    "?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, ?21, ?22, ?23, ?24, ?25, ?26, ?27, ?28, ?29, "
    "?30, ?31, ?32, ?33, ?34)";

}  // namespace

// Trimming comes before cutting, so leading blanks do not use up the limit: "  abcdef" with
// max_chars 4 gives "abcd".
std::optional<std::string> clean_optional_text(std::optional<std::string_view> text, std::size_t max_chars) {
  if (!text) return std::nullopt;
  const std::string_view t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(core::utf8_prefix(t, max_chars));
}

// Blank gives "" and not none so that the key can be bound directly; in the rule lookup an empty
// provider or protocol then matches only rules that leave it blank.
std::string normalize_price_key(std::optional<std::string_view> text, std::size_t max_chars) {
  auto cleaned = clean_optional_text(text, max_chars);
  if (!cleaned) return {};
  return core::ascii_lower(*cleaned);
}

// Columns are found by name, so the SELECT may list them in any order, but one that is missing
// fails the call before any value is read. names and at share their index, so a new column needs a
// place in both and a larger loop bound. A NULL note becomes none, while a stored "" note stays
// "".
core::Result<PricingRule> pricing_rule_from_row(const core::Stmt& stmt) {
  auto index = [&](std::string_view name) -> int {
    for (int i = 0; i < stmt.column_count(); ++i) {
      if (stmt.column_name(i) == name) return i;
    }
    return -1;
  };
  PricingRule r;
  const char* names[] = {"provider_name", "protocol", "model_id", "prompt_price_per_million",
                         "completion_price_per_million", "currency", "note", "created_at", "updated_at"};
  int at[9];
  for (int k = 0; k < 9; ++k) {
    at[k] = index(names[k]);
    if (at[k] < 0) return core::fail(fmt::format("no such column: {}", names[k]));
  }
  r.provider_name = non_empty(stmt.column_text(at[0]));
  r.protocol = non_empty(stmt.column_text(at[1]));
  r.model_id = stmt.column_text(at[2]);
  r.prompt_price_per_million = stmt.column_double(at[3]);
  r.completion_price_per_million = stmt.column_double(at[4]);
  r.currency = stmt.column_text(at[5]);
  if (!stmt.column_is_null(at[6])) r.note = stmt.column_text(at[6]);
  r.created_at = stmt.column_text(at[7]);
  r.updated_at = stmt.column_text(at[8]);
  return r;
}

core::Result<std::optional<PricingRule>> find_pricing_rule(core::Stmt& stmt, std::string_view p1, std::string_view p2,
                                                           std::string_view p3) {
  core::Status st = stmt.bind(1, p1);
  if (st) st = stmt.bind(2, p2);
  if (st) st = stmt.bind(3, p3);
  // A fourth parameter would stay unbound (NULL) and silently match nothing.
  if (st && stmt.bind(4, std::nullopt)) return core::fail("statement must have exactly three parameters");
  ZV_CHECK(st);
  ZV_TRY(row, stmt.step());
  // Only the first row is ever read, so the statement itself must put the wanted rule first.
  if (!*row) return std::nullopt;
  ZV_TRY(rule, pricing_rule_from_row(stmt));
  return std::optional<PricingRule>(std::move(*rule));
}

// Either mark is enough, and both are substring matches after lower-casing: a provider called "My
// OpenRouter" counts whatever its base URL is.
bool is_openrouter_route(std::string_view provider_name, std::string_view base_url) {
  auto lower = [](std::string_view s) { return core::ascii_lower(core::trim(s)); };
  return lower(provider_name).find("openrouter") != std::string::npos ||
         lower(base_url).find(kOpenRouterHost) != std::string::npos;
}

core::Status try_record_usage_event(const UsageEventInput& in) {
  const std::string event_id = core::uuid_v4();
  // Taken before the price lookup, so a slow fetch does not shift the recorded time.
  const std::string created_at = usage_db::now_rfc3339();

  auto source = clean_optional_text(in.source, 64);
  if (!source) return core::fail("source 不能为空");
  auto status = clean_optional_text(in.status, 64);
  if (!status) return core::fail("status 不能为空");

  const UsageRoute* route = in.route ? &*in.route : nullptr;
  // These keys serve the rule lookup and are also what the row stores, so " OpenAI " is recorded
  // as "openai".
  const std::string provider_key = route ? normalize_price_key(route->provider_name, 128) : std::string();
  const std::string protocol_key = route ? normalize_price_key(route->protocol, 64) : std::string();
  const std::string model_key = route ? normalize_price_key(route->model_id, 256) : std::string();

  std::optional<std::int64_t> prompt_tokens, completion_tokens, total_tokens;
  if (in.prompt_tokens) prompt_tokens = clamp_i64(*in.prompt_tokens);
  if (in.completion_tokens) completion_tokens = clamp_i64(*in.completion_tokens);
  // One missing count is taken as 0, so 120 prompt tokens alone give a total of 120. With both
  // missing the total stays NULL, which keeps unknown apart from zero.
  if (in.prompt_tokens || in.completion_tokens) {
    const std::uint64_t p = in.prompt_tokens.value_or(0), c = in.completion_tokens.value_or(0);
    // Tests for overflow before adding, since an unsigned sum would wrap to a small number;
    // clamp_i64 then lowers the result to the signed maximum.
    const std::uint64_t sum = p > std::numeric_limits<std::uint64_t>::max() - c ? std::numeric_limits<std::uint64_t>::max() : p + c;
    total_tokens = clamp_i64(sum);
  }

  std::optional<FoundPrice> price;
  {
    ZV_TRY(rule, lookup_rule(model_key, provider_key, protocol_key));
    price = std::move(*rule);
  }
  if (!price && route && is_openrouter_route(route->provider_name, route->base_url)) price = openrouter_price(model_key);

  std::optional<double> prompt_cost, completion_cost, total_cost;
  if (price) {
    if (in.prompt_tokens) prompt_cost = cost_of(*in.prompt_tokens, price->prompt_per_million);
    if (in.completion_tokens) completion_cost = cost_of(*in.completion_tokens, price->completion_per_million);
    if (in.prompt_tokens || in.completion_tokens) {
      // Rounded again because adding two rounded doubles can leave a residue: 0.1 + 0.2 is
      // 0.30000000000000004 and becomes 0.3.
      total_cost = std::round((prompt_cost.value_or(0) + completion_cost.value_or(0)) * 1e9) / 1e9;
    }
  }

  const UsageSource empty_source;
  const UsageSource& src = in.source_context ? *in.source_context : empty_source;
  // With a route its role is used even if blank, which stores NULL; the input's own role counts
  // only without a route.
  std::optional<std::string> requested_role =
      clean_optional_text(route ? std::string_view(route->requested_role) : std::string_view(in.requested_role), 32);
  std::optional<std::string> character_id;
  // Passing npos trims the id but sets no length limit.
  if (in.character_id) character_id = clean_optional_text(std::string_view(*in.character_id), std::string::npos);
  const auto cap32 = [](std::size_t n) -> std::int64_t {
    return n > 4294967295u ? 4294967295LL : static_cast<std::int64_t>(n);
  };

  return usage_db::with_usage_db([&](core::Db& db) -> core::Status {
    // Every turn writes one row: the statement is kept prepared with the connection.
    auto stmt = db.cached(kInsertSql);
    if (!stmt) return core::with_context(stmt.error(), "写入 token 统计失败: {}");
    core::Status st = core::ok();
    int i = 0;
    // The index advances with each successful call, so the line order below decides the column:
    // moving or adding one shifts the values after it. After a failure the remaining binds and the
    // step are skipped.
    auto bind = [&](const auto& v) {
      if (st) st = (*stmt)->bind(++i, v);
    };
    bind(event_id);
    bind(created_at);
    bind(*source);
    bind(*status);
    bind(clean_optional_text(in.session_id, 128));
    bind(opt_text(in.request_id, 128));
    bind(clean_optional_text(in.mode, 32));
    bind(requested_role);
    bind(route ? clean_optional_text(route->effective_role, 32) : std::nullopt);
    bind(non_empty(provider_key));
    bind(non_empty(protocol_key));
    bind(non_empty(model_key));
    bind(route ? clean_optional_text(route->base_url, 1024) : std::nullopt);
    bind(prompt_tokens);
    bind(completion_tokens);
    bind(total_tokens);
    // The price is stored with the row even when no token counts are known and the costs stay
    // NULL.
    bind(price ? std::optional<double>(price->prompt_per_million) : std::nullopt);
    bind(price ? std::optional<double>(price->completion_per_million) : std::nullopt);
    bind(price ? std::optional<std::string>(price->currency) : std::nullopt);
    bind(prompt_cost);
    bind(completion_cost);
    bind(total_cost);
    bind(opt_text(src.source, 64));
    bind(opt_text(src.label, 64));
    bind(opt_text(src.platform, 64));
    bind(opt_text(src.chat_id, 128));
    bind(opt_text(src.message_id, 128));
    bind(opt_text(src.event_id, 128));
    bind(cap32(core::char_count(in.user_text)));
    bind(cap32(core::char_count(in.reply_text)));
    bind(cap32(static_cast<std::size_t>(in.attachments_count)));
    bind(opt_text(in.error_message, 2000));
    bind(std::nullopt);  // metadata_json
    bind(character_id);
    if (st) st = usage_db::step_done(**stmt);
    if (!st) return core::with_context(st.error(), "写入 token 统计失败: {}");
    return core::ok();
  });
}

// The status is used up here, so the caller cannot tell whether a row was written.
void record_usage_event(const UsageEventInput& input) {
  if (auto st = try_record_usage_event(input); !st) {
    core::log::warn(kTarget, fmt::format("写入 token 统计失败: {}", st.error().message));
  }
}

}  // namespace zv_stat
