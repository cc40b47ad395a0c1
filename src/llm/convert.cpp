/*
 * Turns a list of LlmMessage into the JSON that OpenAI chat, OpenAI Responses, Anthropic and
 * Gemini requests expect. Each converter walks the list in order and picks a shape by role, by the
 * presence of tool calls and by images, and builds its objects through sorted_object. The
 * Anthropic and Gemini converters also pull system text out into a separate string and group
 * neighbouring tool results into one entry. The two conversation functions wrap those results into
 * body members and are where an empty conversation becomes an error.
 */
#include "llm/convert.hpp"

#include <algorithm>
#include <map>

#include "core/strings.hpp"

namespace llm {

using core::Json;
using core::JsonObject;

// Sorts only the members handed in, so a nested object has to go through its own call before it is
// placed here. The sort is stable: members with equal keys are kept, in the order they were given.
Json sorted_object(JsonObject members) {
  std::stable_sort(members.begin(), members.end(),
                   [](const core::JsonMember& a, const core::JsonMember& b) { return a.first < b.first; });
  return Json(std::move(members));
}

// Any valid JSON passes, not only objects: "[1]" comes back as an array, while "bad" comes back as
// {}.
Json parse_arguments(std::string_view text) {
  auto parsed = core::parse_json(text);
  if (!parsed) return Json::object();
  return std::move(*parsed);
}

// Cuts at the first comma and copies both halves, so the result does not depend on the life of
// text. For "data:image/png;base64,AA" the header is the 16 bytes "image/png;base64"; dropping the
// 7-byte suffix leaves "image/png", and data is "AA". The payload is neither decoded nor checked.
// The prefix match is case-sensitive, and a missing comma gives nullopt.
std::optional<DataUrl> split_data_url(std::string_view text) {
  if (!text.starts_with("data:")) return std::nullopt;
  std::string_view rest = text.substr(5);
  const auto comma = rest.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  std::string_view header = rest.substr(0, comma);
  DataUrl out;
  if (header.size() >= 7 && header.ends_with(";base64")) header.remove_suffix(7);
  out.media_type = std::string(header);
  out.data = std::string(rest.substr(comma + 1));
  return out;
}

// The order of the branches matters: tool results first, then anything with tool calls whatever
// its role, then user images, then plain text. Roles it does not know pass through unchanged.
Json convert_messages_for_openai(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      out.push(sorted_object({{"role", "tool"}, {"content", m.content}, {"tool_call_id", m.tool_call_id.value_or("")}}));
      continue;
    }
    // Presence decides, not size: a list that is present but empty still gives "tool_calls":[].
    if (m.tool_calls) {
      Json calls = Json::array();
      for (const auto& c : *m.tool_calls) {
        calls.push(sorted_object({{"id", c.id},
                                  {"type", "function"},
                                  {"function", sorted_object({{"name", c.name}, {"arguments", c.arguments}})}}));
      }
      JsonObject o{{"role", m.role}, {"tool_calls", std::move(calls)}};
      // Left out when empty instead of being sent as "". Adding it last is fine because
      // sorted_object puts it ahead of role.
      if (!m.content.empty()) o.emplace_back("content", m.content);
      out.push(sorted_object(std::move(o)));
      continue;
    }
    if (m.role == "user" && !m.images.empty()) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push(sorted_object({{"type", "text"}, {"text", m.content}}));
      for (const auto& img : m.images) {
        parts.push(sorted_object({{"type", "image_url"}, {"image_url", sorted_object({{"url", img}})}}));
      }
      out.push(sorted_object({{"role", "user"}, {"content", std::move(parts)}}));
      continue;
    }
    out.push(sorted_object({{"role", m.role}, {"content", m.content}}));
  }
  return out;
}

