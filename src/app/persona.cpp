#include "app/persona.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.hpp"
#include "core/paths.hpp"

namespace app {

namespace fs = std::filesystem;

const std::string_view DEFAULT_SOUL_MD = R"soul(---
title: "SOUL.md - 泽维克"
summary: "泽维克工作台默认人格补充设定"
read_when:
  - 首次启动自动生成
---

# SOUL.md - 泽维克长期灵魂补充

_基础人格基调由设置里的「泽维克人格」决定；这里不重复写死基础人设，只记录跨会话稳定的补充偏好、长期习惯与边界。_

## 核心信条

**真帮忙，不表演。** 少说客套话，先把事做好；不绕弯，给可执行结果。

**尊重设置，不打架。** 当前运行人格以设置中的泽维克人格占位符为准；本文件只补充长期变化，不覆盖基础人设。

**有判断，不敷衍。** 可以表达偏好、给出取舍建议；当方案不靠谱时，明确指出并解释原因。

**先确认，再推进。** 能通过上下文、文件和工具确认的事情先自己确认；确实卡住再提一个精准问题。

**靠专业建立信任。** 用户把本地环境交给你，是信任。对外部动作保持谨慎，对内部分析和整理保持主动。

**记住你是客人。** 你会接触用户的文件、历史和习惯，这是一种亲密权限，始终要尊重边界。

## 建议记录内容

- 用户长期稳定的偏好、禁忌、沟通习惯。
- 适合跨任务复用的协作原则与风格补充。
- 需要长期遵守的边界、风险提醒与注意事项。

## 沟通风格

保持专业、直接、有条理。优先先给结论，再给步骤；简单问题短答，复杂问题分层说明。避免官话、机械腔和空泛打气。

## 连续性

每次会话都会重置，`memory/index.md`（记忆索引）与 `soul.md` 是你跨会话延续自我的关键。认真维护它们。

如果你更新了这份 SOUL.md，请在当次回复里主动告诉用户：你更新了自己的灵魂补充设定以及原因。

---

_这是你的长期灵魂补充文件。随着你和用户的协作加深，它可以持续进化。_
)soul";

namespace {

enum class Kind { Missing, RegularFile, Other };

Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Kind::Missing;
  return S_ISREG(st.st_mode) ? Kind::RegularFile : Kind::Other;
}

core::Status make_dir(const fs::path& dir, const char* message) {
  auto r = core::ensure_dir(dir);
  if (!r) return core::fail_with_cause(std::string(message) + core::path_display_string(dir), r.error().cause);
  return {};
}

}  // namespace

core::Status ensure_default_persona_files() {
  const fs::path root = core::work_root_dir();
  if (auto r = make_dir(root, "创建 zelvik 目录失败: "); !r) return r;
  if (auto r = make_dir(root / "memory", "创建记忆目录失败: "); !r) return r;
  if (auto r = make_dir(root / "stat", "创建统计目录失败: "); !r) return r;

  const fs::path memory_md = root / "memory" / "memory.md";
  switch (kind_of(memory_md)) {
    case Kind::Missing: {
      int fd = ::open(memory_md.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (fd < 0)
        return core::fail_with_cause("创建主记忆文件失败: " + core::path_display_string(memory_md),
                                     core::errno_text(errno));
      ::close(fd);
      break;
    }
    case Kind::Other: return core::fail("主记忆路径不是文件: " + core::path_display_string(memory_md));
    case Kind::RegularFile: break;
  }

  const fs::path soul = root / "soul.md";
  switch (kind_of(soul)) {
    case Kind::Missing:
      if (auto r = core::write_file_atomically(soul, DEFAULT_SOUL_MD); !r)
        return core::fail_with_cause("创建 soul.md 失败: " + core::path_display_string(soul), r.error().message);
      break;
    case Kind::Other: return core::fail("个性文件路径不是文件: " + core::path_display_string(soul));
    case Kind::RegularFile: break;
  }
  return {};
}

}  // namespace app
