/*
 * Turns text into a Url and back, and escapes raw values for use in URLs and form bodies.
 * parse_url trims the text, splits off the scheme and cuts the rest into userinfo, host, port,
 * path, query and fragment, each passed through its own encoder or check. parse_host sorts a host
 * into bracketed IPv6, IPv4 or a domain name and returns one normal form for each. The helpers
 * share no state; a bad host comes back as an empty optional or a failed result and ends the
 * parse.
 */
#include "net/url.hpp"

#include <fmt/format.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "core/strings.hpp"

namespace net {

namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// None of the four sets holds '%', so escapes already in the input are kept and not escaped twice:
// "%20" stays "%20".
bool in_path_set(unsigned char c) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || c == '?' || c == '`' ||
         c == '{' || c == '}';
}
bool in_query_set(unsigned char c, bool special) {
  return c <= 0x20 || c >= 0x7f || c == '"' || c == '#' || c == '<' || c == '>' || (special && c == '\'');
}
bool in_fragment_set(unsigned char c) { return c <= 0x20 || c >= 0x7f || c == '"' || c == '<' || c == '>' || c == '`'; }
// Adds the delimiters of the authority, so that a '@' or ':' inside a user name cannot be read as
// a delimiter once the URL is written out.
bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') ||
         c == '|';
}

template <class Pred>
std::string encode(std::string_view s, Pred in_set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    // Where char is signed, bytes from 0x80 up are negative: they would pass the set tests wrongly
    // and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if (in_set(c)) {
      const char escaped[3] = {'%', kHex[c >> 4], kHex[c & 15]};
      out.append(escaped, 3);
    } else {
      out += ch;
    }
  }
  return out;
}

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  c = core::ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A '%' without two hex digits after it stays as text. For a host that means refusal later, since
// domain_to_ascii does not let a '%' through.
std::string percent_decode(std::string_view s) {
  if (s.find('%') == std::string_view::npos) return std::string(s);
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      const int hi = hex_value(s[i + 1]);
      const int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. nullopt when it is no number at all.
std::optional<std::uint64_t> ipv4_number(std::string_view part) {
  if (part.empty()) return std::nullopt;
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  // Only a bare "0x" is empty by now; it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = hex_value(c);
    // The base check also refuses an 8 or 9 in an octal part: "010" is 8, "08" is no number.
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // The cap lies above 256^4, the largest limit parse_ipv4 tests against, so a capped value is
    // still refused there.
    if (v > 0xFFFFFFFFull * 256) v = 0xFFFFFFFFull * 256;  // stays "too large" without overflow
  }
  return v;
}

// The host's parts between its dots, an empty one after a last dot.
std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  parts.reserve(4);
  std::size_t start = 0;
  // Runs one step past the end to push the last part too, so the result has at least one entry
  // even for an empty host, and callers may use back().
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (!parts.empty() && parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  return ipv4_number(last).has_value() && last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X');
}

core::Result<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = dot_parts(host);
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  // Keeps rest at 1 or more and the shift counts below within 8 to 24.
  if (parts.size() > 4) return core::fail("invalid IPv4 address");
  std::vector<std::uint64_t> nums;
  nums.reserve(parts.size());
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return core::fail("invalid IPv4 address");
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i)
    if (nums[i] > 255) return core::fail("invalid IPv4 address");
  // The last number fills all bytes the others leave. For 127.1 there are two numbers, so rest is
  // 3 and the limit 256^3 = 16777216; the value is 1 + (127 << 24), written as 127.0.0.1.
  const std::size_t rest = 5 - nums.size();
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < rest; ++i) limit *= 256;
  if (nums.back() >= limit) return core::fail("invalid IPv4 address");
  std::uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  // Dotted decimal, written out by hand: a connection through the proxy parses one URL, and
  // formatting machinery is the slowest part of that on a cold cache.
  std::string out;
  out.reserve(15);
  for (int shift = 24; shift >= 0; shift -= 8) {
    const auto octet = static_cast<unsigned>((v >> shift) & 255);
    // Both tests look at the whole octet, so the inner zero of 105 is written as well.
    if (octet >= 100) out += static_cast<char>('0' + octet / 100);
    if (octet >= 10) out += static_cast<char>('0' + octet / 10 % 10);
    out += static_cast<char>('0' + octet % 10);
    if (shift > 0) out += '.';
  }
  return out;
}

