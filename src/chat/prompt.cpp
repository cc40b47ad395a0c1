/*
 * Assembles the system prompt of a turn and holds the text and hash helpers it needs.
 * build_system_prompt gathers memory, persona, the user's own prompt file and, in agent mode,
 * skills, fills them into built-in templates and adds a footer. Sources that are blank or, for
 * skills and the prompt file, cannot be read turn into a short notice within the prompt, so
 * building goes on. siphash13 makes the context tag here and also shortens long pet session ids in
 * pet.cpp, so its output must stay the same.
 */
#include "chat/prompt.hpp"

#include <fmt/format.h>

#include <chrono>
#include <set>

#include "character/memory_files.hpp"
#include "character/persona.hpp"
#include "chat/prompt_texts.hpp"
#include "core/clock.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "memory/hooks.hpp"
#include "session/session.hpp"
#include "settings/config.hpp"
#include "skills/installed.hpp"

namespace chat {

namespace {

constexpr std::size_t kCustomPromptChars = 8000;
constexpr std::size_t kQueryChars = 280;

// b must lie between 1 and 63, as shifting a 64-bit value by 64 is undefined; the rounds use 13,
// 16, 17, 21 and 32.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// One SipHash round. Each step reads what earlier ones wrote, so neither the order nor the
// rotation counts can change without changing every hash.
void sip_round(std::uint64_t& v0, std::uint64_t& v1, std::uint64_t& v2, std::uint64_t& v3) {
  v0 += v1;
  v1 = rotl(v1, 13);
  v1 ^= v0;
  v0 = rotl(v0, 32);
  v2 += v3;
  v3 = rotl(v3, 16);
  v3 ^= v2;
  v0 += v3;
  v3 = rotl(v3, 21);
  v3 ^= v0;
  v2 += v1;
  v1 = rotl(v1, 17);
  v1 ^= v2;
  v2 = rotl(v2, 32);
}

std::string structured_memory_text(const SystemPromptInput& in) {
  memory::MemoryInjectContext ctx;
  ctx.mode = in.mode;
  ctx.session_id = in.session_id;
  ctx.workspace_id = in.working_dir;
  ctx.query = in.query;
  if (in.character) ctx.character_id = in.character->id;
  return memory::build_memory_hook_block(ctx);
}

std::filesystem::path resolve_custom_prompt_path(std::string_view text, std::string_view working_dir) {
  const std::filesystem::path home = core::home_dir();
  if (text == "~") return home;
  // Only "~" and "~/..." lead to the home folder; "~bob/x" is an ordinary relative path and lands
  // under the working folder.
  if (text.starts_with("~/")) return home / std::string(text.substr(2));
  std::filesystem::path p{std::string(text)};
  if (p.is_absolute()) return p;
  return std::filesystem::path(std::string(working_dir)) / p;
}

}  // namespace

// SipHash with one round for each word and three at the end. It takes no key argument, so equal
// bytes give equal values in every run, as stored session ids require.
std::uint64_t siphash13(std::string_view bytes) {
  std::uint64_t v0 = 0x736f6d6570736575ULL, v1 = 0x646f72616e646f6dULL, v2 = 0x6c7967656e657261ULL,
                v3 = 0x7465646279746573ULL;
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  // The step through unsigned char keeps bytes from 0x80 up from being sign-extended over the rest
  // of the word.
  auto byte = [&](std::size_t k) { return static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 8 <= n; i += 8) {
    std::uint64_t m = 0;
    // Shifting puts the first byte lowest, whatever the byte order of the machine.
    for (int k = 0; k < 8; ++k) m |= byte(i + k) << (8 * k);
    v3 ^= m;
    sip_round(v0, v1, v2, v3);
    v0 ^= m;
  }
  // The last word holds the length in its top byte and the 0 to 7 leftover bytes below. For 10
  // bytes, one full word is done above, two bytes fill bits 0 to 15 and the value 10 sits in bits
  // 56 to 63. It is mixed in even when nothing is left over.
  std::uint64_t b = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t k = 0; i + k < n; ++k) b |= byte(i + k) << (8 * k);
  v3 ^= b;
  sip_round(v0, v1, v2, v3);
  v0 ^= b;
  v2 ^= 0xff;
  for (int r = 0; r < 3; ++r) sip_round(v0, v1, v2, v3);
  return v0 ^ v1 ^ v2 ^ v3;
}

