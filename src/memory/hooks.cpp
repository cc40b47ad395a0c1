/*
 * Supplies long-term memory to chat prompts and stores new memories from finished exchanges. On
 * the read side, the newest eligible rows are scored, sorted, picked greedily within budgets,
 * counted as used and rendered as text lines. On the write side, a user message passes cheap text
 * rules to become a candidate, which then refreshes an equal entry, disables contradicting ones,
 * merges into a similar one or becomes a new row. Both directions migrate the store first and take
 * their limits from the memory strategy settings. The state they share is the memory_entries
 * table; capture holds the structured memory lock across its lookups and writes.
 */
#include "memory/hooks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "core/clock.hpp"
#include "core/log.hpp"
#include "core/sqlite.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "memory/store.hpp"
#include "memory/text.hpp"
#include "settings/config.hpp"
#include "usage_db/usage_db.hpp"

namespace memory {

namespace {

// Rows come newest first, so once more than 400 are eligible the older ones are not scored at all,
// however relevant they are.
constexpr std::int64_t kInjectCandidates = 400;
constexpr std::size_t kQueryChars = 280;

// Holds no state: it adapts the two free functions below to the hook interface, so the registry
// and direct callers run the same code.
class StructuredMemoryHook final : public MemoryHook {
 public:
  std::string_view name() const override { return kStructuredMemoryHookName; }
  core::Result<std::optional<MemoryInjection>> inject(const MemoryInjectContext& context) const override {
    return inject_structured_memory(context);
  }
  core::Status capture(const MemoryCaptureContext& context) const override { return capture_structured_memory(context); }
};

// Seconds since 1970 of a civil date and time read as written (the zone does not matter: both
// sides of an age are read the same way). Absent unless the text is exactly "%Y-%m-%d %H:%M:%S".
std::optional<std::int64_t> civil_seconds(std::string_view t) {
  // The length test comes first, so the fixed positions read here and below exist.
  if (t.size() != 19 || t[4] != '-' || t[7] != '-' || t[10] != ' ' || t[13] != ':' || t[16] != ':') return std::nullopt;
  // Returns -1 when a character is not a digit, which the range checks below then reject along
  // with real out-of-range values.
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), s = num(17, 2);
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || d > 31 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 || s > 60)
    return std::nullopt;
  // The year is counted from March, so a leap day falls at its end and month lengths need no
  // table. An era is 400 years or 146097 days, and 719468 moves day 0 from 0000-03-01 to
  // 1970-01-01. For 2026-03-10: era 5, yoe 26, doy 9, doe 9505, so 730485 + 9505 - 719468 = 20522
  // days.
  const int yy = y - (mo <= 2);
  const int era = (yy >= 0 ? yy : yy - 399) / 400;
  const int yoe = yy - era * 400;
  const int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  const std::int64_t days = static_cast<std::int64_t>(era) * 146097 + doe - 719468;
  return days * 86400 + h * 3600 + mi * 60 + s;
}

// Turns a time text into a freshness between 0 and 1, measured against one fixed "now", so entries
// scored with the same object are comparable.
struct Hotness {
  std::int64_t now;
  // In days, and also the age at which the value has fallen to one half. It divides below, so it
  // must not be zero; current_hotness keeps it at 1 or more.
  double decay;
  double operator()(std::string_view text) const {
    const auto t = civil_seconds(text);
    if (!t) return 0.5;
    // Whole days only: 23 hours counts as age 0, and a time in the future is clamped to 0 too.
    const std::int64_t age_days = std::max<std::int64_t>(0, (now - *t) / 86400);
    // With a decay of 7, an age of 0 days gives 1.0, 7 days 0.5 and 21 days 0.25.
    return 1.0 / (static_cast<double>(age_days) / decay + 1.0);
  }
};

// Takes a fresh reading of the settings and the clock. A decay that is infinite or not a number
// becomes 1 day, since std::max alone would not bring it back into range.
Hotness current_hotness() {
  const double d = settings::global_config()->general.memory_strategy.hotness_decay_days;
  return Hotness{civil_seconds(memory_now_text()).value_or(0), std::isfinite(d) ? std::max(d, 1.0) : 1.0};
}

