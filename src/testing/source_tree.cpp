/*
 * Resolves a path relative to the source tree by trying an ordered list of folders, and loads the
 * file for a test. The lookup collects a reason for each folder it passes over and returns them
 * all in one error, while the text loader turns that error into a failure of the running test.
 */
#include "testing/source_tree.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/fs.hpp"

#ifndef ZV_CONFIGURED_SOURCE_DIR
#error "the build defines ZV_CONFIGURED_SOURCE_DIR for this file"
#endif

namespace zv_testing {

namespace fs = std::filesystem;

SourcePlaces source_places() {
  SourcePlaces places;
  // A variable set to an empty string counts as not set, otherwise the lookup would run relative
  // to the current folder.
  if (const char* named = std::getenv("ZELVIK_SOURCE_DIR"); named && *named) places.named = fs::path(named);
  places.configured = fs::path(ZV_CONFIGURED_SOURCE_DIR);
  return places;
}

namespace {

// Why `path` is no file to read, or nothing when it is one.
std::optional<std::string> why_not_a_file(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  // The commonest miss gets fixed wording; other errors, such as a denied folder, keep the
  // system's message.
  if (ec) return ec == std::errc::no_such_file_or_directory ? std::string("not there") : ec.message();
  if (!fs::is_regular_file(status)) return std::string("not a file");
  return std::nullopt;
}

}  // namespace

core::Result<fs::path> find_source_file(std::string_view relative, const SourcePlaces& places) {
  std::vector<std::string> looked;
  if (!places.named) looked.push_back("$ZELVIK_SOURCE_DIR (not set)");
  // The configured folder is wrapped in an optional so that both pairs have one type and the loop
  // can walk them.
  for (const auto& [folder, which] : {std::pair{places.named, "$ZELVIK_SOURCE_DIR"},
                                      std::pair{std::optional(places.configured), "the build's source folder"}}) {
    if (!folder) continue;
    const fs::path path = *folder / relative;
    const auto why = why_not_a_file(path);
    if (!why) return path;
    looked.push_back(fmt::format("{} ({}: {})", path.string(), which, *why));
  }
  return core::fail(fmt::format("{} is not in the source tree: looked in {}", relative, fmt::join(looked, ", ")));
}

core::Result<fs::path> find_source_file(std::string_view relative) {
  return find_source_file(relative, source_places());
}

std::string source_file_text(std::string_view relative) {
  auto path = find_source_file(relative);
  if (!path) {
    // ADD_FAILURE does not end the test, so the caller carries on with an empty text.
    ADD_FAILURE() << path.error().message;
    return {};
  }
  auto text = core::read_store_file(*path);
  // Two layers are checked: the outer one holds a read error, the inner one is empty when the file
  // vanished after it was found.
  if (!text || !*text) {
    ADD_FAILURE() << "reading " << path->string() << " failed: " << (text ? "it is gone" : text.error().message);
    return {};
  }
  return std::move(**text);
}

}  // namespace zv_testing
