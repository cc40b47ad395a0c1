// list_skills, load_skill, read_character_memory_detail and recall_chat_history.

#include "agent/skill_tools.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "character/memory_files.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/session.hpp"
#include "skills/catalog.hpp"
#include "skills/installed.hpp"

namespace agent {

namespace {

// Treats an absent and an empty character id alike: both select the default role, under which
// memory details and past sessions are then looked up.
std::string role_of(const ToolExecutionContext& ctx) {
  return ctx.character_id && !ctx.character_id->empty() ? *ctx.character_id : std::string(kDefaultCharacterId);
}

// The mark brings its own trailing blank, so a built-in skill, which gets an empty mark, leaves no
// gap before its name in the list.
const char* source_mark(skills::SkillSource s) {
  switch (s) {
    case skills::SkillSource::UserCreated: return "[自建] ";
    case skills::SkillSource::Imported: return "[导入] ";
    case skills::SkillSource::Builtin: break;
  }
  return "";
}

// Names the built-in source too, unlike source_mark: load_skill prints the source on a line of its
// own, which would otherwise end after the colon.
const char* source_word(skills::SkillSource s) {
  switch (s) {
    case skills::SkillSource::UserCreated: return "自建";
    case skills::SkillSource::Imported: return "导入";
    case skills::SkillSource::Builtin: break;
  }
  return "内置";
}

// Byte offsets of the character starts of UTF-8 text, with its length at the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  // UTF-8 continuation bytes have 10 as their top two bits, so any other byte starts a character.
  // "a字b" gives 0, 1, 4, 5: the character count is size() - 1, and character i ends at entry i +
  // 1.
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) out.push_back(i);
  out.push_back(s.size());
  return out;
}

// Counted on each side of the match, with the keyword itself on top.
constexpr std::size_t kExcerptChars = 120;
constexpr std::size_t kMaxExcerpts = 3;
constexpr std::size_t kSessionsSearched = 200;
constexpr std::size_t kMessagesRead = 200;

// One session while it is being scored. A score of 0 means no keyword matched so far; has_summary
// keeps the second pass of recall_chat_history_tool away from its messages.
struct Candidate {
  std::string title;
  std::string time;
  std::vector<std::string> excerpts;
  std::size_t score = 0;
  bool has_summary = false;
  std::string id;
};

// Drops empty excerpts, repeats and whatever comes after the third. Repeats are common: two
// keywords in one short text both give that whole text as their window.
void add_excerpt(Candidate& c, std::string excerpt) {
  if (excerpt.empty() || c.excerpts.size() >= kMaxExcerpts) return;
  if (std::find(c.excerpts.begin(), c.excerpts.end(), excerpt) != c.excerpts.end()) return;
  c.excerpts.push_back(std::move(excerpt));
}

// Content is either plain text or an array of parts. From an array, only objects with a non-blank
// "text" string count, joined by line breaks; anything else gives an empty string, at which the
// caller skips the message.
std::string message_text(const core::Json& content) {
  if (content.is_string()) return std::string(core::trim(content.as_string()));
  if (!content.is_array()) return {};
  std::vector<std::string> parts;
  for (const auto& part : content.items()) {
    if (!part.is_object()) continue;
    const core::Json* t = part.find("text");
    if (t && t->is_string() && !core::is_blank(t->as_string())) parts.emplace_back(core::trim(t->as_string()));
  }
  return core::join(parts, "\n");
}

}  // namespace

ToolResult list_skills_tool() {
  auto snap = skills::load_installed_skills();
  if (!snap) return tool_result_failure(fmt::format("读取已安装技能失败: {}", snap.error().message));
  const std::set<std::string> installed(snap->installed_ids.begin(), snap->installed_ids.end());
  std::vector<skills::PluginListItem> entries;
  // Built-in skills come first in catalogue order, then the plugin records. Both are filtered by
  // the installed ids, so a record alone does not make a skill appear.
  for (const auto& row : skills::builtin_plugin_catalog())
    if (installed.contains(row.id)) entries.push_back(skills::build_skill_entry(row));
  for (const auto& rec : snap->plugin_records)
    if (installed.contains(rec.id)) entries.push_back(skills::to_plugin_list_item(rec));
  if (entries.empty()) return tool_text_result("当前没有已安装技能。请先在插件中心安装后再使用。");
  std::string out = fmt::format("共 {} 个已安装技能:\n", entries.size());
  for (const auto& e : entries)
    out += fmt::format("\n- [{}] {}{} ({}) v{} | {} | {}", e.id, source_mark(e.source), e.name, e.skill_name, e.version,
                       e.category, e.description);
  return tool_text_result(std::move(out));
}