// Takes the text between the brackets. Pieces are filled from the left while the place of "::" is
// noted; afterwards the pieces behind it are moved to the end, and the zeros left in between are
// the run it stood for.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
  // -1 until "::" is met, then the index of the first piece behind it.
  int compress = -1;
  std::size_t i = 0;
  // The compressed run counts as one piece, as the URL standard reads it.
  if (in.starts_with("::")) {
    i = 2;
    compress = ++index;
  } else if (in.starts_with(":")) {
    return std::nullopt;
  }
  while (i < in.size()) {
    // Guards the array: with eight pieces taken, any further text is an error.
    if (index == 8) return std::nullopt;
    // The colon after a piece is consumed together with that piece, so one met here is the second
    // half of "::". Another one later would leave the length of each run open and is refused.
    if (in[i] == ':') {
      if (compress != -1) return std::nullopt;
      ++i;
      compress = ++index;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && i < in.size() && hex_value(in[i]) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(in[i]));
      ++i;
      ++length;
    }
    if (i < in.size() && in[i] == '.') {
      // An IPv4 tail in the last two pieces.
      if (length == 0 || index > 6) return std::nullopt;
      // These digits were read as hex; go back and read them again as decimal.
      i -= length;
      int seen = 0;
      while (i < in.size()) {
        int v4 = -1;
        if (seen > 0) {
          if (in[i] == '.' && seen < 4) ++i;
          else return std::nullopt;
        }
        if (i >= in.size() || !is_digit(in[i])) return std::nullopt;
        while (i < in.size() && is_digit(in[i])) {
          int d = in[i] - '0';
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        // Two decimal numbers share one piece: 127 and 0 give 127 * 256 + 0 = 0x7f00. The index
        // moves on after the second and the fourth.
        pieces[static_cast<std::size_t>(index)] = static_cast<std::uint16_t>(pieces[static_cast<std::size_t>(index)] * 256 + v4);
        ++seen;
        if (seen == 2 || seen == 4) ++index;
      }
      if (seen != 4) return std::nullopt;
      break;
    }
    if (i < in.size()) {
      if (in[i] != ':') return std::nullopt;
      ++i;
      // A single colon at the end, as in "1:", has no piece to follow it.
      if (i >= in.size()) return std::nullopt;
    }
    if (length == 0) return std::nullopt;
    pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // In 2001:db8::1 the run takes index 2, compress is 3 and index ends at 4. So one piece moves:
    // pieces[3] trades places with the zero in pieces[7].
    int swaps = index - compress;
    index = 7;
    while (index != 0 && swaps > 0) {
      std::swap(pieces[static_cast<std::size_t>(index)], pieces[static_cast<std::size_t>(compress + swaps - 1)]);
      --index;
      --swaps;
    }
  } else if (index != 8) {
    return std::nullopt;
  }
  // Serialise: lower-case hex, the first longest run of two or more zero pieces as "::".
  int best = -1, best_len = 1;
  for (int s = 0; s < 8;) {
    if (pieces[static_cast<std::size_t>(s)] != 0) {
      ++s;
      continue;
    }
    int e = s;
    while (e < 8 && pieces[static_cast<std::size_t>(e)] == 0) ++e;
    // best_len starts at 1 and the test is strict: a lone zero is not shortened, and the first of
    // two equal runs wins, so 2001:db8:0:0:1:0:0:1 is written 2001:db8::1:0:0:1.
    if (e - s > best_len) best = s, best_len = e - s;
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && pieces[static_cast<std::size_t>(p)] == 0) continue;
    ignore0 = false;
    if (p == best) {
      // The piece before has already written its colon, so one more completes the "::"; at the
      // start there is none yet.
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = pieces[static_cast<std::size_t>(p)];
    // The body runs once even for zero, which gives "0" and not an empty piece.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += piece;
    if (p != 7) out += ":";
  }
  return out + "]";
}

