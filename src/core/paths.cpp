#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace core {

namespace {

constexpr std::string_view kVerbatimPrefix = "\\\\?\\";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid. On 0, *bad_len receives the
// length of the maximal invalid prefix, so that one U+FFFD replaces it (as the Unicode standard
// recommends and most decoders do).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad_len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    if (b0 == 0xE0) lo = 0xA0;        // no overlong forms
    else if (b0 == 0xED) hi = 0x9F;   // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    if (b0 == 0xF0) lo = 0x90;
    else if (b0 == 0xF4) hi = 0x8F;   // nothing above U+10FFFF
  } else {
    *bad_len = 1;
    return 0;
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (i + k >= s.size()) {
      *bad_len = k;
      return 0;
    }
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      *bad_len = k;
      return 0;
    }
  }
  return need;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    // Runs of ASCII, eight bytes at a time.
    while (i + 8 <= s.size()) {
      std::uint64_t word;
      std::memcpy(&word, s.data() + i, 8);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i == s.size()) break;
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  std::size_t run = 0;  // start of the valid bytes not copied yet
  while (i < s.size()) {
    std::size_t bad = 0;
    const std::size_t n = utf8_sequence(s, i, &bad);
    if (n != 0) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    out += kReplacement;
    i += bad;
    run = i;
  }
  out.append(s.substr(run));
  return out;
}

std::filesystem::path home_dir() {
  if (const char* home = std::getenv("HOME"); home && *home) return home;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  while (true) {
    const int rc = getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (found && found->pw_dir && *found->pw_dir) return found->pw_dir;
  return ".";
}

std::filesystem::path data_dir() { return home_dir() / ".zelvik"; }
std::filesystem::path settings_dir() { return data_dir() / "settings"; }
std::filesystem::path characters_dir() { return data_dir() / "characters"; }
std::filesystem::path work_root_dir() { return data_dir() / "work"; }
std::filesystem::path config_toml_path() { return data_dir() / "config.toml"; }

std::filesystem::path strip_verbatim_prefix(const std::filesystem::path& p) {
  std::string text = lossy_utf8(p.native());
  if (text.size() >= kVerbatimPrefix.size() && text.starts_with(kVerbatimPrefix)) {
    return std::filesystem::path(text.substr(kVerbatimPrefix.size()));
  }
  return p;
}

std::string path_display_string(const std::filesystem::path& p) {
  return lossy_utf8(strip_verbatim_prefix(p).native());
}

std::string path_entry_name(const std::filesystem::path& p) {
  // The last real component: trailing separators and "." components do not name an entry.
  std::string last;
  bool any = false;
  bool first = true;
  for (const auto& part : p) {
    const std::string& s = part.native();
    const bool leading_dot = first && s == ".";
    first = false;
    if (s.empty() || (s == "." && !leading_dot)) continue;
    last = s;
    any = true;
  }
  const bool is_name = any && last != "." && last != ".." && last != "/" && !last.empty();
  if (is_name && is_valid_utf8(last)) return last;
  return path_display_string(p);
}

}  // namespace core
