#pragma once
// Where a test finds the files of the source tree it reads or runs (fixtures, fake servers): in
// the folder $ZELVIK_SOURCE_DIR names (CTest sets it), else in the folder the build was configured
// from, so a test binary run by hand from any folder finds them too. A file in neither is an
// error that names the file and each folder looked in, so a fixture that cannot start says why.
// Plain functions of their arguments and the environment: any thread may call them.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace zv_testing {

// The folders a file of the source tree is looked for in, in that order.
struct SourcePlaces {
  std::optional<std::filesystem::path> named;  // $ZELVIK_SOURCE_DIR, when set and not empty
  std::filesystem::path configured;            // the folder the build was configured from
};
SourcePlaces source_places();

// The path of `relative` (as "tests/fixtures/web/bing.html") in the first of the places that has
// it. The error: "<relative> is not in the source tree: looked in <place> (<why>), …".
core::Result<std::filesystem::path> find_source_file(std::string_view relative, const SourcePlaces& places);
core::Result<std::filesystem::path> find_source_file(std::string_view relative);

// The file's bytes; where it is not found or cannot be read, the running test fails with the
// reason and the text is empty.
std::string source_file_text(std::string_view relative);

}  // namespace zv_testing