// Runs on the decoded name, so escaped delimiters are caught too. '%' is in the list because a
// host is decoded once only: "%2541" turns into "%41" and is refused.
bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  if (ascii && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos) {
    for (char c : domain) out.push_back(core::ascii_lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    // With nontransitional processing "ß" stays a letter of its own and does not turn into "ss".
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // A name too long for the buffer is not cut: ICU reports an overflow as a failure and the host
    // is refused.
    std::string buffer(domain.size() * 4 + 64, '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buffer.data(),
                                       static_cast<int32_t>(buffer.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement is not an error for URLs.
    std::uint32_t errors = info.errors & ~static_cast<std::uint32_t>(UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
    // The mapping can drop every character, as it does for a host of soft hyphens alone. Empty
    // labels are masked out above, so n <= 0 is what catches this.
    if (U_FAILURE(status) || errors != 0 || n <= 0) return std::nullopt;
    out.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  if (out.empty()) return std::nullopt;
  for (char c : out)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// Four decimal numbers of 0 to 255 without leading zeros, between three dots: what the steps of
// parse_host give back unchanged.
bool canonical_ipv4(std::string_view s) {
  int parts = 0;
  for (std::size_t i = 0; i <= s.size();) {
    const std::size_t start = i;
    unsigned value = 0;
    while (i < s.size() && is_digit(s[i]) && i - start < 3) value = value * 10 + static_cast<unsigned>(s[i++] - '0');
    const std::size_t digits = i - start;
    // A leading zero has to go the long way, because parse_ipv4 reads "010" as octal 8.
    if (digits == 0 || value > 255 || (digits > 1 && s[start] == '0')) return false;
    ++parts;
    if (i == s.size()) return parts == 4;
    if (s[i] != '.' || parts == 4) return false;
    ++i;
  }
  return false;
}

core::Result<std::string> parse_host(std::string_view input) {
  if (input.empty()) return core::fail("empty host");
  // A proxied request to a numeric address parses one on its way: taken as it is.
  if (canonical_ipv4(input)) return std::string(input);
  // Brackets are handled before the domain steps, which refuse '[' and ':'.
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return core::fail("invalid IPv6 address");
    auto v6 = parse_ipv6(input.substr(1, input.size() - 2));
    if (!v6) return core::fail("invalid IPv6 address");
    return *v6;
  }
  // Percent-decoded, then IDNA (UTS #46) to ASCII, lower case, forbidden characters refused.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return core::fail("invalid host");
  // Tested on the decoded ASCII form, so that digits written as escapes are seen as well:
  // "%3127.1" becomes "127.1" and then 127.0.0.1.
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return *ascii;
}

// Takes the path without its first slash. "a/./b/../c" pushes a, skips the dot, pushes b, pops it
// again and pushes c, which gives "/a/c".
std::string resolve_path(std::string_view raw) {
  if (raw.empty()) return "/";  // what the walk below gives for it, without the walk
  std::vector<std::string> segments;
  std::size_t start = 0;
  bool trailing = false;
  for (std::size_t i = 0; i <= raw.size(); ++i) {
    if (i == raw.size() || raw[i] == '/') {
      std::string seg(raw.substr(start, i - start));
      std::string low;
      if (seg.size() <= 6)  // the longest dot segment, "%2e%2e"
        for (char c : seg) low += core::ascii_lower(c);
      const bool single = low == "." || low == "%2e";
      const bool dbl = low == ".." || low == ".%2e" || low == "%2e." || low == "%2e%2e";
      // Reset for each segment, so only a dot segment at the very end leaves a slash behind:
      // "a/b/.." gives "/a/", "a/../b" gives "/b".
      trailing = false;
      if (dbl) {
        // ".." at the root has nothing to remove and is dropped without an error.
        if (!segments.empty()) segments.pop_back();
        trailing = true;
      } else if (single) {
        trailing = true;
      } else {
        segments.push_back(encode(seg, in_path_set));
      }
      start = i + 1;
    }
  }
  std::string out;
  for (const auto& s : segments) out += "/" + s;
  if (trailing || out.empty()) out += "/";
  return out;
}

}  // namespace

bool is_special_scheme(std::string_view s) {
  return s == "http" || s == "https" || s == "ws" || s == "wss" || s == "ftp" || s == "file";
}

std::optional<std::uint16_t> default_port(std::string_view s) {
  if (s == "http" || s == "ws") return 80;
  if (s == "https" || s == "wss") return 443;
  if (s == "ftp") return 21;
  return std::nullopt;
}

core::Result<Url> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines go everywhere.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string input;
  input.reserve(text.size());
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  Url url;
  std::size_t i = 0;
  if (input.empty() || !is_alpha(input[0])) return core::fail("relative URL without a base");
  while (i < input.size() && (is_alpha(input[i]) || is_digit(input[i]) || input[i] == '+' || input[i] == '-' ||
                              input[i] == '.'))
    ++i;
  if (i >= input.size() || input[i] != ':') return core::fail("relative URL without a base");
  for (std::size_t k = 0; k < i; ++k) url.scheme += core::ascii_lower(input[k]);
  url.special = is_special_scheme(url.scheme);
  // This view and the ones cut from it point into input, which must not change from here on.
  std::string_view rest = std::string_view(input).substr(i + 1);

  if (!url.special) {
    // Non-special schemes are accepted whole; callers only look at their scheme.
    url.path = std::string(rest);
    return url;
  }
  if (url.scheme == "file") return core::fail("file URLs are not supported");

  auto is_sep = [](char c) { return c == '/' || c == '\\'; };
  while (!rest.empty() && is_sep(rest.front())) rest.remove_prefix(1);
  std::size_t end = 0;
  while (end < rest.size() && !is_sep(rest[end]) && rest[end] != '?' && rest[end] != '#') ++end;
  std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);

  // The last '@' ends the userinfo: "a@b@h" has the user "a%40b" and the host "h". Splitting at
  // the first one would leave "b@h", which is no valid host.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view info = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto colon = info.find(':');
    url.username = encode(info.substr(0, colon), in_userinfo_set);
    if (colon != std::string_view::npos) url.password = encode(info.substr(colon + 1), in_userinfo_set);
  }
  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  {
    // Colons within brackets belong to the IPv6 address; the first one outside starts the port.
    bool in_brackets = false;
    for (std::size_t k = 0; k < authority.size(); ++k) {
      if (authority[k] == '[') in_brackets = true;
      else if (authority[k] == ']') in_brackets = false;
      else if (authority[k] == ':' && !in_brackets) {
        host_text = authority.substr(0, k);
        port_text = authority.substr(k + 1);
        has_port = true;
        break;
      }
    }
  }
  ZV_TRY(host, parse_host(host_text));
  url.host = *host;
  // A colon with nothing after it, as in "h:", means no port.
  if (has_port && !port_text.empty()) {
    std::uint32_t p = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return core::fail("invalid port");
      p = p * 10 + static_cast<std::uint32_t>(c - '0');
      // Tested after each digit, so p cannot overflow however long the text is.
      if (p > 65535) return core::fail("invalid port");
    }
    // The scheme's own port is left out, so http with and without ":80" gives the same Url.
    if (default_port(url.scheme) != static_cast<std::uint16_t>(p)) url.port = static_cast<std::uint16_t>(p);
  }

  std::size_t q = rest.find_first_of("?#");
  std::string raw_path(rest.substr(0, q));
  for (char& c : raw_path)
    if (c == '\\') c = '/';
  // raw_path is empty or starts with a slash, since the authority ended at a separator, '?', '#'
  // or the end of the text.
  url.path = resolve_path(raw_path.empty() ? std::string_view() : std::string_view(raw_path).substr(1));
  if (q != std::string_view::npos) {
    rest.remove_prefix(q);
    if (rest.front() == '?') {
      std::size_t h = rest.find('#');
      // h counts from the '?', so h - 1 bytes lie between the two marks. A '?' with nothing after
      // it gives a query that is present but empty, and serialize writes the mark back.
      url.query = encode(rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1),
                         [&](unsigned char c) { return in_query_set(c, true); });
      rest = h == std::string_view::npos ? std::string_view() : rest.substr(h);
    }
    if (!rest.empty() && rest.front() == '#') url.fragment = encode(rest.substr(1), in_fragment_set);
  }
  return url;
}

