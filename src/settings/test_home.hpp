#pragma once
// A fresh HOME per test, so every store, the key file and config.toml are real files in a
// temporary folder; the key variables are cleared so the default key file is used.

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace settings::testing {

class TestHome : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zv-settings-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    ::setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"ZELVIK_MASTER_KEY", "ZELVIK_MASTER_KEY_FILE", "ZELVIK_LEGACY_CREDENTIAL_KEY",
                          "ZELVIK_LEGACY_CREDENTIAL_NONCE", "http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY",
                          "ALL_PROXY", "all_proxy"})
      ::unsetenv(v);
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  std::filesystem::path data() const { return home_ / ".zelvik"; }
  std::filesystem::path settings() const { return data() / "settings"; }
  std::filesystem::path config_path() const { return data() / "config.toml"; }

  static void write(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    // Each rewrite must get a new modification time even on coarse clocks: bump it explicitly.
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    static long tick = 0;
    const auto t = std::filesystem::file_time_type::clock::now() + std::chrono::seconds(++tick);
    std::filesystem::last_write_time(p, t);
  }
  static std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  std::filesystem::path home_;
};

}  // namespace settings::testing
