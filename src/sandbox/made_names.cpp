#include "sandbox/made_names.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/unique_fd.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

// The same names the init gives what it moves aside.
std::optional<fs::path> move_aside(int dir_fd, const fs::path& dir, const std::string& name) {
  for (int k = 0; k < 1000; ++k) {
    const std::string aside = name + ".moved-by-zelvik" + (k ? "-" + std::to_string(k) : "");
    if (::renameat2(dir_fd, name.c_str(), dir_fd, aside.c_str(), RENAME_NOREPLACE) == 0) return dir / aside;
    if (errno != EEXIST) break;
  }
  return std::nullopt;
}

}  // namespace

std::vector<MadeName> sweep_made_names(const std::vector<std::string>& init_args) {
  std::vector<MadeName> out;
  for (std::size_t i = 0; i + 2 < init_args.size(); ++i) {
    if (init_args[i] != "--git-watch") continue;
    const fs::path dir = init_args[i + 1];
    const std::string& names = init_args[i + 2];
    i += 2;
    // The folder itself, never a link put in its place (the sandbox held the folders on its way;
    // this is the last look before anything outside may read them).
    const core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) continue;
    for (std::size_t at = 0; at <= names.size();) {
      std::size_t end = names.find('/', at);
      if (end == std::string::npos) end = names.size();
      const std::string name = names.substr(at, end - at);
      at = end + 1;
      struct stat st{};
      if (name.empty() || ::fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      out.push_back({dir / name, move_aside(fd.get(), dir, name)});
    }
  }
  return out;
}

}  // namespace sandbox