// Writes the components as they are stored, already escaped. For a scheme that is not special,
// path holds all the text after the colon, so the flags do not remove a query or fragment from it.
std::string Url::serialize(bool with_query, bool with_fragment) const {
  std::string out = scheme + ":";
  if (special) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += fmt::format(":{}", *port);
  }
  out += path;
  if (with_query && query) out += "?" + *query;
  if (with_fragment && fragment) out += "#" + *fragment;
  return out;
}

namespace {

// Letters, digits and the marks `kept` as they are, a blank as "+" where `plus`, every other byte
// as %XX.
std::string encode_bytes(std::string_view text, std::string_view kept, bool plus) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    // The input is raw text, so unlike in encode() a '%' is escaped too: "a%20" becomes "a%2520".
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || kept.find(ch) != kept.npos) {
      out += ch;
    } else if (plus && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

// A literal '+' is not among the kept marks and turns into "%2B", so it cannot be mistaken for a
// blank.
std::string form_encode(std::string_view text) { return encode_bytes(text, "*-._", true); }

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair writes at least its '=', so out is empty only before the first one, even when
    // names and values are empty.
    if (!out.empty()) out += '&';
    out += form_encode(name);
    out += '=';
    out += form_encode(value);
  }
  return out;
}

// Blanks become "%20" here, because a '+' in a path segment stands for itself.
std::string percent_encode_component(std::string_view text) { return encode_bytes(text, "-._~", false); }

}  // namespace net
