/*
 * Turns one finished chat turn into updates of a role's stored memory and soul text by asking a
 * language model for a JSON answer. A pass collects the stored files, persona and recent dialogue
 * into one user message, parses the reply, gathers the accepted changes in local variables and
 * only then touches the disk. A process-wide mutex is held from the first file read to the last
 * write, the model call included, so a pass sees the results of the one before it. The text
 * helpers keep no state and can be called without that lock.
 */
#include "memory/maintenance_pass.hpp"

#include <fmt/format.h>

#include <mutex>

#include "character/memory_files.hpp"
#include "character/persona.hpp"
#include "character/store.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "llm/blocking.hpp"
#include "llm/messages.hpp"
#include "memory/maintenance.hpp"
#include "memory/text.hpp"
#include "settings/providers.hpp"

namespace memory {

// Both keys are required because an empty content means deletion: an entry that merely lacks
// content must fail the parse, not be read as a request to delete the file.
ZV_RECORD(MemoryDetailUpdate, req("slug", &Self::slug), req("content", &Self::content))

ZV_RECORD(MemorySoulMaintenanceOutput,
          opt("memory_updated", &Self::memory_updated),
          opt("soul_updated", &Self::soul_updated),
          opt("memory_content", &Self::memory_content),
          opt("memory_index_content", &Self::memory_index_content),
          opt("memory_details", &Self::memory_details),
          opt("soul_content", &Self::soul_content))

namespace {

constexpr const char* kUnparsable = "后台记忆维护返回内容无法解析为 JSON";

// The field names promised here must stay equal to the keys of MemorySoulMaintenanceOutput above.
// The record also accepts memory_content, which the prompt does not mention and which serves as a
// fallback for the index text.
constexpr const char* kSystemPrompt =
    "你是“记忆与个性维护器”，只负责根据对话更新记忆与 soul.md。\n"
    "记忆采用两级结构：\n"
    "- memory/index.md：索引文件，每条记忆用 ## {slug} + 一行摘要表示\n"
    "- memory/{slug}.md：子记忆文件，包含该主题的完整详细内容\n"
    "\n"
    "输出必须是 JSON 对象，不要输出 Markdown、解释或额外文本。\n"
    "\n"
    "字段定义：\n"
    "- memory_updated: bool，是否需要更新记忆（索引或子文件）\n"
    "- memory_index_content: string，当 memory_updated=true 时必须给出完整的 index.md 新内容\n"
    "- memory_details: array，当 memory_updated=true 时给出需要更新的子文件列表，每项 { slug: string, content: string "
    "}。content 为完整文件内容，空字符串表示删除该子文件。\n"
    "- soul_updated: bool，是否需要更新 soul.md\n"
    "- soul_content: string，当 soul_updated=true 时必须给出完整新文件内容\n"
    "\n"
    "约束：\n"
    "1) 仅保留长期稳定、跨任务复用的信息，不记录一次性细节。\n"
    "2) 基础人格由“泽维克人格占位符”决定；soul.md "
    "只记录稳定的人格补充、偏好与长期习惯，不要把基础人设整段复制进去，也不要与当前人格设置打架。\n"
    "3) 若无需更新，*_updated 应为 false，并且可省略对应 content 字段。\n"
    "4) 如果更新 soul.md，保持描述鲜明、一致、可执行，避免写成空泛口号。\n"
    "5) slug 使用小写英文+连字符格式（如 user-preferences、project-zelvik、daily-2026-03-29）。\n"
    "6) 索引中每条格式为：## {slug}\\n一行简短摘要\n"
    "7) 严格返回 JSON。";

std::mutex& maintenance_pass_lock() {
  static std::mutex mu;
  return mu;
}

core::Result<std::string> call_fast_model(const std::string& system, const std::string& user) {
  auto route = settings::resolve_role_model("fast");
  if (!route) return core::with_context(route.error(), "后台记忆维护模型调用失败: {}");
  const llm::LlmEndpoint endpoint = llm::endpoint_for(*route);
  auto reply = llm::call_llm(endpoint, {llm::new_system_message(system), llm::new_user_message(user)});
  if (!reply) return core::with_context(reply.error(), "后台记忆维护模型调用失败: {}");
  return reply->content;
}

// Malformed JSON and JSON of the wrong shape both come back as nullopt, and the codec's error text
// is dropped, so the caller can simply go on to its next candidate text.
std::optional<MemorySoulMaintenanceOutput> try_parse(std::string_view text) {
  auto json = core::parse_json(text);
  if (!json) return std::nullopt;
  MemorySoulMaintenanceOutput out;
  std::string err;
  if (!core::Codec<MemorySoulMaintenanceOutput>::read(*json, out, err)) return std::nullopt;
  return out;
}

std::string dialogue_text(const MaintenancePassInput& in) {
  std::vector<std::string> lines;
  // The window is taken before roles are filtered: with 15 entries the loop starts at index 3, and
  // tool or system entries among the last 12 use up places without adding a line.
  const std::size_t from = in.recent.size() > 12 ? in.recent.size() - 12 : 0;
  for (std::size_t i = from; i < in.recent.size(); ++i) {
    const std::string role = core::ascii_lower(core::trim(in.recent[i].role));
    const char* label = role == "user" ? "用户" : role == "assistant" ? "助手" : nullptr;
    if (label) lines.push_back(fmt::format("{}: {}", label, truncate_for_maintenance(in.recent[i].text)));
  }
  // The current turn goes last and does not count towards the 12, so the prompt has a dialogue
  // even when recent is empty.
  lines.push_back(fmt::format("用户: {}", truncate_for_maintenance(in.user_text)));
  lines.push_back(fmt::format("助手: {}", truncate_for_maintenance(in.assistant_text)));
  return core::join(lines, "\n\n");
}

// A detail slug as a file name: the normalised form, or nothing for one that cannot be a detail.
std::optional<std::string> detail_slug(std::string_view raw) {
  std::string slug = character::normalize_memory_slug(core::trim(raw));
  // "index" is refused because memory/index.md is written through its own field; as a detail slug
  // it would name the same file.
  if (slug.empty() || slug == "index") return std::nullopt;
  return slug;
}

}  // namespace

std::string truncate_for_maintenance(std::string_view text) {
  // The limit applies to the kept text alone: 1201 characters become 1200 plus the marker, so the
  // result can be longer than the limit.
  return core::cut_chars(text, kMaintenanceTextChars, "\n...[内容已截断]");
}

core::Status ensure_within_length_cap(std::string_view label, std::string_view content) {
  if (core::char_count(content) > kMaintenanceFileChars)
    return core::fail(fmt::format("{} 长度超过上限（{} 字符），已拒绝写入", label, kMaintenanceFileChars));
  return {};
}

// Tries the strictest reading first and loosens it step by step; a candidate that fails to parse
// falls through to the next one.
core::Result<MemorySoulMaintenanceOutput> parse_maintenance_answer(std::string_view answer) {
  const std::string_view t = core::trim(answer);
  if (auto r = try_parse(t)) return *r;
  if (t.starts_with("```")) {
    const auto lines = core::split(t, "\n");
    std::string inner;
    // Starts at 1 to skip the opening fence together with a language tag such as "json", and stops
    // at the next fence line, so prose after the block is ignored.
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (core::trim_start(lines[i]).starts_with("```")) break;
      std::string_view line = lines[i];
      if (line.ends_with('\r')) line.remove_suffix(1);
      inner.append(line);
      inner += '\n';
    }
    const std::string_view body = core::trim(inner);
    if (!body.empty())
      if (auto r = try_parse(body)) return *r;
  }
  const auto open = t.find('{');
  const auto close = t.rfind('}');
  // For "} {" open is 2 and close is 0; without the order test the unsigned length would wrap
  // around.
  if (open != std::string_view::npos && close != std::string_view::npos && close > open)
    if (auto r = try_parse(t.substr(open, close - open + 1))) return *r;
  return core::fail(kUnparsable);
}

