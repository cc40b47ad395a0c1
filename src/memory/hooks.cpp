#include "memory/hooks.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace memory {

namespace {

constexpr const char* kTarget = "zelvik_work_lib::memory";

// Puts the best-ranked structured memory entries into the prompt. The entries come with the
// structured store; until it is there the hook has nothing to add.
class StructuredMemoryHook final : public MemoryHook {
 public:
  std::string_view name() const override { return kStructuredMemoryHookName; }
  core::Result<std::optional<MemoryInjection>> inject(const MemoryInjectContext&) const override {
    return std::optional<MemoryInjection>();
  }
};

}  // namespace

const std::vector<std::unique_ptr<MemoryHook>>& memory_hook_registry() {
  static const std::vector<std::unique_ptr<MemoryHook>> hooks = [] {
    std::vector<std::unique_ptr<MemoryHook>> v;
    v.push_back(std::make_unique<StructuredMemoryHook>());
    return v;
  }();
  return hooks;
}

std::string build_memory_hook_block(const std::vector<std::unique_ptr<MemoryHook>>& hooks,
                                    const MemoryInjectContext& context) {
  std::string block;
  for (const auto& hook : hooks) {
    auto r = hook->inject(context);
    if (!r) {
      core::log::warn(kTarget, fmt::format("记忆外挂注入失败: {}", r.error().message), {{"addon", hook->name()}});
      continue;
    }
    if (!*r) continue;
    if (!block.empty()) block += '\n';
    block += fmt::format("[{}] {}\n{}\n", (*r)->name, (*r)->title, (*r)->content);
  }
  return block.empty() ? std::string(kNoStructuredMemory) : block;
}

std::string build_memory_hook_block(const MemoryInjectContext& context) {
  return build_memory_hook_block(memory_hook_registry(), context);
}

}  // namespace memory
