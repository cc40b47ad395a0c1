#pragma once
// Memory hooks: pluggable sources of long-term memory for chat turns. The system-prompt builder
// asks every hook of the registry for a block of text on every turn.
//
//   memory::MemoryInjectContext ctx{.mode = "agent", .session_id = id, .query = user_text};
//   std::string block = memory::build_memory_hook_block(ctx);
//
// Safe for concurrent access from any thread: the structured entries are read under the structured
// memory lock.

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

// A finished exchange of a turn, for the capture operation. Borrowed for the call.
struct MemoryCaptureContext {
  std::string_view mode = {};  // capture works only for "chat" and "agent"
  std::string_view session_id = {};
  std::optional<std::string_view> workspace_id = std::nullopt;
  std::string_view user_content = {};
  std::string_view assistant_reply = {};
  std::optional<std::string_view> character_id = std::nullopt;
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
  // Stores what the exchange asks to remember; an error text on failure.
  virtual core::Status capture(const MemoryCaptureContext& context) const = 0;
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

// The structured-memory hook's two operations, for callers and tests that want them directly.
// Inject ranks the active entries of the turn's scope (and role, plus entries of no role), takes
// the best within the count, kind and character budgets, and counts their use. Capture turns a
// remember-intent user message into an entry, refreshing an equal or similar one of the same role
// and invalidating the same role's entries it contradicts.
core::Result<std::optional<MemoryInjection>> inject_structured_memory(const MemoryInjectContext& context);
core::Status capture_structured_memory(const MemoryCaptureContext& context);

// Hotness of a time text "%Y-%m-%d %H:%M:%S" (local): 1 / (age in whole days / decay + 1), with a
// decay of at least one day; 0.5 for a text of another form.
double rank_memory_by_hotness(std::string_view time_text);
// "\n" to spaces, runs of white space to one space, at most 280 characters.
std::string normalize_memory_query(std::string_view query);

// Runs every hook's capture when auto_extract_enabled is on; failures are logged
// ("记忆外挂抽取失败: {}", field `addon`) and the next hook still runs.
void run_memory_extractor_hooks(std::string_view mode, std::string_view session_id,
                                const std::optional<std::string>& workspace_id, std::string_view user_text,
                                std::string_view assistant_text, const std::optional<std::string>& character_id);

}  // namespace memory