// One message can become several items. An assistant turn with the text "checking" and two calls
// gives three: a message, then two function_call items tied to their outputs by call_id.
Json convert_messages_for_responses(const std::vector<LlmMessage>& messages) {
  Json out = Json::array();
  for (const auto& m : messages) {
    if (m.role == "tool") {
      out.push(sorted_object(
          {{"type", "function_call_output"}, {"call_id", m.tool_call_id.value_or("")}, {"output", m.content}}));
      continue;
    }
    if (m.tool_calls) {
      if (!m.content.empty()) out.push(sorted_object({{"role", "assistant"}, {"content", m.content}}));
      for (const auto& c : *m.tool_calls) {
        out.push(sorted_object(
            {{"type", "function_call"}, {"call_id", c.id}, {"name", c.name}, {"arguments", c.arguments}}));
      }
      continue;
    }
    if (m.role == "user" && !m.images.empty()) {
      Json parts = Json::array();
      if (!m.content.empty()) parts.push(sorted_object({{"type", "input_text"}, {"text", m.content}}));
      for (const auto& img : m.images) {
        // Here image_url is the bare string, unlike the nested object with a url member in
        // convert_messages_for_openai.
        parts.push(sorted_object({{"type", "input_image"}, {"image_url", img}, {"detail", "auto"}}));
      }
      out.push(sorted_object({{"role", "user"}, {"content", std::move(parts)}}));
      continue;
    }
    out.push(sorted_object({{"role", m.role}, {"content", m.content}}));
  }
  return out;
}

// Does nothing when no results wait, so the Anthropic converter can call it before each message it
// emits without producing empty user turns.
void flush_pending_user_blocks(Json& out, Json& pending) {
  if (pending.size() == 0) return;
  out.push(sorted_object({{"role", "user"}, {"content", std::move(pending)}}));
  // A moved-from value has no state to rely on, so pending gets a fresh array before the next
  // group of results.
  pending = Json::array();
}

namespace {

// Keeps the blocks in their given order. A redacted block carries only its data; the others carry
// text and signature together.
void push_thinking_blocks(Json& blocks, const std::vector<LlmThinkingBlock>& thinking) {
  for (const auto& t : thinking) {
    if (t.redacted) {
      blocks.push(sorted_object({{"type", "redacted_thinking"}, {"data", t.data}}));
    } else {
      blocks.push(sorted_object({{"type", "thinking"}, {"thinking", t.thinking}, {"signature", t.signature}}));
    }
  }
}

}  // namespace