// Hashes the session id, a 0xFF byte and the seconds as eight bytes, lowest first. The mask keeps
// 24 bits, so the tag has exactly six hex digits: 0x2a prints as 00002a.
std::string context_tag(std::string_view session_id, std::uint64_t unix_secs) {
  std::string bytes(session_id);
  bytes.push_back(static_cast<char>(0xFF));
  for (int k = 0; k < 8; ++k) bytes.push_back(static_cast<char>((unix_secs >> (8 * k)) & 0xff));
  return fmt::format("{:06x}", siphash13(bytes) & 0xFFFFFFULL);
}

// Puts the values in place of "{}" from left to right. Inserted text is not scanned again, spare
// values are ignored, and places without a value stay: "a{}b{}" with only "x" gives "axb{}".
std::string fill_prompt_template(std::string_view tmpl, const std::vector<std::string>& values) {
  std::string out;
  out.reserve(tmpl.size());
  std::size_t next = 0;
  for (std::size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}') {
      if (next < values.size()) out += values[next++];
      else out += "{}";
      ++i;
      continue;
    }
    out.push_back(tmpl[i]);
  }
  return out;
}

// Walks the history from the newest message to find up to two non-blank user messages, then turns
// them round so the text reads oldest first with the current content at the end.
std::string recent_user_intent(std::string_view content, const std::vector<HistoryMessage>& history) {
  std::vector<std::string> taken;
  for (auto it = history.rbegin(); it != history.rend() && taken.size() < 2; ++it) {
    if (core::ascii_lower(it->role) != "user") continue;
    auto t = core::trim(it->content);
    if (!t.empty()) taken.emplace_back(t);
  }
  std::vector<std::string> parts(taken.rbegin(), taken.rend());
  if (auto t = core::trim(content); !t.empty()) parts.emplace_back(t);
  const std::string joined = session::collapse_whitespace(core::join(parts, " "));
  return std::string(core::utf8_prefix(joined, kQueryChars));
}

std::string text_or_fallback(std::string_view text, std::string_view fallback) {
  return std::string(core::is_blank(text) ? fallback : text);
}

std::string skills_block(const std::optional<character::CharacterConfig>& role) {
  static const char* kNone = "可用技能（Agent Skills 标准）:\n（该聊天对象未绑定已安装的技能）";
  if (!role || role->skill_ids.empty()) return kNone;
  auto installed = skills::installed_skill_id_set();
  // The error becomes part of the prompt, so the model sees that the skills could not be read
  // rather than that there are none.
  if (!installed) return fmt::format("可用技能（Agent Skills 标准）:\n（读取已安装技能失败: {}）", installed.error().message);
  std::vector<std::string> bound;
  std::set<std::string> seen;
  for (const auto& id : role->skill_ids) {
    // Keeps the role's order and drops repeats and ids not installed: b, a, b with both installed
    // gives b, a.
    if (installed->contains(id) && seen.insert(id).second) bound.push_back(id);
  }
  if (bound.empty()) return kNone;
  auto snapshot = skills::load_installed_skills();
  return skills::build_skills_prompt_block(bound, snapshot ? snapshot->plugin_records
                                                           : std::vector<skills::ExternalPlugin>{});
}

