/*
 * Shared plumbing for speech providers: it cleans text maps, vets endpoints, shapes numbers and
 * JSON for vendor requests, hides secrets in outside texts and runs the wait between tries. Both
 * endpoint checks parse the address and then apply check_parsed, so a stored endpoint and one
 * about to be connected meet the same rule. Nothing here keeps state; the wait reads the installed
 * speech environment each time.
 */
#include "speech/common.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

#include "core/clock.hpp"
#include "core/redact.hpp"
#include "core/strings.hpp"
#include "core/wait.hpp"
#include "net/url.hpp"
#include "speech/env.hpp"
#include "settings/credentials.hpp"

namespace speech {

std::optional<std::string> trimmed_non_empty(std::string_view text) {
  std::string_view t = core::trim(text);
  if (t.empty()) return std::nullopt;
  return std::string(t);
}

// Keys that become equal after trimming overwrite one another in the map's byte order, so {" a":
// "1", "a": "2"} gives a = "2". Empty values are kept.
TextMap trim_text_map(const TextMap& in) {
  TextMap out;
  for (const auto& [k, v] : in) {
    std::string_view key = core::trim(k);
    if (key.empty()) continue;
    out.insert_or_assign(std::string(key), std::string(core::trim(v)));
  }
  return out;
}

// The test for digits and dots keeps out names such as 127.example.com, which start like loopback
// but can resolve anywhere.
bool is_loopback_host(std::string_view host) {
  if (host == "localhost" || host == "[::1]" || host == "::1") return true;
  // 127.0.0.0/8 in the dotted form the URL reader gives.
  return host.starts_with("127.") && std::all_of(host.begin(), host.end(), [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}

namespace {

// User information is looked at before the loopback rule, so a remote http address with a user
// name reports kEndpointUserinfoRefused.
core::Status check_parsed(const net::Url& url) {
  const std::string& s = url.scheme;
  if (s != "http" && s != "https" && s != "ws" && s != "wss")
    return core::fail("Endpoint 必须以 http(s):// 或 ws(s):// 开头");
  if (!url.username.empty() || !url.password.empty()) return core::fail(std::string(kEndpointUserinfoRefused));
  if ((s == "http" || s == "ws") && !is_loopback_host(url.host)) return core::fail(std::string(kPlainEndpointRefused));
  return core::ok();
}

}  // namespace

core::Status validate_endpoint_url(std::string_view text) {
  if (text.empty()) return core::fail("Endpoint 不能为空");
  auto url = net::parse_url(text);
  if (!url) return core::fail("Endpoint 格式无效");
  return check_parsed(*url);
}

core::Status check_outbound_url(std::string_view text) {
  auto url = net::parse_url(text);
  if (!url) return core::fail("Endpoint 格式无效");
  return check_parsed(*url);
}

// TextMap iterates in key order, so equal maps give the same plaintext before encryption.
core::Result<std::string> encrypt_text_map(const TextMap& map) {
  core::JsonObject o;
  for (const auto& [k, v] : map) o.emplace_back(k, core::Json(v));
  return settings::encrypt_secret_v2(core::Json(std::move(o)).dump());
}


// Knows just the directives in the switch; another one is copied as written, so %j stays %j, and a
// lone % at the end stays too.
std::string utc_format(std::chrono::system_clock::time_point t, const char* format) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // gmtime_r fills the local tm, where gmtime would share a static buffer between threads.
  gmtime_r(&secs, &tm);
  std::string out;
  for (const char* p = format; *p; ++p) {
    if (*p != '%' || !p[1]) {
      out.push_back(*p);
      continue;
    }
    switch (*++p) {
      case 'a': out += kDays[tm.tm_wday]; break;
      case 'b': out += kMonths[tm.tm_mon]; break;
      case 'd': out += fmt::format("{:02d}", tm.tm_mday); break;
      case 'm': out += fmt::format("{:02d}", tm.tm_mon + 1); break;
      case 'Y': out += fmt::format("{:04d}", tm.tm_year + 1900); break;
      case 'H': out += fmt::format("{:02d}", tm.tm_hour); break;
      case 'M': out += fmt::format("{:02d}", tm.tm_min); break;
      case 'S': out += fmt::format("{:02d}", tm.tm_sec); break;
      default: out.push_back('%'); out.push_back(*p); break;
    }
  }
  return out;
}

std::int32_t round_i32(double v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(v);  // half away from zero
  if (r >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (r <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(r);
}

// lo must not exceed hi, or std::clamp is undefined.
std::int32_t clamp_i32(std::int32_t v, std::int32_t lo, std::int32_t hi) { return std::clamp(v, lo, hi); }

core::Json text_list(const std::vector<std::string>& texts) {
  core::JsonArray a;
  for (const auto& s : texts) a.emplace_back(s);
  return core::Json(std::move(a));
}

// JSON has no NaN or infinity, so those become null. Other values pass through decimal text,
// because widening the float directly would carry its binary error into the double.
core::Json float_json(float v) {
  if (!std::isfinite(v)) return core::Json(nullptr);
  return core::Json(std::stod(fmt::format("{}", v)));
}

// Recurses through objects and arrays; array order is kept. {"b":1,"a":[{"d":2,"c":3}]} gives
// {"a":[{"c":3,"d":2}],"b":1}. Sorting pointers avoids copying the members, and the stable sort
// leaves repeated names in their first order.
std::string sorted_json(const core::Json& v) {
  if (v.is_object()) {
    std::vector<const core::JsonMember*> members;
    for (const auto& m : v.members()) members.push_back(&m);
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    std::string out = "{";
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i) out.push_back(',');
      core::append_json_quoted(out, members[i]->first);
      out.push_back(':');
      out += sorted_json(members[i]->second);
    }
    return out + "}";
  }
  if (v.is_array()) {
    std::string out = "[";
    for (std::size_t i = 0; i < v.items().size(); ++i) {
      if (i) out.push_back(',');
      out += sorted_json(v.items()[i]);
    }
    return out + "]";
  }
  return v.dump();
}

std::vector<std::string> secret_forms(const TextMap& credentials) {
  std::vector<std::string> out;
  for (const auto& [k, v] : credentials) {
    // A value of under four bytes, such as the app id a1, would match inside ordinary words and
    // blot them out of messages.
    if (v.size() < 4) continue;
    out.push_back(v);
    out.push_back(net::percent_encode_component(v));
    out.push_back(net::form_encode(v));
    out.push_back(core::base64_encode(v));
  }
  return out;
}

std::string safe_detail(std::string_view text, const std::vector<std::string>& secrets) {
  return core::redact_and_cut(text, secrets, 1024);
}

bool wait_on_clock(std::chrono::milliseconds length, const core::CancelToken& cancel) {
  // Holding the shared pointer for the whole wait keeps the hook alive even if another environment
  // is installed meanwhile.
  const auto env = speech_env();
  return core::wait_on_clock(length, {.cancel = &cancel, .started = [&] {
                                        if (env->on_wait) env->on_wait(length);
                                      }}) == core::WaitEnd::Cancelled;
}

}  // namespace speech
