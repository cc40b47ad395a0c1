/*
 * Turns a raw chat request into the input a turn works with, and derives the turn's folder and log
 * text. validate_chat_input trims and limits each part and returns at the first failure; the
 * session is tied to its role only after the last check, so a refused request leaves no trace.
 * Limits count characters, not bytes. The cleaned source drops its workspace, so
 * resolve_turn_workspace has to be given the request's own source.
 */
#include "chat/input.hpp"

#include <fmt/format.h>

#include <deque>
#include <system_error>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/session.hpp"

namespace chat {

namespace {

// Absent and blank text both come back as nullopt, so callers have one form of "nothing" to test.
// Trimming comes before the cut, so outer spaces use up none of the n characters.
std::optional<std::string> clean_source_text(const std::optional<std::string>& text, std::size_t n) {
  if (!text) return std::nullopt;
  auto t = core::trim(*text);
  if (t.empty()) return std::nullopt;
  return std::string(core::utf8_prefix(t, n));
}

// The source name decides for the whole context: without it the label and ids are dropped too. The
// result is built field by field, which is what keeps source_workspace out of it.
std::optional<ChatSourceContext> clean_source(const std::optional<ChatSourceContext>& src) {
  if (!src) return std::nullopt;
  ChatSourceContext out;
  out.source = clean_source_text(src->source, 64);
  if (!out.source) return std::nullopt;
  out.source_label = clean_source_text(src->source_label, 64);
  out.source_platform = clean_source_text(src->source_platform, 64);
  out.source_chat_id = clean_source_text(src->source_chat_id, 128);
  out.source_message_id = clean_source_text(src->source_message_id, 128);
  out.source_event_id = clean_source_text(src->source_event_id, 128);
  return out;
}

std::vector<HistoryMessage> clean_history(const std::vector<HistoryMessage>& history) {
  std::deque<HistoryMessage> kept;
  for (const auto& m : history) {
    const std::string role = core::ascii_lower(core::trim(m.role));
    // Skipped messages, blank ones included, never enter the deque, so they take none of the 40
    // places.
    if (role != "user" && role != "assistant") continue;
    const auto content = core::trim(m.content);
    if (content.empty()) continue;
    kept.push_back({role, std::string(core::utf8_prefix(content, kMaxHistoryMessageChars))});
    // Trimming as it goes keeps the newest messages and never holds more than 41.
    if (kept.size() > kMaxHistoryMessages) kept.pop_front();
  }
  std::size_t total = 0;
  for (const auto& m : kept) total += core::char_count(m.content);
  // Whole messages go, oldest first, until the sum fits. Eleven messages of 4000 characters make
  // 44000; dropping one leaves exactly 40000, which is allowed.
  while (total > kMaxHistoryChars && !kept.empty()) {
    const std::size_t n = core::char_count(kept.front().content);
    // The total is unsigned, so a plain subtraction below zero would wrap to a huge number and
    // empty the history.
    total = total > n ? total - n : 0;
    kept.pop_front();
  }
  return {kept.begin(), kept.end()};
}

// Ties the session to the request's role before the turn runs. Failures are not the turn's
// concern: the role only decides which session list shows it.
// The binding is in place at once (the session's lookups and lists give it), but its write waits
// for the session's next state write (a turn's start, beside the model call): written here, its two
// syncs stood between the page's request and the model.
void bind_session_character(const std::string& session_id, const std::string& character_id) {
  auto found = session::find_session_entry(session_id);
  // A session not known yet gets a new active entry, so the tie holds from its first request on.
  if (!found) {
    session::SessionInfo fresh;
    fresh.id = session_id;
    fresh.state = session::SessionStatus::Active;
    fresh.character_id = character_id;
    session::stage_session_state(fresh);
    return;
  }
  // Nothing is staged when the role is unchanged, so repeated requests cause no extra state write.
  if (found->character_id == character_id) return;
  found->character_id = character_id;
  session::stage_session_state(*found);
}

}  // namespace

// The mode is not trimmed, unlike the tier: " chat" gives "agent", as does any unknown or empty
// value.
std::string normalize_mode(std::string_view mode) {
  // Only ASCII letters can lower-case to the letters of "chat" or "dialog", so ASCII lower-casing
  // decides exactly as full Unicode lower-casing would.
  const std::string m = core::ascii_lower(mode);
  return m == "chat" || m == "dialog" ? "chat" : "agent";
}

std::string normalize_tier(const std::optional<std::string>& role) {
  if (!role) return "general";
  const std::string t = core::ascii_lower(core::trim(*role));
  if (t == "pro" || t == "strong") return "pro";
  if (t == "fast") return "fast";
  return "general";
}

core::Result<ValidatedChatInput> validate_chat_input(const ChatAssistantRequest& request) {
  ValidatedChatInput in;
  const auto content = core::trim(request.content);
  if (content.empty()) return core::fail("请输入任务描述或问题");
  // Measured on the trimmed text: 20000 characters pass and 20001 are refused, whatever space
  // surrounds them.
  if (core::char_count(content) > kMaxContentChars) {
    return core::fail("输入内容过长，请控制在 20000 字以内");
  }
  in.content = std::string(content);
  in.mode = normalize_mode(request.mode);
  in.history = clean_history(request.history);

  for (const auto& raw : request.attachments) {
    const auto path = core::trim(raw);
    if (path.empty()) continue;
    bool seen = false;
    // Paths are compared as trimmed text, so two spellings of the same file count as two
    // attachments.
    for (const auto& kept : in.attachments) seen = seen || kept == path;
    if (!seen) in.attachments.emplace_back(path);
  }
  // Checked after blanks and repeats are gone: 14 entries naming 12 different paths pass.
  if (in.attachments.size() > kMaxAttachments) {
    return core::fail(fmt::format("附件数量过多：最多支持 {} 个附件，请减少后重试", kMaxAttachments));
  }

  in.source = clean_source(request.source);
  in.tier = normalize_tier(request.role);
  if (request.character_id && !core::is_blank(*request.character_id)) {
    in.character_id = std::string(core::trim(*request.character_id));
  }
  // The last check that can fail. A request without a session id gets a new one here.
  ZV_TRY(sid, session::resolve_session_id(request.session_id));
  in.session_id = std::move(*sid);

  // Uses the resolved id, because the request's own may be absent.
  if (in.character_id) bind_session_character(in.session_id, *in.character_id);
  // Blank display text counts as none, so typed_text falls back to the content.
  if (request.user_display_content && !core::is_blank(*request.user_display_content)) {
    in.display_content = std::string(core::trim(*request.user_display_content));
  }
  return in;
}

core::Result<std::filesystem::path> resolve_turn_workspace(const std::optional<ChatSourceContext>& request_source,
                                                           std::string_view session_id) {
  // Only the workspace field is looked at here; the source may lack a name and still choose the
  // folder.
  if (request_source && request_source->source_workspace && !core::is_blank(*request_source->source_workspace)) {
    const std::filesystem::path dir(std::string(core::trim(*request_source->source_workspace)));
    // The relay's own folder: for this user alone, as every folder the program makes.
    if (auto made = core::ensure_dir(dir); !made)
      return core::with_context(core::underlying(made.error()), "创建远程工作目录失败 {}: {}", core::path_display_string(dir));
    return dir;
  }
  return session::ensure_session_workspace_dir(session_id);
}

std::string user_log_text(std::string_view content, const std::vector<std::string>& attachments) {
  if (attachments.empty()) return std::string(content);
  std::vector<std::string> lines;
  lines.reserve(attachments.size());
  for (const auto& a : attachments) lines.push_back("• " + a);
  return fmt::format("{}\n\n附件：\n{}", content, core::join(lines, "\n"));
}

// Returns a reference into the input, so the input must outlive it; do not call this on a
// temporary and keep the result.
const std::string& typed_text(const ValidatedChatInput& input) {
  return input.display_content ? *input.display_content : input.content;
}

std::string stored_user_text(const ValidatedChatInput& input) { return user_log_text(typed_text(input), input.attachments); }

std::optional<ChatSourceContext> clone_source_context(const ValidatedChatInput& input) {
  if (!input.source) return std::nullopt;
  ChatSourceContext c = *input.source;
  // validate_chat_input already leaves this empty; the reset keeps the rule for an input filled in
  // some other way.
  c.source_workspace.reset();
  return c;
}

}  // namespace chat