ToolResult load_skill_tool(const core::Json& args) {
  auto arg = required_string_arg(args, "skill");
  if (!arg) return arg.error();
  const std::string_view query = core::trim(*arg);
  if (query.empty()) return tool_result_failure("参数 skill 不能为空");
  // Reading comes before the install check, as the query may be a skill name and only the skill
  // found tells its id. It also lets the refusal name the skill, while an unknown one fails here
  // with the reader's own message.
  auto skill = skills::read_skill_content(query);
  if (!skill) return tool_result_failure(skill.error().message);
  auto ids = skills::installed_skill_id_set();
  if (!ids) return tool_result_failure(fmt::format("读取插件安装状态失败: {}", ids.error().message));
  if (!ids->contains(skill->id))
    return tool_result_failure(
        fmt::format("技能未安装: {} ({})。请先在插件中心安装后再使用。", skill->name, skill->id));
  return tool_text_result(fmt::format("技能: {} ({})\n版本: {}\n分类: {}\n作者: {}\n来源: {}\n\n{}", skill->name,
                                      skill->skill_name, skill->version, skill->category, skill->author,
                                      source_word(skill->source), core::trim(skill->content)));
}

ToolResult read_character_memory_detail_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  const core::Json* slug = args.is_object() ? args.find("slug") : nullptr;
  // A missing slug, one of another type and a blank one share one message; the tests run in this
  // order so that as_string is reached only for a string.
  if (!slug || !slug->is_string() || core::is_blank(slug->as_string())) return tool_result_failure("参数 slug 不能为空");
  auto text = character::load_character_memory_detail(role_of(ctx), core::trim(slug->as_string()));
  if (!text) return tool_result_failure(text.error().message);
  return tool_text_result(std::move(*text));
}

// Matches substrings, not words: "go" is found in "good". A keyword given twice is returned twice
// and so counts twice in a score. An empty keyword would match any text.
std::vector<std::string> find_matching_keywords(std::string_view text, const std::vector<std::string>& keywords) {
  const std::string lower = core::unicode_lower(text);
  std::vector<std::string> out;
  for (const auto& k : keywords)
    if (lower.find(core::unicode_lower(k)) != std::string::npos) out.push_back(k);
  return out;
}

std::string make_match_excerpt(std::string_view text, std::string_view keyword) {
  // The search runs on lower-cased copies but the excerpt is cut from the text as given, so the
  // byte offset found here has to be mapped back to a character of that text.
  const std::string lower = core::unicode_lower(text);
  const std::string lower_keyword = core::unicode_lower(keyword);
  const std::size_t at = lower.find(lower_keyword);
  if (at == std::string::npos) return {};
  const auto starts = char_starts(text);
  const std::size_t total = starts.size() - 1;
  // Lower-casing may change byte lengths; a position that is no character start of the text
  // itself falls back to the start.
  std::size_t pos = 0;
  // The last entry of starts is the length, not a character, hence end() - 1. For "字Rust" and
  // "rust", at is 3 and starts begins 0, 3, so pos becomes 1.
  if (auto it = std::lower_bound(starts.begin(), starts.end() - 1, at); it != starts.end() - 1 && *it == at)
    pos = static_cast<std::size_t>(it - starts.begin());
  const std::size_t keyword_chars = char_starts(keyword).size() - 1;
  // Compared before subtracting, as the values are unsigned. A six-character match at 500 in 806
  // characters gives from 380 and to 626.
  const std::size_t from = pos > kExcerptChars ? pos - kExcerptChars : 0;
  const std::size_t to = std::min(total, pos + keyword_chars + kExcerptChars);
  // When to equals total, starts[to] is the text's length, so the window may run to the very end.
  std::string out(core::trim(text.substr(starts[from], starts[to] - starts[from])));
  if (pos > kExcerptChars) out = "…" + out;
  if (to < total) out += "…";
  return out;
}

