#pragma once
// The roots a call would read or write: what approving it grants as run-time roots of the
// directory policy, as the approval gate collects them for the call's card and the table of
// pending approvals (pending_approvals.hpp) grants them, and which of them an approval may keep
// for later runs. Beside file_places.hpp, which says where the call's paths lead.
//
// Stateless apart from what the policy and the disk say at the call; any thread.

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "sandbox/sandbox.hpp"

namespace agent {

struct Tool;

// Judges a path with the directory policy. Allowed: nothing. Needs confirmation: the root to
// grant (exactly the folder the path names, or the path itself where its folder would be `/`,
// the home folder or the data folder, or would hold the program's cache folder or key file) joins
// `roots` unless an equal path is there. Denied or an error: that text (the call is blocked). A
// path no approval could grant is blocked at once, never asked: one in the program's data or
// cache folder or its key file, or a folder that is `/`, the home folder or holds one of those
// ("不能临时授权根目录、用户主目录或数据目录: {}").
// `write`: judged for a call that writes there, which a run-time root granted for a read does not
// admit.
core::Status collect_suggested_root(const std::filesystem::path& path, std::vector<std::filesystem::path>& roots,
                                    bool write = false);
// When args holds the text member `key`: expanded with resolve_user_path against working_dir,
// then collect_suggested_root.
core::Status collect_argument_root(const core::Json& args, std::string_view key,
                                   const std::optional<std::filesystem::path>& working_dir,
                                   std::vector<std::filesystem::path>& roots, bool write = false);
// For the `destination` of a move or copy: expanded as above; the folder it will land in is
// judged, for writing.
core::Status collect_destination_root(const core::Json& args, const std::optional<std::filesystem::path>& working_dir,
                                      std::vector<std::filesystem::path>& roots);

// Of the roots collected for a call of `row` (null: no row), those the file tools may write in
// once the call is approved: all of them for a tool that writes files (a copy's source only
// read); none for one that reads, searches or lists, nor for a command's folder.
std::vector<std::filesystem::path> written_roots_of_call(const Tool* row, const core::Json& args,
                                                         const std::optional<std::filesystem::path>& working_dir,
                                                         const std::vector<std::filesystem::path>& roots);

// What no approval grants, judged again as the approval records a root: `/`, the home folder, the
// program's data, cache or key, or a folder holding one of them
// ("不能临时授权根目录、用户主目录或数据目录: {}").
core::Status check_grantable_root(const std::filesystem::path& root);

// The one judge of whether approving a call may record `root` as a run-time root: not where the
// root is or lies in code that runs later outside (`scope`, for a file tool's call), nor where it
// is, lies in or holds the home's configuration or a secret of theirs (`places`, judged by
// sandbox::records_no_root against the stored roots), nor where it holds `touched`, such a place
// the call itself touches. The gate leaves the roots it refuses out of the call's approval; an
// approval keeps in file_roots.toml, for later runs, only the roots it passes on their own
// (pending_approvals.hpp), so what asks in a run asks after a restart as well.
bool records_root(const std::filesystem::path& root, const sandbox::UserPlaces& places, const sandbox::LaterCodeScope* scope,
                  const std::optional<std::filesystem::path>& touched = std::nullopt,
                  const std::optional<std::filesystem::path>& working_dir = std::nullopt);

}  // namespace agent
