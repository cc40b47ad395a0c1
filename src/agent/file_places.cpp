#include "agent/file_places.hpp"

#include <fmt/format.h>

#include <string>

#include "agent/opens_code.hpp"
#include "agent/tools.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

namespace fs = std::filesystem;
using file_manager::LastLink;

namespace {

// The argument resolved against the working folder as the body resolves it (not yet normal: a
// `..` after a link climbs from where the link leads).
std::optional<fs::path> written_arg(const core::Json& args, std::string_view key, const std::optional<fs::path>& wd) {
  const core::Json* v = args.find(key);
  if (!v || !v->is_string() || core::is_blank(v->as_string())) return std::nullopt;
  return resolve_user_path(v->as_string(), wd);
}

// The first hit of `judge` on the path as written, then where it leads.
template <class Judge>
std::optional<fs::path> either_form(const FilePath& p, Judge&& judge) {
  if (!p.written.empty())
    if (auto hit = judge(p.written)) return hit;
  if (p.place && *p.place != p.written) return judge(*p.place);
  return std::nullopt;
}

// How the path at `index` of a call of `row` is reached: its last link followed or kept.
LastLink last_link_of(const Tool& row, std::size_t index) {
  // create_directory's new folder is no link to follow: it is made where the name stands.
  if (row.path_args == ToolPaths::FolderAndName) return LastLink::Keep;
  switch (row.gate) {
    case ToolGate::RemovesTree:
    case ToolGate::MovesTree:
      return LastLink::Keep;
    case ToolGate::CopiesTree:
      return index == 0 ? LastLink::Keep : LastLink::Follow;
    case ToolGate::WritesPath:
    case ToolGate::Mode:
    case ToolGate::Command:
      break;
  }
  return LastLink::Follow;
}

}  // namespace

std::vector<FilePath> reach_call_paths(const Tool& row, const core::Json& args, const std::optional<fs::path>& wd) {
  std::vector<std::optional<fs::path>> named;
  switch (row.gate) {
    case ToolGate::Mode:
    case ToolGate::Command:
      return {};
    case ToolGate::WritesPath: {
      auto p = written_arg(args, "path", wd);
      if (p && row.path_args == ToolPaths::FolderAndName) {
        // The folder it makes; a name that is no single component is the body's to refuse.
        const core::Json* name = args.find("name");
        if (!name || !name->is_string()) p.reset();
        else p = *p / std::string(core::trim(name->as_string()));
      }
      named = {p};
      break;
    }
    case ToolGate::RemovesTree:
      named = {written_arg(args, "path", wd)};
      break;
    case ToolGate::MovesTree:
    case ToolGate::CopiesTree:
      named = {written_arg(args, "source", wd), written_arg(args, "destination", wd)};
      break;
  }
  std::vector<FilePath> out;
  for (std::size_t i = 0; i < named.size() && named[i]; ++i) {
    FilePath f{named[i]->lexically_normal(), std::nullopt};
    if (auto r = file_manager::reach_path(*named[i], last_link_of(row, i))) f.place = r->place();
    out.push_back(std::move(f));
  }
  return out;
}

std::optional<fs::path> later_code_at_paths(ToolGate gate, const std::vector<FilePath>& paths, const sandbox::LaterCodeScope& scope) {
  auto made_here = [&](const FilePath& dest, const std::optional<fs::path>& source) {
    return either_form(dest, [&](const fs::path& p) -> std::optional<fs::path> {
      if (auto hit = sandbox::later_code_made_at(p, source, scope)) return hit;
      if (auto hit = code_run_on_open(p)) return hit;
      if (source) return code_run_on_open_in_tree(*source, p);
      return std::nullopt;
    });
  };
  // The home's configuration as a class (sandbox.hpp: home_config_at): what a write makes there,
  // and for a removal or the source of a move, a tree that is, lies in or holds it.
  auto in_class = [&](const FilePath& p) -> std::optional<fs::path> {
    if (!scope.places) return std::nullopt;
    return either_form(p, [&](const fs::path& q) { return sandbox::home_config_at(q, *scope.places, scope.stored_roots); });
  };
  auto in_tree = [&](const FilePath& p) -> std::optional<fs::path> {
    if (auto hit = either_form(p, [&](const fs::path& q) { return sandbox::later_code_in_tree(q, scope); })) return hit;
    if (!scope.places) return std::nullopt;
    return either_form(p, [&](const fs::path& q) { return sandbox::records_no_root(q, *scope.places, scope.stored_roots); });
  };
  switch (gate) {
    case ToolGate::Mode:
    case ToolGate::Command:
      return std::nullopt;
    case ToolGate::WritesPath:
      if (paths.empty()) return std::nullopt;
      if (auto hit = made_here(paths[0], std::nullopt)) return hit;
      return in_class(paths[0]);
    case ToolGate::RemovesTree:
      return paths.empty() ? std::nullopt : in_tree(paths[0]);
    case ToolGate::MovesTree:
    case ToolGate::CopiesTree: {
      if (paths.empty()) return std::nullopt;
      if (gate == ToolGate::MovesTree)
        if (auto hit = in_tree(paths[0])) return hit;
      if (paths.size() < 2) return std::nullopt;
      const fs::path source = paths[0].place.value_or(paths[0].written);
      if (auto hit = made_here(paths[1], source)) return hit;
      return in_class(paths[1]);
    }
  }
  return std::nullopt;
}

core::Status confirm_places(const ToolExecutionContext& ctx, ToolGate gate, const std::vector<FilePath>& paths) {
  if (ctx.judged) {
    for (std::size_t i = 0; i < paths.size(); ++i) {
      const std::optional<fs::path> judged = i < ctx.judged->places.size() ? ctx.judged->places[i] : std::nullopt;
      if (paths[i].place != judged)
        return core::fail(fmt::format("路径在检查后发生了变化: {} 现在位于 {}，未做任何修改", core::path_display_string(paths[i].written),
                                      core::path_display_string(paths[i].place.value_or(paths[i].written))));
    }
    // The very places the gate judged: its verdict on them stands. Besides the path, the rule
    // reads configuration that contained lines cannot change, and the shapes of folders whose code
    // a line that made them could as well have written itself.
    return {};
  }
  const sandbox::LaterCodeScope scope = sandbox::later_code_scope(sandbox::file_tool_roots(ctx.working_dir));
  if (auto hit = later_code_at_paths(gate, paths, scope))
    return core::fail(fmt::format("未经批准不能修改之后会在沙箱外运行的代码或配置: {}", core::path_display_string(*hit)));
  return {};
}

}  // namespace agent