// One eligible entry of the loaded rows (by position) and its relevance.
struct Scored {
  // Borrowed from the loaded rows, which must neither move nor be freed while scores are in use.
  const MemoryEntry* entry;
  double score;
};

// Returns nothing for an entry that may not be shown in this turn, otherwise a weighted sum in
// which a higher value ranks first. The sum has no fixed upper bound of 1, and the relevance
// threshold is compared with it on that same scale.
std::optional<Scored> score_entry(const MemoryEntry& e, const MemoryInjectContext& ctx, const std::string& q,
                                  const BigramKeys& q_keys, const Hotness& hot) {
  if (!is_memory_entry_active(e)) return std::nullopt;
  // The fit for global entries, and for a scope word that is neither of the two tested below.
  double scope_fit = 0.78;
  if (e.scope == "session") {
    if (!e.source_session_id || *e.source_session_id != ctx.session_id) return std::nullopt;
    scope_fit = 0.9;
  } else if (e.scope == "workspace") {
    // Two absent workspaces count as equal; the second half dereferences only when both sides hold
    // a value.
    const bool same = e.workspace_id.has_value() == ctx.workspace_id.has_value() &&
                      (!e.workspace_id || *e.workspace_id == *ctx.workspace_id);
    if (!same) return std::nullopt;
    scope_fit = 1.0;
  }
  // A fixed preference by kind: procedural 0.7, semantic 0.574, episodic 0.406, and 0.49 for
  // another kind.
  const double prior = e.memory_type == "semantic"     ? 0.7 * 0.82
                       : e.memory_type == "episodic"   ? 0.7 * 0.58
                       : e.memory_type == "procedural" ? 0.7
                                                       : 0.7 * 0.7;
  const double recency = hot(e.updated_at);
  // An entry that was never used is treated as if its last use had a hotness of 0.45 (0.45 * 0.45
  // = 0.2025), so it ranks above one whose last use is long past.
  const double used = e.last_used_at ? hot(*e.last_used_at) * 0.45 : 0.2025;
  const double manual = core::ascii_iequals(e.source, "manual") ? 0.22 : 0.0;
  double base, weight;
  if (!q.empty()) {
    const double text = bigram_similarity(q_keys, bigram_keys(e.title + " " + e.content)) * 1.9;
    // A tag hits when it occurs as a substring of the query. Each hit adds 0.25 and four reach the
    // cap, so two hits are worth 0.5 * 1.1 = 0.55.
    std::size_t tag_hits = 0;
    for (const auto& t : e.tags) tag_hits += q.find(t) != std::string::npos;
    const double tags = std::min(std::max(0.25 * static_cast<double>(tag_hits), 0.0), 1.0) * 1.1;
    base = e.confidence * 0.6 + (e.salience * 0.7 + (recency * 0.5 + (scope_fit * 0.8 + (text + tags) + prior)));
    weight = 0.28;
  } else {
    // Without a query there is no text or tag part, and salience and recency weigh more. A global
    // semantic entry updated today with confidence 0.7 and salience 0.6 gets 0.312 + 0.28 + 0.48 +
    // 0.7 + 0.574 = 2.346; if never used or counted, usage adds 0.2025 * 0.25, for about 2.40.
    base = scope_fit * 0.4 + (e.confidence * 0.4 + (e.salience * 0.8 + (recency * 0.7 + prior)));
    weight = 0.25;
  }
  // The logarithm flattens frequent use: 19 hits give about 0.5 * 0.55 = 0.27, and from 403 hits
  // on the part stays at 0.55. Together with a last use today (0.45) that makes exactly the 1.0 of
  // the clamp.
  double usage = std::min(std::max(std::log(static_cast<double>(e.hit_count) + 1.0) / 6.0, 0.0), 1.0) * 0.55 + used;
  usage = std::clamp(usage, 0.0, 1.0);
  const double score = manual + (usage * weight + base);
  return Scored{&e, score};
}