// Tool results collect in pending and go out as one user message when the next non-system message
// arrives or the list ends. System messages continue before the flush, so result a, system, result
// b still give a single user message with two blocks.
std::pair<std::string, Json> convert_messages_for_anthropic(const std::vector<LlmMessage>& messages) {
  std::string system;
  Json out = Json::array();
  Json pending = Json::array();
  for (const auto& m : messages) {
    if (m.role == "system") {
      system += m.content;
      system += '\n';
      continue;
    }
    if (m.role == "tool") {
      pending.push(sorted_object(
          {{"type", "tool_result"}, {"tool_use_id", m.tool_call_id.value_or("")}, {"content", m.content}}));
      continue;
    }
    // Has to run before this message is pushed, or the results would land behind the turn that
    // follows them.
    flush_pending_user_blocks(out, pending);
    if (m.tool_calls) {
      Json blocks = Json::array();
      push_thinking_blocks(blocks, m.thinking_blocks);
      if (!m.content.empty()) blocks.push(sorted_object({{"type", "text"}, {"text", m.content}}));
      for (const auto& c : *m.tool_calls) {
        // The input is a JSON value here, so the argument text is parsed; the OpenAI shapes send
        // the same text as a string.
        blocks.push(sorted_object(
            {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", parse_arguments(c.arguments)}}));
      }
      out.push(sorted_object({{"role", "assistant"}, {"content", std::move(blocks)}}));
    } else if (m.role == "assistant") {
      // Without thinking blocks the content stays a plain string; with them it must be an array so
      // that they can precede the text.
      if (m.thinking_blocks.empty()) {
        out.push(sorted_object({{"role", "assistant"}, {"content", m.content}}));
      } else {
        Json blocks = Json::array();
        push_thinking_blocks(blocks, m.thinking_blocks);
        if (!m.content.empty()) blocks.push(sorted_object({{"type", "text"}, {"text", m.content}}));
        out.push(sorted_object({{"role", "assistant"}, {"content", std::move(blocks)}}));
      }
    } else if (!m.images.empty()) {
      Json blocks = Json::array();
      for (const auto& img : m.images) {
        auto d = split_data_url(img);
        if (!d) continue;
        blocks.push(sorted_object(
            {{"type", "image"},
             {"source", sorted_object({{"type", "base64"}, {"media_type", d->media_type}, {"data", d->data}})}}));
      }
      if (!m.content.empty()) blocks.push(sorted_object({{"type", "text"}, {"text", m.content}}));
      out.push(sorted_object({{"role", "user"}, {"content", std::move(blocks)}}));
    } else {
      out.push(sorted_object({{"role", "user"}, {"content", m.content}}));
    }
  }
  // Covers a list that ends in tool results, which no later message would flush.
  flush_pending_user_blocks(out, pending);
  return {std::move(system), std::move(out)};
}

// A result message holds only a call id while functionResponse wants the function's name, so a
// first pass over the whole list maps ids to names. A result placed before its call is resolved
// too; for a repeated id the last name wins.
std::pair<std::string, Json> convert_messages_for_gemini(const std::vector<LlmMessage>& messages) {
  std::map<std::string, std::string> names;
  for (const auto& m : messages) {
    if (!m.tool_calls) continue;
    for (const auto& c : *m.tool_calls) names[c.id] = c.name;
  }
  std::string system;
  Json out = Json::array();
  auto text_part = [](const std::string& t) { return sorted_object({{"text", t}}); };
  bool last_was_tool = false;
  for (const auto& m : messages) {
    if (m.role == "system") {
      system += m.content;
      system += '\n';
      continue;
    }
    if (m.role == "tool") {
      auto it = names.find(m.tool_call_id.value_or(""));
      Json response;
      if (auto parsed = core::parse_json(m.content)) response = std::move(*parsed);
      else response = sorted_object({{"result", m.content}});
      Json fr = sorted_object({{"name", it == names.end() ? std::string("unknown") : it->second},
                               {"response", std::move(response)}});
      Json part = sorted_object({{"functionResponse", std::move(fr)}});
      // The answers to one turn's parallel calls travel together in one content.
      if (last_was_tool) {
        // last_was_tool is set only after a content with parts was pushed, and any other
        // non-system message clears it, so back() exists and is that content.
        out.items().back().find("parts")->push(std::move(part));
      } else {
        Json parts = Json::array();
        parts.push(std::move(part));
        out.push(sorted_object({{"role", "function"}, {"parts", std::move(parts)}}));
      }
      last_was_tool = true;
      continue;
    }
    last_was_tool = false;
    Json parts = Json::array();
    std::string role = "user";
    if (m.tool_calls) {
      role = "model";
      if (!m.content.empty()) parts.push(text_part(m.content));
      for (const auto& c : *m.tool_calls) {
        JsonObject part{{"functionCall", sorted_object({{"name", c.name}, {"args", parse_arguments(c.arguments)}})}};
        // The signature sits beside functionCall in the same part, not inside it.
        if (c.thought_signature) part.emplace_back("thoughtSignature", *c.thought_signature);
        parts.push(sorted_object(std::move(part)));
      }
    } else if (m.role == "assistant") {
      role = "model";
      parts.push(text_part(m.content));
    } else if (!m.images.empty()) {
      for (const auto& img : m.images) {
        auto d = split_data_url(img);
        if (!d) continue;
        parts.push(
            sorted_object({{"inlineData", sorted_object({{"mimeType", d->media_type}, {"data", d->data}})}}));
      }
      if (!m.content.empty()) parts.push(text_part(m.content));
    } else {
      parts.push(text_part(m.content));
    }
    out.push(sorted_object({{"role", role}, {"parts", std::move(parts)}}));
  }
  return {std::move(system), std::move(out)};
}

// Contents are empty when the list is empty or has only system messages. The members come back
// unsorted, so the caller can add more before sorting the whole body.
core::Result<JsonObject> gemini_conversation(const std::vector<LlmMessage>& messages) {
  auto [system, contents] = convert_messages_for_gemini(messages);
  if (contents.size() == 0) return core::fail("对话消息不能为空");
  JsonObject body{{"contents", std::move(contents)}};
  // A view into system, which must stay alive until the text has been used. An empty system
  // message leaves just "\n", which trims to nothing and adds no member.
  const std::string_view sys = core::trim(system);
  if (!sys.empty()) {
    Json parts = Json::array();
    parts.push(sorted_object({{"text", sys}}));
    body.emplace_back("systemInstruction", sorted_object({{"parts", std::move(parts)}}));
  }
  return body;
}

core::Result<JsonObject> anthropic_conversation(const std::vector<LlmMessage>& messages) {
  auto [system, converted] = convert_messages_for_anthropic(messages);
  if (converted.size() == 0) return core::fail("对话消息不能为空");
  JsonObject body{{"messages", std::move(converted)}};
  const std::string_view sys = core::trim(system);
  if (!sys.empty()) body.emplace_back("system", sys);
  return body;
}

}  // namespace llm
