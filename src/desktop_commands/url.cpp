// A WHATWG-style URL reader for the links the page asks to open. Only absolute URLs; the
// special schemes http and https are fully normalised, other schemes only recognised.

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "core/strings.hpp"
#include "desktop_commands/desktop_commands.hpp"

namespace desktop_commands {

namespace {

// Plain ASCII ranges, because the <cctype> functions follow the locale and are undefined for
// negative values, which UTF-8 bytes become where char is signed.
bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The part of the link being written; each part has its own characters that would be misread if
// left bare.
enum class Set { Fragment, Query, SpecialQuery, Path, Userinfo };

// Control characters, DEL and all non-ASCII bytes are encoded in every part, so UTF-8 text is
// escaped byte by byte. The percent sign is in none of the sets: an existing %20 stays as it is
// and is not encoded twice.
bool needs_encoding(unsigned char c, Set set) {
  if (c < 0x20 || c >= 0x7F) return true;
  auto in = [c](std::string_view chars) { return chars.find(static_cast<char>(c)) != std::string_view::npos; };
  switch (set) {
    case Set::Fragment: return in(" \"<>`");
    case Set::Query: return in(" \"#<>");
    case Set::SpecialQuery: return in(" \"#<>'");
    case Set::Path: return in(" \"#<>?`{}");
    case Set::Userinfo: return in(" \"#<>?`{}/:;=@[\\]^|");
  }
  return false;
}

void append_encoded(std::string& out, std::string_view s, Set set) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    // Without the unsigned step a byte above 0x7F could be negative, and the shift below would
    // index outside kHex. The byte 0xE8 gives E and 8, written %E8.
    auto c = static_cast<unsigned char>(ch);
    if (needs_encoding(c, set)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(ch);
    }
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// A percent sign without two hex digits after it is kept literally, so a%2 and a%zz come back
// unchanged while %41 becomes A.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One IPv4 part: decimal, 0x-hex or 0-octal. Nothing when it is not a number.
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
  // Only a bare 0x gets here, since the octal branch needs two characters; it counts as zero.
  if (part.empty()) return 0;
  std::uint64_t v = 0;
  for (char c : part) {
    int d = base == 16 ? hex_value(c) : (is_digit(c) ? c - '0' : -1);
    if (d < 0 || d >= base) return std::nullopt;
    v = v * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    // Stopping here also keeps v far from wrapping around 64 bits, however many digits follow.
    if (v > 0xFFFFFFFFull * 256) return std::nullopt;  // far past any valid address
  }
  return v;
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, so 127.0.0.1. still
// counts as an address.
bool ends_in_number(std::string_view host) {
  std::vector<std::string> parts = core::split(host, ".");
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  const std::string& last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_digit)) return true;
  return ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string> parts = core::split(host, ".");
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (const auto& p : parts) {
    auto n = ipv4_number(p);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return std::nullopt;
  // The last part fills all the bytes the earlier parts leave over. With four parts the limit is
  // 256, with two it is 2^24, with one 2^32.
  std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return std::nullopt;
  std::uint64_t addr = numbers.back();
  // For 127.1 the sum starts at 1 and adds 127 << 24, which prints as 127.0.0.1.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) addr += numbers[i] << (8 * (3 - i));
  return std::to_string((addr >> 24) & 255) + "." + std::to_string((addr >> 16) & 255) + "." +
         std::to_string((addr >> 8) & 255) + "." + std::to_string(addr & 255);
}

// Reads the text between the brackets into eight 16-bit pieces, then writes the shortest form with
// its brackets. The pieces start at zero, so a compressed run needs no filling, only shifting of
// what came after it.
std::optional<std::string> parse_ipv6(std::string_view in) {
  std::array<std::uint16_t, 8> pieces{};
  int index = 0;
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
    // Guards the array: a ninth piece, or a compression after eight, is refused before anything is
    // written.
    if (index == 8) return std::nullopt;
    if (in[i] == ':') {
      // A second :: would leave the length of both runs open.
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
      // The digits just read as hex are the first decimal number, so go back and read them again
      // in base ten.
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
          // The three branches refuse leading zeros: after a first 0, a further digit fails.
          if (v4 == -1) v4 = d;
          else if (v4 == 0) return std::nullopt;
          else v4 = v4 * 10 + d;
          if (v4 > 255) return std::nullopt;
          ++i;
        }
        // Two numbers share one piece: 192 and 168 give 192 * 256 + 168, or 0xC0A8. The index
        // therefore moves on only after the second and fourth number.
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
      // A single colon at the end promises a piece that never comes.
      if (i >= in.size()) return std::nullopt;
    }
    if (length == 0) return std::nullopt;
    pieces[static_cast<std::size_t>(index++)] = static_cast<std::uint16_t>(value);
  }
  if (compress != -1) {
    // Moves the pieces read after the :: to the end and leaves zeros in between. For 1::2 the 2
    // sits at index 2 with compress 2 and index 3, so one swap takes it to index 7.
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
    // Strictly greater keeps the first of two equal runs, so 1:0:0:2:0:0:3:4 becomes 1::2:0:0:3:4.
    // Starting best_len at 1 leaves a lone zero piece written as 0.
    if (e - s > best_len) best = s, best_len = e - s;
    s = e;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int p = 0; p < 8; ++p) {
    if (ignore0 && pieces[static_cast<std::size_t>(p)] == 0) continue;
    ignore0 = false;
    if (p == best) {
      // A piece before the run has already written its own colon, so one more completes the pair;
      // at the very start both are needed.
      out += p == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string piece;
    std::uint16_t v = pieces[static_cast<std::size_t>(p)];
    // The body runs once even for zero, so a zero piece prints as 0 and not as nothing.
    do {
      piece.insert(piece.begin(), kHex[v & 15]);
      v = static_cast<std::uint16_t>(v >> 4);
    } while (v);
    out += piece;
    if (p != 7) out += ":";
  }
  return out + "]";
}

