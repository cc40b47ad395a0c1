/*
 * Sets up and takes down the folders, environment and clock a test runs in. TempHome builds on
 * TempDir and relies on member order: the folder exists before HOME points into it, and HOME is
 * put back before the folder is removed.
 */
#include "testing/temp_home.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "core/store_writes.hpp"
#include "core/time.hpp"

namespace zv_testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  // mkdtemp writes the chosen name over the X's, so it needs a writable string of its own.
  std::string tmpl = (fs::temp_directory_path() / ("zv-" + std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = fs::canonical(tmpl);
}

// The error code overload keeps a failed removal from throwing out of the destructor.
TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome(std::initializer_list<void (*)()> empty_caches)
    : root_("home"),
      home_(root_.path() / "home"),
      env_{{"HOME", home_.string()},
           {"ZELVIK_MASTER_KEY", std::nullopt},
           {"ZELVIK_MASTER_KEY_FILE", std::nullopt},
           {"ZELVIK_LEGACY_CREDENTIAL_KEY", std::nullopt},
           {"ZELVIK_LEGACY_CREDENTIAL_NONCE", std::nullopt},
           {"ZELVIK_LOG", std::nullopt},
           {"ZELVIK_VERBOSE", std::nullopt},
           {"XDG_DOWNLOAD_DIR", std::nullopt},
           {"http_proxy", std::nullopt},
           {"https_proxy", std::nullopt},
           {"HTTP_PROXY", std::nullopt},
           {"HTTPS_PROXY", std::nullopt},
           {"ALL_PROXY", std::nullopt},
           {"all_proxy", std::nullopt}},
      empty_caches_(empty_caches) {
  fs::create_directory(home_);
  // Runs after the environment is changed, so whatever a cache loads next comes from this home.
  for (auto empty : empty_caches_) empty();
}

// This body runs before the members are destroyed, so HOME still names the temporary folder while
// the pending writes finish.
TempHome::~TempHome() {
  // Writes a test's work left for later (a turn's syncs) end in this home, not in the next test's.
  core::await_all_store_writes();
  for (auto empty : empty_caches_) empty();
  core::set_clock(nullptr);
}

std::shared_ptr<core::FixedClock> TempHome::fix_clock(std::string_view rfc3339) {
  auto t = core::parse_rfc3339(rfc3339);
  // Checked before anything is set, so a bad time leaves the process clock as it was.
  if (!t) throw std::invalid_argument("not an RFC 3339 time: " + std::string(rfc3339));
  clock_ = std::make_shared<core::FixedClock>(*t);
  core::set_clock(clock_);
  return clock_;
}

}  // namespace zv_testing
