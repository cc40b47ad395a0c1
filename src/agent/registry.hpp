#pragma once
// The registry views of the tool table (agent/tool.hpp): the 33 built-in tools (name,
// description, argument schema, write flag) and the tool lists a chat turn sends: filtered by role permission, settings and mode, in the wire
// shape of the route's protocol.
//
// Schemas are JSON objects with their keys in ascending byte order at every level; "required"
// and "enum" arrays keep their given order. Gemini declarations carry the schema under
// "parametersJsonSchema", the field that takes a plain JSON Schema (lower-case type words), so
// the same schema goes to every protocol unchanged.
//
// Safe for concurrent access from any thread: the rows added by other modules and the cached tool
// lists are kept under a mutex.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "character/store.hpp"
#include "core/json.hpp"
#include "settings/providers.hpp"

namespace agent {

struct ToolSchema {
  std::string_view name;         // the name the model calls and dispatch uses
  std::string_view description;  // what the model is told (Chinese)
  core::Json parameters;         // JSON Schema object of the arguments
  bool is_write = false;         // changes the machine: files, commands, clipboard, other apps
};

// The 33 entries in registry order; a fresh list the caller owns.
std::vector<ToolSchema> build_tool_schemas();
// The registry entry named exactly `name`, or null (rows other modules added have none).
const ToolSchema* find_tool_schema(std::string_view name);
// The registry and then every added row, whether it applies to a turn or not.
std::vector<ToolSchema> all_tool_schemas();

// The entries the main agent may be offered: without write tools when read_only; never
// take_screenshot and the five mac_ tools; web_search and web_fetch only while the setting
// web_search_enabled is on, execute_code only while sandbox_enabled is on (read afresh).
std::vector<ToolSchema> available_tool_schemas(bool read_only);

// available_tool_schemas(read_only) in each protocol's shape, registry order kept:
//   OpenAI   {"function": {"description", "name", "parameters"}, "type": "function"} per tool
//   Anthropic {"description", "input_schema", "name"} per tool
//   Gemini   one value {"functionDeclarations": [{"description", "name", "parametersJsonSchema"}]}
std::vector<core::Json> tools_to_openai_format(bool read_only);
std::vector<core::Json> tools_to_anthropic_format(bool read_only);
std::vector<core::Json> tools_to_gemini_format(bool read_only);
// One schema list in a protocol's shape (every protocol but Anthropic and Gemini is OpenAI's).
std::vector<core::Json> tools_in_protocol_format(const std::vector<ToolSchema>& tools, settings::ProviderApiKind protocol);

// Removes write_todos from a list of any of the three shapes, in place, keeping the order.
void remove_write_todos_tool(std::vector<core::Json>& tools);

struct TurnToolListOptions {
  settings::ProviderApiKind protocol = settings::ProviderApiKind::openai;
  // The turn's role permission; none for a turn without a role (or whose role is not found).
  std::optional<character::ToolPermission> role_permission;
  bool plan_mode = false;      // write_todos is offered only in plan mode
  // The turn's source word (e.g. "wechat_remote"; empty for the desktop): added rows decide by it.
  std::string source;
  // A turn for a remote sender whose caller limits it to the tools that change nothing.
  bool read_only_source = false;
  // A turn for a remote sender, whatever its limit: no tool that reads the desktop.
  bool remote_source = false;
};

// The tool list of an agent-mode turn (a chat-mode turn sends none): the role's permission
// ("read_only" drops write tools, "none" leaves no registry tool), the protocol's shape,
// write_todos only in plan mode, the added rows that apply to the turn last (the WeChat tools in a
// WeChat relay turn). May be empty:
// then the request carries no "tools" key.
std::vector<core::Json> build_turn_tool_list(const TurnToolListOptions& options);

}  // namespace agent