// Adds one use to each given id and stamps the time in a single UPDATE. Returns nothing: a failure
// is only logged, because lost statistics must not cost the turn its memory block.
void count_hits(const std::vector<std::string>& ids) {
  std::vector<std::string> kept;
  for (const auto& id : ids)
    if (auto t = core::trim(id); !t.empty()) kept.emplace_back(t);
  if (kept.empty()) return;
  auto migrated = ensure_memory_store_migrated();
  core::Status s = migrated;
  if (s) {
    std::string placeholders;
    // ?1 is the time, so ids start at ?2: three ids give "?2, ?3, ?4". The bind loop below uses
    // the same offset of 2, and the two must change together.
    for (std::size_t i = 0; i < kept.size(); ++i) placeholders += (i ? ", ?" : "?") + std::to_string(i + 2);
    const std::string sql = "\nUPDATE memory_entries\nSET\n  hit_count = COALESCE(hit_count, 0) + 1,\n  last_used_at = ?1\nWHERE id IN (" +
                            placeholders + ")\n";
    const std::string now = memory_now_text();
    s = usage_db::with_usage_db([&](core::Db& db) -> core::Status {
      // The inner lambda gathers the early returns of prepare, bind and step in one place, so they
      // share one error prefix.
      auto b = [&]() -> core::Status {
        ZV_TRY(stmt, db.prepare(sql));
        ZV_CHECK(stmt->bind(1, now));
        for (std::size_t i = 0; i < kept.size(); ++i) ZV_CHECK(stmt->bind(static_cast<int>(i + 2), kept[i]));
        return usage_db::step_done(*stmt);
      }();
      if (!b) return core::with_context(b.error(), "批量更新记忆命中失败: {}");
      return {};
    });
  }
  if (!s) core::log::warn(kTarget, fmt::format("更新记忆命中统计失败: {}", s.error().message));
}

// Keywords of the capture rule, checked in this order.
bool has_intent(std::string_view s) {
  return contains_any(s, {"记住", "以后", "偏好", "习惯", "请保持", "请用", "尽量", "不要", "别", "总是", "我叫", "叫我", "这个项目", "这个仓库", "当前项目", "本项目"});
}

// These lists serve twice: for the contradiction test, and as search words when capture loads rows
// that may conflict. A word added here therefore widens both.
const std::initializer_list<std::string_view> kConciseWords = {"简洁", "简短", "精炼", "要点"};
const std::initializer_list<std::string_view> kVerboseWords = {"详细", "展开", "全面", "长一些"};
const std::initializer_list<std::string_view> kChineseWords = {"中文", "汉语"};
const std::initializer_list<std::string_view> kEnglishWords = {"英文", "英语", "english"};

bool has_concise(std::string_view s) { return contains_any(s, kConciseWords); }
bool has_verbose(std::string_view s) { return contains_any(s, kVerboseWords); }
bool has_chinese(std::string_view s) { return contains_any(s, kChineseWords); }
bool has_english(std::string_view s) { return contains_any(s, kEnglishWords); }

// Symmetric in its arguments. Only two opposites are known, short against long answers and Chinese
// against English; "以后回答请尽量简洁一点" contradicts "以后回答请详细一些" through 简洁 and 详细.
bool contradicts(std::string_view a, std::string_view b) {
  return (has_concise(a) && has_verbose(b)) || (has_verbose(a) && has_concise(b)) ||
         (has_chinese(a) && has_english(b)) || (has_english(a) && has_chinese(b));
}

struct Candidate {
  std::string title, content, kind, scope;
  // Set only when scope is "workspace".
  std::optional<std::string> workspace;
  std::vector<std::string> tags;
  double salience, confidence;
};

