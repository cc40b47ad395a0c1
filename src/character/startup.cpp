#include "character/startup.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <cerrno>

#include "character/memory_files.hpp"
#include "character/persona.hpp"
#include "character/souls.hpp"
#include "character/store.hpp"
#include "character/text.hpp"
#include "core/fs.hpp"
#include "core/paths.hpp"

namespace character {

namespace fs = std::filesystem;

namespace {

// The text of a regular file, or nothing when it is not one or cannot be read.
std::optional<std::string> read_seed(const fs::path& p) {
  if (!regular_file_at(p)) return std::nullopt;
  auto r = core::read_store_file(p);
  if (!r || !*r) return std::nullopt;
  return std::move(**r);
}

}  // namespace

core::Status create_default_role() {
  const fs::path path = characters_toml_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return {};
  // Only a missing store gets the default role: one that cannot be looked at (a folder without
  // search permission) was overwritten with the default role alone, losing every other role.
  if (errno != ENOENT) return core::fail(fmt::format("读取 characters.toml 失败: {}", core::errno_text(errno)));
  const AgentPersonaSettings agent = load_agent_persona_settings();
  CharacterConfig role = default_character();
  role.persona_preset = agent.persona_preset;
  role.persona_prompt = agent.persona_prompt.value_or("");
  (void)save_character_store({role});
  return {};
}

core::Status seed_default_role_folder() {
  const fs::path dir = characters_root_dir() / kDefaultCharacterId;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT) return {};
  if (auto r = core::ensure_dir(dir); !r)
    return core::with_context(core::underlying(r.error()), "创建 zelvik 角色目录失败: {}");
  const fs::path root = core::work_root_dir();
  // Each file through a temporary one and a rename: written in place, a start cut short left a
  // role with a half-written soul or memory index that the next start no longer replaced.
  if (regular_file_at(root / "soul.md")) {
    if (auto text = read_seed(root / "soul.md")) (void)core::write_file_atomically(dir / "soul.md", *text);
  } else {
    (void)core::write_file_atomically(dir / "soul.md", DEFAULT_SOUL_MD);
  }
  (void)core::ensure_dir(dir / "memory");
  const fs::path legacy = root / "memory" / "memory.md";
  if (regular_file_at(legacy)) {
    if (auto text = read_seed(legacy)) (void)core::write_file_atomically(dir / "memory" / "index.md", *text);
  } else {
    (void)core::write_file_atomically(dir / "memory" / "index.md", "");
  }
  return {};
}

}  // namespace character
