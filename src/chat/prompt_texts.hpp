#pragma once
// The built-in texts of the system prompt, made once on first use.

#include <string>
#include <vector>

namespace chat {

struct BuiltinPromptTexts {
  std::string agent_head;             // 4 values
  std::string agent_section_1;
  std::string agent_memory_template;  // 7 values
  std::string agent_section_2;
  std::string agent_section_3;
  std::string agent_skills_template;  // 1 value
  std::string agent_section_4;
  std::string chat_template;          // 7 values
  std::vector<std::string> footer_lines;
};

const BuiltinPromptTexts& builtin_prompt_texts();

// The streaming turn's own texts to the model.
extern const char* const kContinuationPrompt;   // after an answer cut at the output limit
extern const char* const kTodoReminderLead;     // the task list again after compression
extern const char* const kTodoBlock;            // the system prompt's part on write_todos
extern const char* const kClarificationBlock;   // the system prompt's part on ask_clarification

}  // namespace chat
