#include "memory/hooks.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "core/log.hpp"

namespace memory {
namespace {

// Keeps the warnings the hooks log, so the test can see which hook failed.
class CapturedLog final : public core::log::Sink {
 public:
  bool enabled(core::log::Level level, std::string_view) const override { return level >= core::log::Level::Warn; }
  void write(const core::log::Record& r) override {
    std::lock_guard lock(mu_);
    std::string line(r.message);
    for (const auto& [k, v] : r.fields) line += " " + k + "=" + (v.is_string() ? v.as_string() : v.dump());
    lines_.push_back(line);
  }
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

CapturedLog& captured_log() {
  static auto sink = [] {
    auto s = std::make_shared<CapturedLog>();
    core::log::install(s);
    return s;
  }();
  return *sink;
}

class FixedHook final : public MemoryHook {
 public:
  FixedHook(std::string name, core::Result<std::optional<MemoryInjection>> answer)
      : name_(std::move(name)), answer_(std::move(answer)) {}
  std::string_view name() const override { return name_; }
  core::Result<std::optional<MemoryInjection>> inject(const MemoryInjectContext& ctx) const override {
    seen_session = std::string(ctx.session_id);
    return answer_;
  }
  mutable std::string seen_session;

 private:
  std::string name_;
  core::Result<std::optional<MemoryInjection>> answer_;
};

TEST(MemoryHooks, RegistryHoldsTheStructuredMemoryHook) {
  const auto& hooks = memory_hook_registry();
  ASSERT_EQ(hooks.size(), 1u);
  EXPECT_EQ(hooks[0]->name(), "structured-memory");
  EXPECT_EQ(&memory_hook_registry(), &hooks);  // made once
  // Until the structured store holds entries the hook adds nothing.
  const MemoryInjectContext ctx{.mode = "agent", .session_id = "s1", .query = std::string_view("记住我叫小王")};
  auto r = hooks[0]->inject(ctx);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(build_memory_hook_block(ctx), "（当前无额外结构化记忆）");
}

TEST(MemoryHooks, BlockJoinsEveryInjectionAndSkipsFailures) {
  CapturedLog& log = captured_log();
  std::vector<std::unique_ptr<MemoryHook>> hooks;
  hooks.push_back(std::make_unique<FixedHook>("a", std::optional(MemoryInjection{"a", "甲", "- one"})));
  hooks.push_back(std::make_unique<FixedHook>("broken", core::fail("数据库连接未就绪")));
  hooks.push_back(std::make_unique<FixedHook>("quiet", std::optional<MemoryInjection>()));
  hooks.push_back(std::make_unique<FixedHook>("c", std::optional(MemoryInjection{"c", "丙", "line 1\nline 2"})));
  const MemoryInjectContext ctx{.mode = "chat", .session_id = "s9"};
  EXPECT_EQ(build_memory_hook_block(hooks, ctx), "[a] 甲\n- one\n\n[c] 丙\nline 1\nline 2\n");
  EXPECT_EQ(static_cast<FixedHook&>(*hooks[3]).seen_session, "s9");
  const auto lines = log.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "记忆外挂注入失败: 数据库连接未就绪 addon=broken");

  hooks.erase(hooks.begin());
  hooks.pop_back();
  EXPECT_EQ(build_memory_hook_block(hooks, ctx), "（当前无额外结构化记忆）");
}

}  // namespace
}  // namespace memory