// Decides from the text alone, without the store, whether an exchange is worth remembering and how
// it is classified. Returning nothing is the ordinary result, not an error.
std::optional<Candidate> capture_candidate(const MemoryCaptureContext& ctx) {
  if (ctx.mode != "chat" && ctx.mode != "agent") return std::nullopt;
  if (core::is_blank(ctx.user_content) || core::is_blank(ctx.assistant_reply)) return std::nullopt;
  std::string u(core::trim(collapse_white_space(ctx.user_content)));
  // Length is counted in characters, not bytes: "记住这个" has 4 and is dropped, "以后回答都用中文" has
  // exactly 8 and passes. Questions are recognised by either form of the question mark.
  if (core::char_count(u) < 8 || u.ends_with("?") || u.ends_with("？")) return std::nullopt;
  if (!has_intent(u)) return std::nullopt;
  Candidate c;
  // Intent was tested on the whole message, but kind, scope and tags below look only at these
  // first 160 characters, so they describe what is really stored.
  c.content = std::string(core::utf8_prefix(u, 160));
  c.title = std::string(core::utf8_prefix(c.content, 22));
  c.kind = contains_any(c.content, {"以后", "请", "不要", "别", "务必", "必须", "优先", "记住", "习惯", "偏好"}) ? "procedural"
                                                                                                            : "semantic";
  std::optional<std::string> ws;
  if (ctx.workspace_id) ws = truncate_chars(std::string(*ctx.workspace_id), 256);
  const bool project = contains_any(c.content, {"这个项目", "这个仓库", "当前项目", "本项目", "这个代码库"});
  // A project rule given outside a workspace has nothing to be tied to and becomes global.
  c.scope = project && ws ? "workspace" : "global";
  if (c.scope == "workspace") c.workspace = ws;
  std::vector<std::string> tags;
  // Opposite wishes get the same tag on purpose of the conflict pass: a shared tag marks two
  // entries as related, so "简洁" can displace "详细" even when the sentences differ. The language tag
  // below works the same way.
  if (contains_any(c.content, {"简洁", "简短", "精炼"})) tags.push_back("输出风格");
  if (contains_any(c.content, {"详细", "展开", "全面"})) tags.push_back("输出风格");
  if (contains_any(c.content, {"不要", "别", "禁止"})) tags.push_back("禁忌");
  if (contains_any(c.content, {"我叫", "叫我"})) tags.push_back("称呼");
  if (contains_any(c.content, {"中文", "英文", "英语"})) tags.push_back("语言偏好");
  if (contains_any(c.content, {"这个项目", "这个仓库", "当前项目", "本项目"})) tags.push_back("项目约束");
  if (tags.empty()) tags.push_back("偏好");
  c.tags = normalize_memory_tags(tags);
  c.salience = c.kind == "procedural" ? 0.85 : 0.72;
  // Reads the full original message, so an emphatic word beyond the 160 stored characters still
  // raises the confidence.
  c.confidence = contains_any(ctx.user_content, {"以后", "务必", "一定", "请保持", "记住"}) ? 0.82 : 0.7;
  return c;
}

// Overwrites an existing entry with the candidate while keeping its id, creation time and use
// statistics. Session and role are replaced only when given.
void refresh(MemoryEntry& e, const Candidate& c, const std::optional<std::string>& session,
             const std::optional<std::string>& role, const std::string& now) {
  e.title = c.title;
  e.content = c.content;
  e.tags = c.tags;
  e.memory_type = c.kind;
  e.scope = c.scope;
  e.workspace_id = c.workspace;
  e.salience = c.salience;
  e.confidence = c.confidence;
  e.updated_at = now;
  // Clearing this together with setting enabled brings back an entry that had been switched off or
  // invalidated.
  e.invalidated_at.reset();
  e.enabled = true;
  if (session) e.source_session_id = session;
  if (role) e.character_id = role;
  // A source that is already set stays, so a refreshed manual entry remains manual and is still
  // kept out of the merge pass.
  if (core::is_blank(e.source)) e.source = "auto";
}

}  // namespace

const std::vector<std::unique_ptr<MemoryHook>>& memory_hook_registry() {
  // A local static is initialised once even when several threads arrive together. The vector is
  // filled by push_back because an initializer list would have to copy the unique_ptrs.
  static const std::vector<std::unique_ptr<MemoryHook>> hooks = [] {
    std::vector<std::unique_ptr<MemoryHook>> v;
    v.push_back(std::make_unique<StructuredMemoryHook>());
    return v;
  }();
  return hooks;
}

double rank_memory_by_hotness(std::string_view time_text) { return current_hotness()(time_text); }

// White space is collapsed before the cut, so padding does not use up the character limit.
std::string normalize_memory_query(std::string_view query) { return std::string(core::utf8_prefix(collapse_white_space(query), kQueryChars)); }

