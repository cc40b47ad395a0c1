#include "testing/temp_home.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <system_error>

#include "core/store_writes.hpp"
#include "core/time.hpp"

namespace zv_testing {

namespace fs = std::filesystem;

TempDir::TempDir(std::string_view tag) {
  std::string tmpl = (fs::temp_directory_path() / ("zv-" + std::string(tag) + "-XXXXXX")).string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  path_ = fs::canonical(tmpl);
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

TempHome::TempHome(std::initializer_list<void (*)()> empty_caches) : root_("home"), empty_caches_(empty_caches) {
  home_ = root_.path() / "home";
  fs::create_directory(home_);
  if (const char* h = std::getenv("HOME")) old_home_ = h;
  ::setenv("HOME", home_.c_str(), 1);
  for (const char* v : {"ZELVIK_MASTER_KEY", "ZELVIK_MASTER_KEY_FILE", "ZELVIK_LEGACY_CREDENTIAL_KEY",
                        "ZELVIK_LEGACY_CREDENTIAL_NONCE", "ZELVIK_LOG", "ZELVIK_VERBOSE", "XDG_DOWNLOAD_DIR",
                        "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    ::unsetenv(v);
  for (auto empty : empty_caches_) empty();
}

TempHome::~TempHome() {
  // Writes a test's work left for later (a turn's syncs) end in this home, not in the next test's.
  core::await_all_store_writes();
  for (auto empty : empty_caches_) empty();
  core::set_clock(nullptr);
  if (old_home_) ::setenv("HOME", old_home_->c_str(), 1);
  else ::unsetenv("HOME");
}

std::shared_ptr<core::FixedClock> TempHome::fix_clock(std::string_view rfc3339) {
  auto t = core::parse_rfc3339(rfc3339);
  if (!t) throw std::invalid_argument("not an RFC 3339 time: " + std::string(rfc3339));
  clock_ = std::make_shared<core::FixedClock>(*t);
  core::set_clock(clock_);
  return clock_;
}

}  // namespace zv_testing