bool forbidden_domain_char(unsigned char c) {
  if (c <= 0x20 || c == 0x7F) return true;
  return std::string_view("#%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

std::optional<std::string> domain_to_ascii(const std::string& domain) {
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string out;
  // Plain ASCII names only need lower-casing. Names with an xn-- label go through ICU as well, so
  // a label that does not decode is refused.
  if (ascii && domain.find("xn--") == std::string::npos && domain.find("XN--") == std::string::npos) {
    for (char c : domain) out.push_back(lower(c));
  } else {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* idna = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII |
                                      UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                  &status);
    if (U_FAILURE(status)) return std::nullopt;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    // A guess at the room needed; if it is too small, ICU reports a failure status and the host is
    // refused, not cut short.
    std::string buffer(domain.size() * 4 + 64, '\0');
    int32_t n = uidna_nameToASCII_UTF8(idna, domain.data(), static_cast<int32_t>(domain.size()), buffer.data(),
                                       static_cast<int32_t>(buffer.size()), &info, &status);
    uidna_close(idna);
    // Hyphen placement is not an error for URLs.
    std::uint32_t errors = info.errors & ~static_cast<std::uint32_t>(UIDNA_ERROR_HYPHEN_3_4 | UIDNA_ERROR_LEADING_HYPHEN |
                                                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_EMPTY_LABEL |
                                                                     UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG);
    // The status covers failures of the call, while the errors field covers faults in the name
    // itself; both have to be checked.
    if (U_FAILURE(status) || errors != 0 || n <= 0) return std::nullopt;
    out.assign(buffer.data(), static_cast<std::size_t>(n));
  }
  if (out.empty()) return std::nullopt;
  // Runs on the final name because decoding and mapping can bring in separators: %2F has become a
  // slash by now, and so has its full-width form.
  for (char c : out)
    if (forbidden_domain_char(static_cast<unsigned char>(c))) return std::nullopt;
  return out;
}

// Percent signs are decoded before the name is mapped, and the number test comes last, so an
// address spelled with escapes or full-width digits is still recognised as IPv4.
std::optional<std::string> parse_host(std::string_view input) {
  if (input.empty()) return std::nullopt;
  if (input.front() == '[') {
    if (input.size() < 2 || input.back() != ']') return std::nullopt;
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  if (ends_in_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

bool single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
// Dots may be escaped in either letter case, so %2E%2e climbs one folder just as .. does.
bool double_dot(std::string_view s) {
  if (s == "..") return true;
  std::string l;
  for (char c : s) l.push_back(lower(c));
  return l == ".%2e" || l == "%2e." || l == "%2e%2e";
}

}  // namespace

// Takes the text apart from left to right, with rest shrinking to what is still unread, and builds
// href from the cleaned parts. Nothing is returned when the scheme, host or port is invalid. For
// schemes other than http and https the host is never set, so a caller has to look at the scheme
// first.
std::optional<ParsedUrl> parse_url(std::string_view text) {
  // Leading and trailing C0 controls and spaces go, and so do tabs and line breaks inside.
  while (!text.empty() && static_cast<unsigned char>(text.front()) <= 0x20) text.remove_prefix(1);
  while (!text.empty() && static_cast<unsigned char>(text.back()) <= 0x20) text.remove_suffix(1);
  std::string in;
  for (char c : text)
    if (c != '\t' && c != '\n' && c != '\r') in.push_back(c);

  if (in.empty() || !is_alpha(in[0])) return std::nullopt;
  std::size_t colon = 0;
  while (colon < in.size() && (is_alpha(in[colon]) || is_digit(in[colon]) || in[colon] == '+' || in[colon] == '-' ||
                               in[colon] == '.'))
    ++colon;
  // Requires a scheme, so relative links and plain words such as "not a url" end here.
  if (colon >= in.size() || in[colon] != ':') return std::nullopt;
  ParsedUrl url;
  for (std::size_t i = 0; i < colon; ++i) url.scheme.push_back(lower(in[i]));
  std::string_view rest = std::string_view(in).substr(colon + 1);

  if (url.scheme != "http" && url.scheme != "https") {
    // Recognised, not normalised: such links are refused anyway.
    url.href = url.scheme + ":" + std::string(rest);
    return url;
  }

  std::size_t i = 0;
  while (i < rest.size() && (rest[i] == '/' || rest[i] == '\\')) ++i;
  rest.remove_prefix(i);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);

  std::string userinfo;
  // The last @ separates the credentials from the host; earlier ones belong to the credentials and
  // are written as %40.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view creds = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    auto sep = creds.find(':');
    append_encoded(userinfo, creds.substr(0, sep), Set::Userinfo);
    // An empty password drops its colon too, so user:@host becomes user@host.
    if (sep != std::string_view::npos && sep + 1 < creds.size()) {
      userinfo.push_back(':');
      append_encoded(userinfo, creds.substr(sep + 1), Set::Userinfo);
    }
  }

  std::string_view host_text = authority;
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 host contains colons itself, so the port is only looked for after the closing bracket.
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host_text = authority.substr(0, close + 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port_text = after.substr(1);
      has_port = true;
    }
  } else if (auto c = authority.find(':'); c != std::string_view::npos) {
    host_text = authority.substr(0, c);
    port_text = authority.substr(c + 1);
    has_port = true;
  }
  auto host = parse_host(host_text);
  if (!host) return std::nullopt;
  url.host = *host;

  std::string port;
  // A colon with nothing after it means the default port, the same as no colon.
  if (has_port && !port_text.empty()) {
    std::uint32_t value = 0;
    for (char c : port_text) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      // Checked after each digit, so a long run of digits cannot overflow value.
      if (value > 65535) return std::nullopt;
    }
    bool default_port = (url.scheme == "http" && value == 80) || (url.scheme == "https" && value == 443);
    if (!default_port) port = std::to_string(value);
  }

  std::string_view path_text = rest.substr(0, rest.find_first_of("?#"));
  rest.remove_prefix(path_text.size());
  std::vector<std::string> segments;
  if (!path_text.empty()) {
    std::string p(path_text.substr(1));
    for (char& c : p)
      if (c == '\\') c = '/';
    std::vector<std::string> raw = core::split(p, "/");
    for (std::size_t k = 0; k < raw.size(); ++k) {
      bool last = k + 1 == raw.size();
      if (double_dot(raw[k])) {
        // Climbing above the root is ignored: /../a gives /a.
        if (!segments.empty()) segments.pop_back();
        // A final dot segment names a folder, so an empty segment keeps the closing slash: /a/b/..
        // gives /a/.
        if (last) segments.emplace_back();
      } else if (single_dot(raw[k])) {
        if (last) segments.emplace_back();
      } else {
        std::string enc;
        append_encoded(enc, raw[k], Set::Path);
        segments.push_back(std::move(enc));
      }
    }
  }

  std::string query, fragment;
  bool has_query = false, has_fragment = false;
  if (!rest.empty() && rest.front() == '?') {
    // The position of # counts the leading question mark, hence the minus one. After the prefix is
    // removed, rest is empty or starts with #.
    std::string_view q = rest.substr(1, rest.find('#') == std::string_view::npos ? std::string_view::npos : rest.find('#') - 1);
    append_encoded(query, q, Set::SpecialQuery);
    has_query = true;
    rest.remove_prefix(1 + q.size());
  }
  if (!rest.empty() && rest.front() == '#') {
    append_encoded(fragment, rest.substr(1), Set::Fragment);
    has_fragment = true;
  }

  url.href = url.scheme + "://";
  if (!userinfo.empty()) url.href += userinfo + "@";
  url.href += url.host;
  if (!port.empty()) url.href += ":" + port;
  url.href += "/";
  // The first segment takes no slash because the root slash is already written; with no segments
  // the path is just that slash.
  for (std::size_t k = 0; k < segments.size(); ++k) url.href += (k ? "/" : "") + segments[k];
  if (has_query) url.href += "?" + query;
  if (has_fragment) url.href += "#" + fragment;
  return url;
}

}  // namespace desktop_commands