// Returns an empty optional both when no row is eligible and when none survives threshold and
// budgets; in either case no use is counted.
core::Result<std::optional<MemoryInjection>> inject_structured_memory(const MemoryInjectContext& ctx) {
  ZV_CHECK(ensure_memory_store_migrated());
  std::string sql = "SELECT " + std::string(kMemoryEntryColumns) +
                    " FROM memory_entries WHERE enabled = 1 AND (invalidated_at IS NULL OR TRIM(invalidated_at) = '')";
  std::vector<SqlParam> params;
  // Gives the number of the next parameter, so it must be called before that value is appended.
  // With role and workspace the numbers are role ?1, workspace ?2, session ?3, limit ?4; with
  // neither, session ?1 and limit ?2.
  auto next = [&] { return std::to_string(params.size() + 1); };
  if (ctx.character_id) {
    sql += " AND (character_id = ?" + next() + " OR character_id IS NULL)";
    params.emplace_back(std::string(*ctx.character_id));
  }
  if (ctx.workspace_id) {
    sql += " AND (scope = 'global' OR (scope = 'workspace' AND workspace_id = ?" + next();
    params.emplace_back(std::string(*ctx.workspace_id));
    sql += ") OR (scope = 'session' AND source_session_id = ?" + next() + "))";
  } else {
    sql += " AND (scope = 'global' OR (scope = 'session' AND source_session_id = ?" + next() + "))";
  }
  // Belongs to the session placeholder that both branches above wrote last.
  params.emplace_back(std::string(ctx.session_id));
  sql += " ORDER BY updated_at DESC LIMIT ?" + next();
  params.emplace_back(kInjectCandidates);
  // Values are bound rather than written into the text, so the SQL has just four forms, by
  // presence of role and workspace, which suits keeping the statement prepared.
  ZV_TRY(rows, usage_db::with_usage_db(
       [&](core::Db& db) {
         return query_memory_rows(db, sql, params, "查询提示词记忆失败", "解析提示词记忆失败", kInjectCandidates,
                                  Prepared::kept);
       }));
  if (rows->empty()) return std::optional<MemoryInjection>();

  const std::string q = ctx.query ? normalize_memory_query(*ctx.query) : std::string();
  const MemoryStrategyLimits limits = effective_memory_strategy();
  const Hotness hot = current_hotness();
  const BigramKeys q_keys = bigram_keys(q);
  std::vector<Scored> scored;
  scored.reserve(rows->size());
  for (auto& e : *rows)
    if (auto s = score_entry(e, ctx, q, q_keys, hot)) scored.push_back(*s);
  // Equal scores put the newer entry first; the fixed-width time format lets plain string
  // comparison order by time. Entries still equal keep the order of the query.
  std::stable_sort(scored.begin(), scored.end(), [](const Scored& a, const Scored& b) {
    if (a.score > b.score) return true;
    if (a.score < b.score) return false;
    return a.entry->updated_at > b.entry->updated_at;
  });

  std::vector<const MemoryEntry*> taken;
  std::size_t used = 0;
  std::uint32_t procedural = 0, semantic = 0, episodic = 0;
  for (const auto& s : scored) {
    // The threshold applies only with a query, since scores without one lack the text and tag
    // parts.
    if (!q.empty() && s.score < limits.relevance_threshold) continue;
    if (taken.size() >= limits.max_prompt_entries) break;
    const std::string& kind = s.entry->memory_type;
    // A kind outside these three has no counter and so no quota; the quota value chosen for it
    // below is not consulted.
    std::uint32_t* counter = kind == "procedural" ? &procedural : kind == "semantic" ? &semantic : kind == "episodic" ? &episodic : nullptr;
    const std::uint32_t quota = kind == "procedural" ? limits.procedural_quota
                                : kind == "semantic" ? limits.semantic_quota
                                                     : limits.episodic_quota;
    if (counter && *counter >= quota) continue;
    // An estimate of the rendered line: 24 for the fixed parts, title and content in characters,
    // tags in bytes. Title "ses" with content "会话" and no tags costs 24 + 3 + 2 = 29.
    std::size_t cost = 24 + core::char_count(s.entry->title) + core::char_count(s.entry->content);
    for (const auto& t : s.entry->tags) cost += t.size();
    // The best entry is taken even when it alone exceeds the budget, so one long memory is not
    // lost. Later ones that do not fit are passed over rather than ending the loop, as a shorter
    // one may still fit.
    if (used + cost > limits.max_prompt_chars && !taken.empty()) continue;
    used += cost;
    taken.push_back(s.entry);
    if (counter) ++*counter;
  }
  if (taken.empty()) return std::optional<MemoryInjection>();

  std::vector<std::string> ids;
  for (const auto* e : taken) ids.push_back(e->id);
  count_hits(ids);

  std::vector<std::string> lines;
  lines.push_back(fmt::format("以下为结构化记忆（跨会话共享，当前会话 {}）：", ctx.session_id));
  lines.push_back(fmt::format("当前模式：{}", ctx.mode));
  if (!q.empty()) lines.push_back(fmt::format("当前任务检索关键词：{}", q));
  lines.push_back("这些记忆已自动注入，请优先遵循；若用户要求明显变化，应及时更新相关记忆。");
  lines.emplace_back();
  for (const auto* e : taken) {
    const std::string tags = e->tags.empty() ? "" : fmt::format(" [标签: {}]", core::join(e->tags, ", "));
    // Only workspace entries are labelled as such; a session entry also reads "global", as in "-
    // (ses) [semantic|global] ses：会话".
    lines.push_back(fmt::format("- ({}) [{}|{}] {}：{}{}", e->id, e->memory_type,
                                e->scope == "workspace" ? "workspace" : "global", e->title, e->content, tags));
  }
  return std::optional(MemoryInjection{std::string(kStructuredMemoryHookName), std::string(kStructuredMemoryTitle),
                                       core::join(lines, "\n")});
}

