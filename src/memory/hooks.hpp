#pragma once
// Memory hooks: pluggable sources of long-term memory for chat turns. The system-prompt builder
// asks every hook of the registry for a block of text on every turn.
//
//   memory::MemoryInjectContext ctx{.mode = "agent", .session_id = id, .query = user_text};
//   std::string block = memory::build_memory_hook_block(ctx);

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace memory {

// What a hook knows of the turn. The texts are borrowed from the caller for the call.
struct MemoryInjectContext {
  std::string_view mode = {};                                  // the turn's chat mode word
  std::string_view session_id = {};
  std::optional<std::string_view> workspace_id = std::nullopt;  // the turn's working directory, if any
  std::optional<std::string_view> query = std::nullopt;         // the request text, for relevance
  std::optional<std::string_view> character_id = std::nullopt;  // the turn's role
};

// One hook's block for the system prompt.
struct MemoryInjection {
  std::string name;     // the hook's name
  std::string title;
  std::string content;  // lines joined by "\n"
};

class MemoryHook {
 public:
  virtual ~MemoryHook() = default;
  virtual std::string_view name() const = 0;
  // Nothing to add (ok, empty), a block, or an error text.
  virtual core::Result<std::optional<MemoryInjection>> inject(const MemoryInjectContext& context) const = 0;
};

inline constexpr std::string_view kStructuredMemoryHookName = "structured-memory";
inline constexpr std::string_view kStructuredMemoryTitle = "结构化记忆外挂";
// The block when no hook adds anything.
inline constexpr std::string_view kNoStructuredMemory = "（当前无额外结构化记忆）";

// The process-wide hooks in call order, made on first use and never changed after. It holds one
// hook, the structured-memory hook.
const std::vector<std::unique_ptr<MemoryHook>>& memory_hook_registry();

// The structured-memory block of the system prompt: for each hook's injection the lines
// "[{name}] {title}", its content and an empty line, all joined by "\n"; kNoStructuredMemory when
// no hook adds anything. A failing hook is skipped and logged ("记忆外挂注入失败: {}", field
// `addon` = its name). Never fails.
std::string build_memory_hook_block(const MemoryInjectContext& context);

// The same over a given list of hooks (tests, and callers with their own list).
std::string build_memory_hook_block(const std::vector<std::unique_ptr<MemoryHook>>& hooks,
                                    const MemoryInjectContext& context);

}  // namespace memory