ToolResult recall_chat_history_tool(const core::Json& args, const ToolExecutionContext& ctx) {
  const core::Json* q = args.is_object() ? args.find("query") : nullptr;
  if (!q || !q->is_string() || core::is_blank(q->as_string())) return tool_result_failure("参数 query 不能为空");
  const std::string query(core::trim(q->as_string()));
  std::vector<std::string> keywords;
  {
    // Split at Unicode white space, the same set trim uses.
    std::string_view rest = query;
    // trim_start removes the separators and ends the loop once nothing is left, so each pass
    // starts at a visible character and yields a non-empty keyword. "rust 所有权" gives "rust" and
    // "所有权".
    while (!(rest = core::trim_start(rest)).empty()) {
      std::size_t end = 0;
      while (end < rest.size()) {
        std::size_t len = 1;
        const auto b = static_cast<unsigned char>(rest[end]);
        // The lead byte tells the character's length, so that a wide blank of several bytes is
        // tested whole.
        if (b >= 0xF0) len = 4;
        else if (b >= 0xE0) len = 3;
        else if (b >= 0xC0) len = 2;
        // A sequence cut off at the end of the query must not push end past rest.size(), or the
        // later rest.substr(end) would throw.
        len = std::min(len, rest.size() - end);
        if (core::is_blank(rest.substr(end, len))) break;
        end += len;
      }
      keywords.emplace_back(rest.substr(0, end));
      rest = rest.substr(end);
    }
  }
  if (keywords.empty()) return tool_result_failure("搜索关键词不能为空");
  std::size_t max_results = 5;
  // Only an unsigned integer counts: 0 becomes 1 and 50 becomes 10, while any other type leaves
  // the default of 5.
  if (const core::Json* m = args.find("max_results"); m && m->type() == core::Json::Type::UInt)
    max_results = std::clamp<std::uint64_t>(m->as_uint(), 1, 10);

  const auto sessions = session::list_session_infos(0, kSessionsSearched, role_of(ctx));
  if (sessions.empty()) return tool_text_result("没有找到任何历史会话。");

  std::vector<Candidate> candidates;
  for (const auto& s : sessions) {
    const bool titled = s.title && !core::is_blank(*s.title);
    if (!titled && s.message_count == 0) continue;
    Candidate c;
    c.id = s.id;
    // The title built from the id is searched like a real one, so a keyword found in it also
    // scores.
    c.title = titled ? *s.title : fmt::format("会话 {}", core::utf8_prefix(s.id, 12));
    c.time = s.created_at.value_or("未知时间");
    // Two keywords in the title give 6; one of them also in the summary makes 8.
    c.score = 3 * find_matching_keywords(c.title, keywords).size();
    if (s.context_compression) {
      c.has_summary = true;
      const std::string& summary = s.context_compression->summary;
      const auto hits = find_matching_keywords(summary, keywords);
      c.score += 2 * hits.size();
      for (const auto& k : hits) add_excerpt(c, make_match_excerpt(summary, k));
      // With a summary the score is settled here. A session without one stays at 0, as its
      // messages are still to be read.
      if (c.score == 0) continue;
    }
    candidates.push_back(std::move(c));
  }
  for (auto& c : candidates) {
    if (c.has_summary) continue;
    for (const auto& m : session::read_last_session_messages(c.id, kMessagesRead)) {
      // The third excerpt ends the reading and with it the growth of the score: one keyword in
      // many differing messages brings 3, as much as in the title.
      if (c.excerpts.size() >= kMaxExcerpts) break;
      if (m.role != "user" && m.role != "assistant") continue;
      const std::string text = message_text(m.content);
      if (text.empty()) continue;
      const auto hits = find_matching_keywords(text, keywords);
      if (hits.empty()) continue;
      c.score += hits.size();
      for (const auto& k : hits) add_excerpt(c, make_match_excerpt(text, k));
    }
  }
  std::erase_if(candidates, [](const Candidate& c) { return c.score == 0; });
  if (candidates.empty()) return tool_text_result(fmt::format("没有在历史会话中找到与「{}」相关的内容。", query));
  // Stable, so that sessions of equal score keep the order in which they were listed.
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) { return a.score > b.score; });
  // Cut only after sorting, so the best ones remain; the count in the heading is the number shown,
  // not the number found.
  if (candidates.size() > max_results) candidates.resize(max_results);
  std::string out = fmt::format("找到 {} 个相关历史会话：\n", candidates.size());
  for (const auto& c : candidates) {
    out += fmt::format("\n---\n会话：{}\n时间：{}\n", c.title, c.time);
    // A session found by its title alone has no excerpts and gets no excerpt heading.
    if (!c.excerpts.empty()) {
      out += "匹配内容：\n";
      for (const auto& e : c.excerpts) out += fmt::format("- {}\n", e);
    }
  }
  out += "---\n";
  return tool_text_result(std::move(out));
}

}  // namespace agent
