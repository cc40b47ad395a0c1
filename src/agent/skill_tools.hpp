#pragma once
// The tools that fetch on demand what the system prompt only names: the installed skills
// (list_skills, load_skill), a role's memory detail file (read_character_memory_detail) and its
// earlier sessions (recall_chat_history).

#include <string>
#include <string_view>
#include <vector>

#include "agent/tools.hpp"
#include "core/json.hpp"

namespace agent {

ToolResult list_skills_tool();
ToolResult load_skill_tool(const core::Json& args);
ToolResult read_character_memory_detail_tool(const core::Json& args, const ToolExecutionContext& ctx);

// The keywords (as given, in keyword order) whose lower-cased form occurs in the lower-cased text.
std::vector<std::string> find_matching_keywords(std::string_view text, const std::vector<std::string>& keywords);
// Up to 120 characters either side of the keyword's first occurrence, trimmed, with "…" where the
// text goes on; empty when the keyword does not occur.
std::string make_match_excerpt(std::string_view text, std::string_view keyword);
// Searches the role's last 200 sessions: titles (weight 3), compression summaries (2) and, for
// sessions without a summary, their last 200 messages (1 per matching word).
ToolResult recall_chat_history_tool(const core::Json& args, const ToolExecutionContext& ctx);

}  // namespace agent
