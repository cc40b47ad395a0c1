/*
 * Makes the work root and its two folders first, then the two files, and returns at the first
 * failure, so each step can rely on the folders made before it. A file path is sorted into
 * missing, regular or other, and only a missing one is created. A start cut short can therefore be
 * repeated: what already stands passes through untouched.
 */
#include "app/persona.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/fs.hpp"
#include "core/paths.hpp"
#include "core/unique_fd.hpp"

namespace app {

namespace fs = std::filesystem;

namespace {

enum class Kind { Missing, RegularFile, Other };

// stat follows links, so a link to a regular file counts as RegularFile and a dangling one as
// Missing.
Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Kind::Missing;
  return S_ISREG(st.st_mode) ? Kind::RegularFile : Kind::Other;
}

// `message` holds the folder only; the system's reason goes on as the cause, for the logs.
core::Status make_dir(const fs::path& dir, fmt::format_string<std::string, const std::string&> message) {
  auto r = core::ensure_dir(dir);
  if (!r) return core::with_context(core::underlying(r.error()), message, core::path_display_string(dir));
  return {};
}

}  // namespace

core::Status ensure_default_persona_files() {
  const fs::path root = core::work_root_dir();
  if (auto r = make_dir(root, "创建 zelvik 目录失败: {}"); !r) return r;
  if (auto r = make_dir(root / "memory", "创建记忆目录失败: {}"); !r) return r;
  if (auto r = make_dir(root / "stat", "创建统计目录失败: {}"); !r) return r;

  const fs::path memory_md = root / "memory" / "memory.md";
  switch (kind_of(memory_md)) {
    case Kind::Missing: {
      // Opening is all that is needed, as the new file starts empty; mode 0600 keeps it to its
      // owner.
      const core::UniqueFd fd(::open(memory_md.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
      if (!fd)
        return core::fail_with_cause("创建主记忆文件失败: " + core::path_display_string(memory_md),
                                     core::errno_text(errno));
      break;
    }
    case Kind::Other: return core::fail("主记忆路径不是文件: " + core::path_display_string(memory_md));
    case Kind::RegularFile: break;
  }

  const fs::path soul = root / "soul.md";
  switch (kind_of(soul)) {
    case Kind::Missing:
      if (auto r = core::write_file_atomically(soul, DEFAULT_SOUL_MD); !r)
        return core::with_context(r.error(), "创建 soul.md 失败: {}", core::path_display_string(soul));
      break;
    case Kind::Other: return core::fail("个性文件路径不是文件: " + core::path_display_string(soul));
    case Kind::RegularFile: break;
  }
  return {};
}

}  // namespace app