std::string custom_prompt_section(std::string_view working_dir) {
  const auto config = settings::global_config();
  const auto& file = config->agent.custom_prompt_file;
  if (!file || core::is_blank(*file)) return "（未配置）";
  const auto path = resolve_custom_prompt_path(core::trim(*file), working_dir);
  std::string body;
  auto text = character::read_text_file_cached(path);
  // Two levels: the outer one fails on a read error, the inner one is empty when the file does not
  // exist.
  if (!text) {
    body = fmt::format("（加载失败：{}）", text.error().message);
  } else if (!*text) {
    body = "（加载失败：文件不存在）";
  } else {
    body = text_or_fallback(**text, "（文件为空）");
    if (core::char_count(body) > kCustomPromptChars) body = std::string(core::utf8_prefix(body, kCustomPromptChars)) + "\n...[内容已截断]";
  }
  return fmt::format("来源文件：{}\n{}", core::path_display_string(path), body);
}

std::string build_system_prompt(const SystemPromptInput& in) {
  const BuiltinPromptTexts& texts = builtin_prompt_texts();
  const std::optional<std::string> role_id = in.character ? std::optional<std::string>(in.character->id) : std::nullopt;
  const character::MemoryAndSoulFiles files = character::load_memory_and_soul_files(role_id);
  const std::string memory = text_or_fallback(files.index_text, "（暂无长期记忆）");
  const std::string soul = text_or_fallback(files.soul_text, "（暂无灵魂人格设定）");
  // The shared folder stands unless the character's own folder can be determined.
  std::filesystem::path memory_folder = files.base_dir / "memory";
  if (role_id) {
    if (auto d = character::character_memory_dir(*role_id)) memory_folder = *d;
  }
  const std::string structured = structured_memory_text(in);
  const std::string persona = character::describe_persona_source(in.character ? &*in.character : nullptr);
  const std::string custom = custom_prompt_section(in.working_dir);

  // Read once, so the time in the body, the tag and the footer all belong to the same instant.
  const auto now = core::clock().now();
  const std::string current_time = core::format_local(now, "%Y-%m-%d %H:%M:%S");
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // A clock before 1970 counts as 0, since a negative number would turn into a huge unsigned one.
  const std::uint64_t unix_secs = secs > 0 ? static_cast<std::uint64_t>(secs) : 0;

  std::string body;
  // Any mode other than "agent" gets the chat template, which has no place for the working folder
  // or skills. The values are matched by position, so their order must follow the template's.
  if (in.mode != "agent") {
    body = fill_prompt_template(texts.chat_template,
                                {kPersonaPlaceholder, current_time, in.session_id, memory, soul, structured, custom});
  } else {
    const std::vector<std::string> pieces{
        fill_prompt_template(texts.agent_head, {kPersonaPlaceholder, current_time, in.session_id, in.working_dir}),
        texts.agent_section_1,
        fill_prompt_template(texts.agent_memory_template,
                             {core::path_display_string(files.index_path), core::path_display_string(memory_folder),
                              core::path_display_string(files.soul_path), memory, soul, structured, custom}),
        texts.agent_section_2,
        texts.agent_section_3,
        fill_prompt_template(texts.agent_skills_template, {skills_block(in.character)}),
        texts.agent_section_4,
    };
    body = core::join(pieces, "\n\n");
  }
  // The persona goes in last, so "{}" inside it is never taken for a template value.
  std::string with_persona;
  with_persona.reserve(body.size() + persona.size());
  const std::string_view marker = kPersonaPlaceholder;
  for (std::size_t at = 0;;) {
    const std::size_t hit = body.find(marker, at);
    if (hit == std::string::npos) {
      with_persona.append(body, at, std::string::npos);
      break;
    }
    with_persona.append(body, at, hit - at);
    with_persona += persona;
    // The search goes on behind the marker in body, not in the output, so a persona that contains
    // the marker is not expanded again.
    at = hit + marker.size();
  }

  const auto& lines = texts.footer_lines;
  // The second picks the line: with 3 lines, second 100 gives index 1. The test for empty also
  // avoids a division by zero.
  const std::string footer = lines.empty() ? std::string() : lines[unix_secs % lines.size()];
  return fmt::format("{}\n\n[ctx:{}] {}\n{}", with_persona, context_tag(in.session_id, unix_secs),
                     core::format_local(now, "%Y-%m-%d %H:%M"), footer);
}

}  // namespace chat
