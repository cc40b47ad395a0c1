// messages.jsonl: compact, key-sorted lines appended in order, and the readers over them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/paths.hpp"
#include "core/strings.hpp"
#include "session/session.hpp"

namespace session {

namespace fs = std::filesystem;

namespace {

// Objects as a sorted map holds them: keys ascending by bytes, the last of duplicates kept.
core::Json sorted_json(const core::Json& v) {
  if (v.is_array()) {
    core::JsonArray a;
    a.reserve(v.size());
    for (const auto& e : v.items()) a.push_back(sorted_json(e));
    return core::Json(std::move(a));
  }
  if (!v.is_object()) return v;
  std::map<std::string, core::Json> m;
  for (const auto& [k, e] : v.members()) m.insert_or_assign(k, sorted_json(e));
  core::JsonObject o;
  o.reserve(m.size());
  for (auto& [k, e] : m) o.emplace_back(k, std::move(e));
  return core::Json(std::move(o));
}

bool is_line_blank(std::string_view s) {
  for (char c : s)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f') return false;
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a file line by line (LF ends a line, a CR before it is removed) and hands each line to
// on_line until it returns false. A read error ends the walk; invalid UTF-8 too when strict.
template <class F>
void for_each_line(const fs::path& path, bool stop_on_bad_utf8, F&& on_line) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return;
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view line(pending.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (stop_on_bad_utf8 && !core::is_valid_utf8(line)) return;
      if (!on_line(line)) return;
      start = nl + 1;
    }
    pending.erase(0, start);
  }
  if (!pending.empty()) {
    std::string_view line(pending);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (stop_on_bad_utf8 && !core::is_valid_utf8(line)) return;
    on_line(line);
  }
}

}  // namespace

core::Json to_json(const SessionMessage& m) {
  core::Json o = core::Json::object();
  o.set("role", m.role);
  o.set("content", m.content);
  o.set("timestamp", m.timestamp ? core::Json(*m.timestamp) : core::Json());
  for (const auto& [k, v] : m.extra) o.members().emplace_back(k, v);
  return o;
}

std::optional<SessionMessage> parse_session_message(std::string_view line) {
  std::string_view t = core::trim(line);
  if (t.empty()) return std::nullopt;
  auto parsed = core::parse_json(t);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  SessionMessage m;
  bool has_role = false, has_content = false, has_ts = false;
  for (const auto& [k, v] : parsed->members()) {
    if (k == "role") {
      if (has_role || !v.is_string()) return std::nullopt;
      has_role = true;
      m.role = v.as_string();
    } else if (k == "content") {
      if (has_content) return std::nullopt;
      has_content = true;
      m.content = sorted_json(v);
    } else if (k == "timestamp") {
      if (has_ts) return std::nullopt;
      has_ts = true;
      if (v.is_null()) continue;
      if (!v.is_string()) return std::nullopt;
      m.timestamp = v.as_string();
    } else {
      m.extra.insert_or_assign(k, sorted_json(v));
    }
  }
  if (!has_role) return std::nullopt;
  return m;
}

std::filesystem::path messages_path(std::string_view id) { return session_dir(id) / "messages.jsonl"; }

core::Status append_message_line(const std::filesystem::path& path, std::string_view role, std::string_view content,
                                 std::string_view timestamp, const std::map<std::string, core::Json>& extra) {
  std::map<std::string, core::Json> line;
  line.emplace("role", core::Json(role));
  line.emplace("content", core::Json(content));
  line.emplace("timestamp", core::Json(timestamp));
  for (const auto& [k, v] : extra) line.emplace(k, sorted_json(v));  // emplace never replaces
  core::JsonObject o;
  for (auto& [k, v] : line) o.emplace_back(k, std::move(v));
  std::string text = core::Json(std::move(o)).dump();
  text.push_back('\n');
  Fd f{::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  if (f.fd < 0)
    return core::fail(fmt::format("写入消息失败 {}: {}", core::path_display_string(path), core::errno_text(errno)));
  // One write keeps the line whole for readers that race the writer.
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(f.fd, text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::fail(fmt::format("写入消息失败 {}: {}", core::path_display_string(path), core::errno_text(errno)));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::vector<SessionMessage> read_last_session_messages(std::string_view id, std::size_t limit) {
  std::vector<SessionMessage> out;
  if (!is_valid_session_id(id) || limit == 0) return out;
  Fd f{::open(messages_path(id).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return out;
  struct stat st{};
  if (::fstat(f.fd, &st) != 0 || st.st_size <= 0) return out;
  std::vector<std::string> kept;  // newest first
  std::string carry;              // the unfinished text at the start of the later block
  off_t end = st.st_size;
  auto keep = [&](std::string_view line) {
    if (!is_line_blank(line)) kept.emplace_back(line);
  };
  while (end > 0 && kept.size() < limit) {
    const off_t begin = end > 8192 ? end - 8192 : 0;
    std::string joined(static_cast<std::size_t>(end - begin), '\0');
    std::size_t got = 0;
    bool failed = false;
    while (got < joined.size()) {
      const ssize_t n = ::pread(f.fd, joined.data() + got, joined.size() - got, begin + static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        failed = true;
        break;
      }
      got += static_cast<std::size_t>(n);
    }
    if (failed) break;
    joined += carry;
    std::size_t stop = joined.size();
    for (;;) {
      const std::size_t nl = stop == 0 ? std::string::npos : joined.rfind('\n', stop - 1);
      if (nl == std::string::npos) break;
      keep(std::string_view(joined).substr(nl + 1, stop - nl - 1));
      if (kept.size() >= limit) break;
      stop = nl;
    }
    carry = joined.substr(0, stop);
    if (kept.size() >= limit) break;
    if (begin == 0) {
      keep(carry);
      break;
    }
    end = begin;
  }
  if (kept.size() > limit) kept.resize(limit);
  std::reverse(kept.begin(), kept.end());
  for (const auto& raw : kept) {
    if (!core::is_valid_utf8(raw)) continue;
    if (auto m = parse_session_message(raw)) out.push_back(std::move(*m));
  }
  return out;
}

std::vector<SessionMessage> load_session_messages_or_empty(std::string_view id) {
  std::vector<SessionMessage> out;
  if (!is_valid_session_id(id)) return out;
  for_each_line(messages_path(id), true, [&](std::string_view line) {
    if (auto m = parse_session_message(line)) out.push_back(std::move(*m));
    return true;
  });
  return out;
}

std::vector<SessionMessage> read_messages_page(const std::filesystem::path& path, std::size_t offset,
                                               std::size_t limit) {
  std::vector<SessionMessage> out;
  std::size_t seen = 0;
  if (limit == 0) return out;
  for_each_line(path, true, [&](std::string_view line) {
    auto m = parse_session_message(line);
    if (!m) return true;
    if (seen++ < offset) return true;
    out.push_back(std::move(*m));
    return out.size() < limit;
  });
  return out;
}

std::uint32_t count_nonblank_lines(const std::filesystem::path& path) {
  std::uint32_t count = 0;
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return 0;
  bool line_has_text = false;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      const char c = buf[i];
      if (c == '\n') {
        if (line_has_text && count < 0xFFFFFFFFu) ++count;
        line_has_text = false;
      } else if (c != ' ' && c != '\t' && c != '\r' && c != '\f') {
        line_has_text = true;
      }
    }
  }
  if (line_has_text && count < 0xFFFFFFFFu) ++count;
  return count;
}

}  // namespace session
