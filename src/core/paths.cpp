#include "core/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

#if defined(__x86_64__)

// Thirty-two bytes at a time, after Keiser and Lemire, "Validating UTF-8 in less than one
// instruction per byte" (2021): each byte with the one before it is looked up by nibbles in three
// tables whose common bits name an error; the bytes that must continue a three- or four-byte
// sequence are found from the bytes two and three back.
namespace utf8 {

constexpr std::uint8_t kTooShort = 1 << 0;      // a lead byte not followed by a continuation
constexpr std::uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr std::uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr std::uint8_t kTooLarge = 1 << 3;      // F4 90..BF, F5.. 90..BF
constexpr std::uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr std::uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr std::uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
constexpr std::uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr std::uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr std::uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

constexpr char b(std::uint8_t v) { return static_cast<char>(v); }

#define ZV_AVX2 __attribute__((target("avx2")))

// The same sixteen-entry table in both lanes.
ZV_AVX2 inline __m256i table(__m128i t) { return _mm256_broadcastsi128_si256(t); }

ZV_AVX2 inline __m256i high_nibbles(__m256i v) {
  return _mm256_and_si256(_mm256_srli_epi16(v, 4), _mm256_set1_epi8(0x0F));
}

// The input moved later by n bytes, the last n of prev_input coming in first.
template <int N>
ZV_AVX2 inline __m256i before(__m256i input, __m256i prev_input) {
  return _mm256_alignr_epi8(input, _mm256_permute2x128_si256(prev_input, input, 0x21), 16 - N);
}

ZV_AVX2 inline __m256i block_errors(__m256i input, __m256i prev_input) {
  const __m256i prev1 = before<1>(input, prev_input);
  const __m256i byte_1_high = _mm256_shuffle_epi8(
      table(_mm_setr_epi8(b(kTooLong), b(kTooLong), b(kTooLong), b(kTooLong), b(kTooLong), b(kTooLong), b(kTooLong),
                          b(kTooLong), b(kTwoConts), b(kTwoConts), b(kTwoConts), b(kTwoConts),
                          b(kTooShort | kOverlong2), b(kTooShort), b(kTooShort | kOverlong3 | kSurrogate),
                          b(kTooShort | kTooLarge | kTooLarge1000 | kOverlong4))),
      high_nibbles(prev1));
  constexpr std::uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;
  const __m256i byte_1_low = _mm256_shuffle_epi8(
      table(_mm_setr_epi8(b(kCarry | kOverlong3 | kOverlong2 | kOverlong4), b(kCarry | kOverlong2), b(kCarry),
                          b(kCarry), b(kCarry | kTooLarge), b(kLarge), b(kLarge), b(kLarge), b(kLarge), b(kLarge),
                          b(kLarge), b(kLarge), b(kLarge), b(kLarge | kSurrogate), b(kLarge), b(kLarge))),
      _mm256_and_si256(prev1, _mm256_set1_epi8(0x0F)));
  constexpr std::uint8_t k1000 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4;
  constexpr std::uint8_t k1001 = kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge;
  constexpr std::uint8_t k101 = kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge;
  const __m256i byte_2_high = _mm256_shuffle_epi8(
      table(_mm_setr_epi8(b(kTooShort), b(kTooShort), b(kTooShort), b(kTooShort), b(kTooShort), b(kTooShort),
                          b(kTooShort), b(kTooShort), b(k1000), b(k1001), b(k101), b(k101), b(kTooShort),
                          b(kTooShort), b(kTooShort), b(kTooShort))),
      high_nibbles(input));
  const __m256i special = _mm256_and_si256(_mm256_and_si256(byte_1_high, byte_1_low), byte_2_high);
  // Bytes two back from 0xE0 up, or three back from 0xF0 up, must be continuations (kTwoConts).
  const __m256i must23 =
      _mm256_or_si256(_mm256_subs_epu8(before<2>(input, prev_input), _mm256_set1_epi8(b(0xE0 - 0x80))),
                      _mm256_subs_epu8(before<3>(input, prev_input), _mm256_set1_epi8(b(0xF0 - 0x80))));
  return _mm256_xor_si256(_mm256_and_si256(must23, _mm256_set1_epi8(b(0x80))), special);
}

// Non-zero where the block ends inside a sequence that the next block must finish.
ZV_AVX2 inline __m256i unfinished(__m256i input) {
  const __m256i max = _mm256_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
                                       -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, b(0xF0 - 1), b(0xE0 - 1), b(0xC0 - 1));
  return _mm256_subs_epu8(input, max);
}

ZV_AVX2 bool valid(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  __m256i error = _mm256_setzero_si256();
  __m256i prev_input = _mm256_setzero_si256();
  __m256i prev_unfinished = _mm256_setzero_si256();
  auto step = [&](__m256i input) ZV_AVX2 {
    if (_mm256_movemask_epi8(input) == 0) {
      error = _mm256_or_si256(error, prev_unfinished);
      prev_unfinished = _mm256_setzero_si256();
    } else {
      error = _mm256_or_si256(error, block_errors(input, prev_input));
      prev_unfinished = unfinished(input);
    }
    prev_input = input;
  };
  for (; end - p >= 32; p += 32) step(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)));
  // The rest padded with zero bytes, which end any sequence left open.
  alignas(32) unsigned char last[32] = {};
  std::memcpy(last, p, static_cast<std::size_t>(end - p));
  step(_mm256_load_si256(reinterpret_cast<const __m256i*>(last)));
  return _mm256_testz_si256(error, error) != 0;
}

#undef ZV_AVX2

}  // namespace utf8

#endif

bool valid_utf8_scalar(std::string_view s) {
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

}  // namespace

bool is_valid_utf8(std::string_view s) {
#if defined(__x86_64__)
  static const bool simd = __builtin_cpu_supports("avx2");
  if (simd) return utf8::valid(s);
#endif
  return valid_utf8_scalar(s);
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