// Tries the outcomes in a fixed order: equal entry refreshed, contradicting entries disabled,
// similar entry overwritten, new entry added. The text rules run before the store is touched, so
// ordinary messages cost no database work.
core::Status capture_structured_memory(const MemoryCaptureContext& ctx) {
  const auto c = capture_candidate(ctx);
  if (!c) return {};
  if (auto m = ensure_memory_store_migrated(); !m) return m;
  const MemoryStrategyLimits limits = effective_memory_strategy();
  const std::optional<std::string> session = truncate_chars(std::string(ctx.session_id), 128);
  const std::optional<std::string> role =
      ctx.character_id ? std::optional<std::string>(std::string(*ctx.character_id)) : std::nullopt;
  const std::string now = memory_now_text();

  // Held until return, so that between the duplicate lookup and the save no other holder of this
  // lock can store the same sentence.
  std::lock_guard lock(structured_memory_lock());
  // Only the same role's entries take part: another role's memory is never touched.
  ZV_TRY(dup, find_duplicate_memory_entry(memory_content_key(c->content), c->kind, c->scope, c->workspace, session, role));
  if (*dup) {
    refresh(**dup, *c, session, role, now);
    return save_memory_entry(**dup);
  }
  // The conflict and merge passes read only the rows that can take part in them: entries that
  // may be merged into, and entries holding a word that contradicts the new content.
  std::vector<std::string_view> conflict_words;
  auto add_words = [&](std::initializer_list<std::string_view> words) { conflict_words.insert(conflict_words.end(), words); };
  if (has_concise(c->content)) add_words(kVerboseWords);
  if (has_verbose(c->content)) add_words(kConciseWords);
  if (has_chinese(c->content)) add_words(kEnglishWords);
  if (has_english(c->content)) add_words(kChineseWords);
  ZV_TRY(loaded, query_capture_candidates(c->scope, c->workspace, session, role, c->kind, conflict_words));
  struct Mine {
    // Points into the loaded rows, which must not be resized while this is used.
    MemoryEntry* entry;
    BigramKeys keys;
  };
  std::vector<Mine> mine;
  // The role must be equal, with an absent role matching only an absent one. This is stricter than
  // injection, which also shows entries of no role to every role.
  for (auto& e : *loaded)
    if (e.character_id == role && is_memory_entry_active(e) && memory_entry_matches_scope(e, c->scope, c->workspace, session))
      mine.push_back({&e, bigram_keys(e.content)});
  const BigramKeys c_keys = bigram_keys(c->content);

  for (auto& [entry, keys] : mine) {
    MemoryEntry& e = *entry;
    const bool shares_tag = std::any_of(e.tags.begin(), e.tags.end(), [&](const std::string& t) {
      return std::find(c->tags.begin(), c->tags.end(), t) != c->tags.end();
    });
    // Being related is not enough: an entry is disabled only if its wording also contradicts the
    // new content.
    const bool related = shares_tag || bigram_similarity(c_keys, keys) > limits.iteration_conflict_overlap_threshold;
    if (!related || !contradicts(c->content, e.content)) continue;
    // Changed in the loaded row itself, so the merge pass below sees the entry as inactive and
    // cannot revive it as a merge target.
    e.enabled = false;
    e.invalidated_at = now;
    e.updated_at = now;
    if (auto s = save_memory_entry(e); !s) return s;
  }

  MemoryEntry* best = nullptr;
  // Lies below the similarity of a real match, and the strict comparison keeps the first of
  // several equally similar entries.
  double best_sim = -1;
  for (auto& [entry, keys] : mine) {
    MemoryEntry& e = *entry;
    // The stored kind is normalised before comparing because a row may hold a loose form such as "
    // Procedural ".
    if (!is_memory_entry_active(e) || normalize_memory_kind(e.memory_type, "semantic") != c->kind) continue;
    // Only automatic entries, including sources like "auto-import", may be overwritten by a
    // similar sentence; text a user entered by hand stays and the new entry is stored beside it.
    if (e.source.size() < 4 || !e.source.starts_with("auto")) continue;
    const double sim = bigram_similarity(c_keys, keys);
    if (sim >= limits.iteration_similarity_threshold && sim > best_sim) {
      best = &e;
      best_sim = sim;
    }
  }
  if (best) {
    refresh(*best, *c, session, role, now);
    return save_memory_entry(*best);
  }

  MemoryEntry e;
  e.id = core::uuid_v4();
  e.title = c->title;
  e.content = c->content;
  e.tags = c->tags;
  e.source = "auto";
  e.memory_type = c->kind;
  e.scope = c->scope;
  e.workspace_id = c->workspace;
  e.created_at = now;
  e.updated_at = now;
  e.source_session_id = session;
  e.salience = c->salience;
  e.confidence = c->confidence;
  e.character_id = role;
  if (auto s = save_memory_entry(e); !s) return s;
  // Needed only on this path, the one that adds a row; refreshing and invalidating leave the count
  // unchanged.
  return enforce_entry_limit();
}