core::Status run_memory_maintenance(const MaintenancePassInput& in) {
  ZV_TRY(changed, run_memory_maintenance_counted(in));
  (void)changed;
  return {};
}

core::Result<int> run_memory_maintenance_counted(const MaintenancePassInput& in) {
  // Returns before taking the lock, so a blank turn never waits behind a running pass.
  if (core::is_blank(in.user_text) || core::is_blank(in.assistant_text)) return 0;
  std::lock_guard pass_lock(maintenance_pass_lock());

  const bool has_role = in.character_id && !core::is_blank(*in.character_id);
  const std::string role_id = has_role ? std::string(core::trim(*in.character_id)) : std::string("zelvik");
  std::optional<character::CharacterConfig> role;
  if (has_role) {
    auto found = character::find_character_by_id(role_id);
    if (!found) {
      // The role was purged after its turn: its folder must not come back.
      core::log::info(kMaintenanceTarget, "角色已不存在，跳过记忆维护", {{"character_id", role_id}, {"session_id", in.session_id}});
      return 0;
    }
    role = std::move(*found);
  }
  // Gets the id as the caller gave it, not role_id: with no role the index and soul are the global
  // files, while the details below are those of "zelvik".
  const auto files = character::load_memory_and_soul_files(in.character_id);
  const std::string persona = character::describe_persona_source(role ? &*role : nullptr);

  std::string details;
  // A failed listing or an unreadable detail only leaves that text out of the prompt; the pass
  // goes on.
  if (auto slugs = character::list_character_memory_slugs(role_id)) {
    for (const auto& slug : *slugs)
      if (auto text = character::load_character_memory_detail(role_id, slug))
        details += fmt::format("\n--- memory/{}.md ---\n{}\n", slug, *text);
  }
  if (details.empty()) details = "\n（暂无子记忆文件）";

  const std::string now = core::format_local(core::clock().now(), "%Y-%m-%d %H:%M:%S");
  const std::string user = fmt::format(
      "当前时间: {}\n当前会话模式: {}\n当前会话ID: {}\n\n[当前泽维克人格占位符]\n{}\n\n[当前 memory/index.md]\n{}\n\n[当前子记忆文件]{}\n\n[当前 "
      "soul.md]\n{}\n\n[最近对话]\n{}\n",
      now, in.mode, in.session_id, persona, files.index_text, details, files.soul_text, dialogue_text(in));

  const auto env = maintenance_env();
  ZV_TRY(answer, env->model_call ? env->model_call(kSystemPrompt, user) : call_fast_model(kSystemPrompt, user));
  ZV_TRY(out, parse_maintenance_answer(*answer));

  // Every check first: a refused answer writes nothing at all.
  std::vector<std::pair<std::string, std::string>> writes;  // slug, content ("" deletes)
  // Points into out, which therefore has to outlive the index write below.
  const std::string* index = nullptr;
  if (out->memory_updated) {
    for (const auto& d : out->memory_details.value_or(std::vector<MemoryDetailUpdate>{})) {
      auto slug = detail_slug(d.slug);
      if (!slug) continue;
      if (!d.content.empty()) ZV_CHECK(ensure_within_length_cap(fmt::format("memory/{}.md", *slug), d.content));
      // Copies the strings, since d belongs to a temporary list that ends with the loop. Order is
      // kept, so of two entries with the same slug the later one is applied last.
      writes.emplace_back(*slug, d.content);
    }
    // An index text is needed even when only details change; the current field wins over
    // memory_content if both are present.
    index = out->memory_index_content ? &*out->memory_index_content : out->memory_content ? &*out->memory_content : nullptr;
    if (!index) return core::fail("memory_updated=true 但缺少 memory_index_content");
    ZV_CHECK(ensure_within_length_cap("memory/index.md", *index));
  }
  if (out->soul_updated) {
    if (!out->soul_content) return core::fail("soul_updated=true 但缺少 soul_content");
    // A whitespace-only soul is refused, so an answer cannot blank the file.
    if (core::is_blank(*out->soul_content)) return core::fail("soul_updated=true 但 soul_content 为空");
    ZV_CHECK(ensure_within_length_cap("soul.md", *out->soul_content));
  }

  int changed = 0;
  // Details go first, then the index, then the soul. A failed write ends the pass at once and
  // leaves the files already written in place.
  for (const auto& [slug, content] : writes) {
    if (content.empty()) {
      // A deletion that does not report success is left uncounted and does not end the pass.
      if (character::delete_character_memory_detail(role_id, slug)) ++changed;
    } else if (auto w = character::write_character_memory_detail(role_id, slug, content); !w) {
      return core::with_context(w.error(), "写入子记忆 {} 失败: {}", slug);
    } else {
      ++changed;
    }
  }
  // Compared with the text loaded at the start, which the lock keeps current with respect to other
  // passes. An answer repeating the same index or soul writes nothing and adds nothing to the
  // count.
  if (index && *index != files.index_text) {
    if (auto w = character::write_text_file_cached(files.index_path, *index); !w)
      return core::with_context(w.error(), "写入 memory/index.md 失败: {}");
    ++changed;
  }
  if (out->soul_updated && *out->soul_content != files.soul_text) {
    if (auto w = character::write_text_file_cached(files.soul_path, *out->soul_content); !w)
      return core::with_context(w.error(), "写入 soul.md 失败: {}");
    ++changed;
  }
  return changed;
}

}  // namespace memory