std::string build_memory_hook_block(const std::vector<std::unique_ptr<MemoryHook>>& hooks,
                                    const MemoryInjectContext& context) {
  std::string block;
  for (const auto& hook : hooks) {
    auto r = hook->inject(context);
    if (!r) {
      core::log::warn(kTarget, fmt::format("记忆外挂注入失败: {}", r.error().message), {{"addon", hook->name()}});
      continue;
    }
    if (!*r) continue;
    // Each block already ends with a line break, so this second one leaves an empty line between
    // two blocks and none before the first.
    if (!block.empty()) block += '\n';
    block += fmt::format("[{}] {}\n{}\n", (*r)->name, (*r)->title, (*r)->content);
  }
  return block.empty() ? std::string(kNoStructuredMemory) : block;
}

std::string build_memory_hook_block(const MemoryInjectContext& context) {
  return build_memory_hook_block(memory_hook_registry(), context);
}

void run_memory_extractor_hooks(std::string_view mode, std::string_view session_id,
                                const std::optional<std::string>& workspace_id, std::string_view user_text,
                                std::string_view assistant_text, const std::optional<std::string>& character_id) {
  if (!settings::global_config()->general.memory_strategy.auto_extract_enabled) return;
  // Holds views of the arguments, which is enough because the hooks run before this function
  // returns; a hook that kept the context for later would have to copy the texts.
  MemoryCaptureContext ctx;
  ctx.mode = mode;
  ctx.session_id = session_id;
  if (workspace_id) ctx.workspace_id = *workspace_id;
  ctx.user_content = user_text;
  ctx.assistant_reply = assistant_text;
  if (character_id) ctx.character_id = *character_id;
  for (const auto& hook : memory_hook_registry()) {
    if (auto r = hook->capture(ctx); !r)
      core::log::warn(kTarget, fmt::format("记忆外挂抽取失败: {}", r.error().message), {{"addon", hook->name()}});
  }
}

}  // namespace memory
