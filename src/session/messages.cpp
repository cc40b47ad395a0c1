// messages.jsonl: compact, key-sorted lines appended in order, and the readers over them.

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <cerrno>
#include <cstdio>

#include "core/digest.hpp"
#include "core/events.hpp"
#include "core/executor.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "session/env.hpp"
#include "session/line_scan_internal.hpp"
#include "session/messages_internal.hpp"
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

// Reads a file line by line (LF ends a line, a CR before it is removed) and hands each line to
// on_line until it returns false. A read error ends the walk; invalid UTF-8 too when strict. A
// line too long to keep is passed over as a damaged line.
template <class F>
void for_each_line(const fs::path& path, bool stop_on_bad_utf8, F&& on_line) {
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return;
  detail::LineSplitter lines(0, path);
  bool go = true;
  auto each = [&](const detail::ScannedLine& l) {
    if (l.skipped) return true;
    std::string_view line = l.text;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (stop_on_bad_utf8 && !core::is_valid_utf8(line)) return go = false;
    return go = on_line(line);
  };
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(f.get(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (n == 0) break;
    if (!lines.feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), each)) return;
  }
  if (go) lines.finish(each);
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

namespace {

// What writing v takes, near enough to size the line once (its strings' and keys' bytes, and a
// little for the rest).
std::size_t written_size(const core::Json& v) {
  if (v.is_string()) return v.as_string().size() + 2;
  std::size_t n = 8;
  if (v.is_array()) {
    for (const auto& e : v.items()) n += written_size(e) + 1;
  } else if (v.is_object()) {
    for (const auto& [k, e] : v.members()) n += k.size() + 3 + written_size(e);
  }
  return n;
}

// v written as sorted_json(v).dump() writes it (object keys in ascending byte order, the last of a
// repeated key kept), without copying it first.
void append_sorted(std::string& out, const core::Json& v) {
  if (v.is_string()) {
    core::append_json_quoted(out, v.as_string());
  } else if (v.is_array()) {
    out.push_back('[');
    bool first = true;
    for (const auto& e : v.items()) {
      if (!first) out.push_back(',');
      first = false;
      append_sorted(out, e);
    }
    out.push_back(']');
  } else if (v.is_object()) {
    std::map<std::string_view, const core::Json*> keys;
    for (const auto& [k, e] : v.members()) keys.insert_or_assign(k, &e);
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : keys) {
      if (!first) out.push_back(',');
      first = false;
      core::append_json_quoted(out, k);
      out.push_back(':');
      append_sorted(out, *e);
    }
    out.push_back('}');
  } else {
    out += v.dump();
  }
}

// The line written straight from its parts, sized once: an answer near its bound is 16 MiB, and
// the line's value tree and a growing text each held it once more.
std::string message_line_text(const MessageLine& m) {
  const core::Json role(m.role), timestamp(m.timestamp);
  std::map<std::string_view, std::pair<const core::Json*, std::string_view>> line;  // a value, or text to quote
  line.emplace("role", std::pair{&role, std::string_view()});
  line.emplace("content", std::pair{nullptr, m.content});
  line.emplace("timestamp", std::pair{&timestamp, std::string_view()});
  std::size_t size = m.content.size() + m.role.size() + m.timestamp.size() + 64;
  if (m.extra) {
    for (const auto& [k, v] : *m.extra) {
      if (line.emplace(k, std::pair{&v, std::string_view()}).second) size += k.size() + 3 + written_size(v);  // emplace never replaces
    }
  }
  std::string text;
  text.reserve(size + size / 16);
  text.push_back('{');
  bool first = true;
  for (const auto& [k, v] : line) {
    if (!first) text.push_back(',');
    first = false;
    core::append_json_quoted(text, k);
    text.push_back(':');
    if (v.first) append_sorted(text, *v.first);
    else core::append_json_quoted(text, v.second);
  }
  text += "}\n";
  return text;
}

}  // namespace

core::Status AppendedLines::sync() const {
  if (auto r = core::sync_file_data(fd_.get(), path_); !r)
    return core::with_context(r.error(), "写入消息失败 {}: {}", core::path_display_string(path_));
  return {};
}

namespace {

// The log's lock, held by each append over its writes and by a take-back over its check and its
// cut: without it a line another writer appended between the take-back's look at the size and
// its cut was cut too, and an append's own span, read from the size around its writes, could
// take in another writer's line. flock belongs to the open file, so two opens in this process
// exclude each other as two processes do. Not held: the lock is not to be had on this file.
class LogLock {
 public:
  explicit LogLock(int fd) : fd_(fd) {
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) return;
    }
    held_ = true;
  }
  ~LogLock() {
    if (held_) (void)::flock(fd_, LOCK_UN);
  }
  LogLock(const LogLock&) = delete;
  LogLock& operator=(const LogLock&) = delete;
  bool held() const { return held_; }

 private:
  int fd_;
  bool held_ = false;
};

}  // namespace

bool AppendedLines::take_back() const {
  const LogLock lock(fd_.get());
  if (!lock.held()) return false;
  struct stat st{};
  if (::fstat(fd_.get(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) != to_) return false;
  return ::ftruncate(fd_.get(), static_cast<off_t>(from_)) == 0;
}

core::Result<AppendedLines> append_message_lines(const std::filesystem::path& path, std::span<const MessageLine> lines) {
  auto failed = [&](int err) {
    return core::fail(fmt::format("写入消息失败 {}: {}", core::path_display_string(path), core::errno_text(err)));
  };
  // Open for reading too: the count kept beside a big log is checked against the log's bytes.
  core::UniqueFd owned(::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!owned) return failed(errno);
  const int fd = owned.get();
  // Appends go on without it where the file takes no lock; a take-back then does nothing.
  const LogLock lock(fd);
  struct stat at_open{};
  if (::fstat(fd, &at_open) != 0) return failed(errno);
  const auto from = static_cast<std::uint64_t>(at_open.st_size);
  // A write the disk could not take whole (full, or past the file size limit) left part of a line
  // at the end, where the next line appended would have run on from it, the two then read as one
  // damaged line and that next one lost too: the log goes back to where this call found it.
  auto failed_write = [&](int err) {
    (void)!::ftruncate(fd, static_cast<off_t>(from));
    return failed(err);
  };
  // The lines of this call as they landed, for that count: from the first, each written in one
  // go right after the one before, up to a line of bad UTF-8 (which ends the log for readers).
  detail::WrittenLines written;
  bool placed = true;
  for (const MessageLine& m : lines) {
    const std::string text = message_line_text(m);
    // One write keeps the line whole for readers that race the writer.
    std::size_t done = 0;
    int writes = 0;
    while (done < text.size()) {
      const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return failed_write(errno);
      }
      done += static_cast<std::size_t>(n);
      ++writes;
    }
    if (!placed) continue;
    const off_t at = ::lseek(fd, 0, SEEK_CUR);  // just past this line: appends move it there
    const auto kind = detail::classify_message_line(std::string_view(text).substr(0, text.size() - 1));
    if (at < 0 || static_cast<std::uint64_t>(at) < text.size() || writes != 1 || kind == detail::LineKind::bad_utf8 ||
        (written.to != 0 && static_cast<std::uint64_t>(at) - text.size() != written.to)) {
      placed = false;
      continue;
    }
    if (written.to == 0) written.from = static_cast<std::uint64_t>(at) - text.size();
    written.to = static_cast<std::uint64_t>(at);
    if (kind == detail::LineKind::message) ++written.messages;
  }
  if (written.to != 0) detail::count_written_lines(path, fd, written);
  struct stat at_end{};
  if (::fstat(fd, &at_end) != 0) return failed(errno);
  return AppendedLines(std::move(owned), path, from, static_cast<std::uint64_t>(at_end.st_size));
}

core::Status append_message_line(const std::filesystem::path& path, std::string_view role, std::string_view content,
                                 std::string_view timestamp, const std::map<std::string, core::Json>& extra) {
  const MessageLine line{role, content, timestamp, &extra};
  ZV_CHECK(append_message_lines(path, std::span(&line, 1)));
  return {};
}

namespace {

// The messages among the last `limit` non-blank lines of the log open as fd (a line too long to
// keep counts, as a damaged line), oldest first, each with its offset; `whole` (when given) is set
// when no non-blank line comes before them.
std::vector<std::pair<std::uint64_t, SessionMessage>> last_lines(int fd, const struct stat& st, const fs::path& path,
                                                                 std::size_t limit, bool* whole = nullptr) {
  std::vector<std::pair<std::uint64_t, std::string>> kept;  // newest first
  const bool read_to_start = detail::for_each_line_backward(fd, static_cast<std::uint64_t>(st.st_size), UINT64_MAX, path,
                                                            [&](const detail::ScannedLine& line) {
                                                              if (!line.blank()) kept.emplace_back(line.at, line.text);
                                                              return kept.size() < limit;
                                                            });
  if (whole) *whole = read_to_start && (kept.size() < limit || kept.back().first == 0);
  std::vector<std::pair<std::uint64_t, SessionMessage>> out;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->second.empty() || !core::is_valid_utf8(it->second)) continue;
    if (auto m = parse_session_message(it->second)) out.emplace_back(it->first, std::move(*m));
  }
  return out;
}

}  // namespace

std::vector<SessionMessage> read_last_session_messages(std::string_view id, std::size_t limit) {
  std::vector<SessionMessage> out;
  if (!is_valid_session_id(id) || limit == 0) return out;
  const fs::path path = messages_path(id);
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return out;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || st.st_size <= 0) return out;
  for (auto& [at, m] : last_lines(f.get(), st, path, limit)) out.push_back(std::move(m));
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

// ---- line counts and message offsets, kept per file -------------------------------------------
//
// messages.jsonl only grows, so what was learnt about its first bytes stays true: the count of
// non-blank lines and the offset of every message line are kept per file (by device and inode)
// up to the last complete line, and a later call reads only the bytes appended since. A file that
// shrank, was replaced, or no longer ends its known part with the same bytes is read afresh.

namespace {

constexpr std::size_t kTailCheck = 64;          // bytes before the known end compared on reuse
constexpr std::size_t kMaxCountedFiles = 1024;   // line counts kept, of logs worth keeping one for
constexpr std::uint64_t kCountedFrom = 64 << 10; // smaller logs are counted again (it costs less than keeping it)
constexpr std::size_t kMaxIndexedFiles = 8;      // message offsets kept (the big logs being read)

struct KnownPart {
  dev_t dev = 0;
  ino_t ino = 0;
  std::uint64_t end = 0;  // just past the last complete line read
  struct timespec mtime{};  // the file's, when end was its size
  std::string head;       // the first bytes and the bytes before end, up to kTailCheck of each:
  std::string tail;       // a file written over in place rarely keeps both
};

struct LineCount {
  KnownPart part;
  std::uint32_t count = 0;
};

// Offsets in blocks of 65,536: an index extended after an append shares its full blocks with the
// one it extends (which readers may still hold), so an append copies one block at most.
class OffsetList {
 public:
  std::size_t size() const { return size_; }
  std::uint64_t operator[](std::size_t i) const { return (*blocks_[i / kBlock])[i % kBlock]; }
  void append(const std::vector<std::uint64_t>& more) {
    for (std::size_t done = 0; done < more.size();) {
      if (size_ % kBlock == 0) {
        blocks_.push_back(std::make_shared<Block>());
        blocks_.back()->reserve(kBlock);
      } else if (blocks_.back().use_count() > 1) {
        auto own = std::make_shared<Block>();
        own->reserve(kBlock);
        own->assign(blocks_.back()->begin(), blocks_.back()->end());
        blocks_.back() = std::move(own);
      }
      const std::size_t n = std::min(more.size() - done, kBlock - size_ % kBlock);
      blocks_.back()->insert(blocks_.back()->end(), more.begin() + static_cast<std::ptrdiff_t>(done),
                             more.begin() + static_cast<std::ptrdiff_t>(done + n));
      done += n;
      size_ += n;
    }
  }
  void clear() {
    blocks_.clear();
    size_ = 0;
  }

 private:
  static constexpr std::size_t kBlock = 1 << 16;
  using Block = std::vector<std::uint64_t>;
  std::vector<std::shared_ptr<Block>> blocks_;
  std::size_t size_ = 0;
};

struct MessageOffsets {
  KnownPart part;
  OffsetList starts;     // the offset of every message line before part.end
  bool stopped = false;  // a line of bad UTF-8 ends the log for every reader
  std::uint64_t stopped_at = 0;  // where that line begins
  std::uint64_t last_use = 0;
  std::uint64_t checkpoint_end = 0;  // what the checkpoint beside the log covers (0: none written)
};

struct Caches {
  std::atomic<std::uint64_t> generation{0};  // the environment's log_generation they were made under
  std::mutex mu;
  std::unordered_map<std::string, LineCount> counts;
  std::unordered_map<std::string, std::shared_ptr<MessageOffsets>> offsets;
  std::uint64_t uses = 0;
  std::mutex build_mu;  // one index is built at a time; a second reader then finds it done
  std::mutex checkpoint_mu;  // held while a checkpoint beside a log is written
  // Logs counted ahead of their first page (count_log_soon), by session id: the size each was
  // asked at and whether that count is done; those waiting for it are counted one at a time on
  // the task pool.
  struct CountAhead {
    std::uint64_t size = 0;
    bool done = false;
  };
  std::unordered_map<std::string, CountAhead> counted_ahead;
  std::deque<std::pair<std::string, std::uint64_t>> ahead;  // session id, size asked at
  bool counting_ahead = false;
};

Caches& caches() {
  static auto* c = new Caches();  // never destroyed: tasks may read while the process exits
  // Under another generation nothing is known of any log, as in a new process.
  const std::uint64_t generation = session_env()->log_generation;
  if (c->generation.load(std::memory_order_acquire) != generation) {
    std::lock_guard build(c->build_mu);
    std::lock_guard lock(c->mu);
    if (c->generation.load(std::memory_order_relaxed) != generation) {
      c->counts.clear();
      c->offsets.clear();
      c->counted_ahead.clear();
      c->generation.store(generation, std::memory_order_release);
    }
  }
  return *c;
}

using detail::has_text;
using detail::read_exact;

// Whether what is known of the file still holds for the file open as fd of that stat.
bool still_holds(const KnownPart& k, int fd, const struct stat& st) {
  if (k.dev != st.st_dev || k.ino != st.st_ino || static_cast<std::uint64_t>(st.st_size) < k.end) return false;
  // Untouched since it was read to its end: nothing to compare.
  if (static_cast<std::uint64_t>(st.st_size) == k.end && st.st_mtim.tv_sec == k.mtime.tv_sec &&
      st.st_mtim.tv_nsec == k.mtime.tv_nsec && k.end > 0)
    return true;
  std::string now(k.tail.size(), '\0');
  if (!read_exact(fd, now.data(), now.size(), k.end - k.tail.size()) || now != k.tail) return false;
  now.assign(k.head.size(), '\0');
  return read_exact(fd, now.data(), now.size(), 0) && now == k.head;
}

void remember_tail(KnownPart& k, int fd, const struct stat& st) {
  k.mtime = static_cast<std::uint64_t>(st.st_size) == k.end ? st.st_mtim : timespec{};
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(k.end, kTailCheck));
  k.tail.assign(n, '\0');
  k.head.assign(n, '\0');
  if (!read_exact(fd, k.tail.data(), n, k.end - n) || !read_exact(fd, k.head.data(), n, 0)) {
    k.tail.clear();
    k.head.clear();
    k.end = 0;
  }
}

// detail::scan_lines with the environment's reader told of each block.
template <class F>
std::uint64_t scan_lines(int fd, std::uint64_t from, std::uint64_t to, const fs::path& log, F&& on_line) {
  const auto env = session_env();
  return detail::scan_lines(fd, from, to, log, [&](std::uint64_t n) { if (env->on_log_read) env->on_log_read(n); }, on_line);
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The bytes after the last complete line (a line still being written, or a log without a final
// LF), as the line walk reads them: none when there are none or they cannot be read; a line
// skipped (with nothing read) when there are more of them than a line may have.
struct TrailingLine {
  std::string text;
  bool skipped = false;
  bool text_seen = false;  // for one skipped: it holds a byte that is not white space
  bool blank() const { return skipped ? !text_seen : !has_text(text); }
  bool is_message() const {
    return !skipped && detail::classify_message_line(without_cr(text)) == detail::LineKind::message;
  }
};

std::optional<TrailingLine> trailing_line(int fd, const fs::path& log, std::uint64_t end, std::uint64_t size) {
  if (size <= end) return std::nullopt;
  TrailingLine t;
  if (size - end > detail::kMaxLogLineBytes) {
    t.skipped = true;
    std::string block(1 << 20, '\0');
    for (std::uint64_t at = end; at < size && !t.text_seen;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), size - at));
      if (!read_exact(fd, block.data(), n, at)) return std::nullopt;
      t.text_seen = has_text(std::string_view(block.data(), n));
      at += n;
    }
    detail::note_skipped_line(log, end, size - end);
    return t;
  }
  t.text.assign(static_cast<std::size_t>(size - end), '\0');
  if (!read_exact(fd, t.text.data(), t.text.size(), end)) return std::nullopt;
  return t;
}

// Whether [from, to) holds a line feed, read in blocks.
bool holds_line_feed(int fd, std::uint64_t from, std::uint64_t to) {
  std::string block(1 << 16, '\0');
  for (std::uint64_t at = from; at < to;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
    if (!read_exact(fd, block.data(), n, at)) return false;
    if (std::memchr(block.data(), '\n', n)) return true;
    at += n;
  }
  return false;
}

// The message lines of a log from start (a line start) to `to`, in parts read side by side.
struct OffsetsPart {
  std::uint64_t first = 0;  // the first line start at or after the part's own start (stop: none before it)
  std::uint64_t stop = 0;   // where the next part begins
  std::uint64_t end = 0;    // just past the last complete line it read (past a line of bad UTF-8)
  std::vector<std::uint64_t> starts;
  bool stopped = false;
  std::uint64_t stopped_at = 0;  // the line of bad UTF-8 that stopped it
  bool torn = false;  // met bytes the file was being written at: ends before them
};

// Whether [at, at + n) still holds a NUL byte when read again. A read that races a cut of the file
// and its writing again may be handed zeros for bytes being written; zeros that stay are the
// file's own (a log a crash left with a hole).
bool still_holds_nul(int fd, std::uint64_t at, std::size_t n) {
  std::string again(n, '\0');
  return read_exact(fd, again.data(), n, at) && again.find('\0') != std::string::npos;
}

// Lines starting in [part.first, part.stop), the last read on to its line feed however far that is.
void read_offsets_part(int fd, const fs::path& log, std::uint64_t to, OffsetsPart& part) {
  part.end = part.first;
  if (part.first >= part.stop) return;
  scan_lines(fd, part.first, to, log, [&](const detail::ScannedLine& line) {
    if (line.at >= part.stop) return false;
    part.end = line.at + line.size + 1;
    if (line.skipped) return true;  // a damaged line
    const auto kind = detail::classify_message_line(without_cr(line.text));
    if (kind == detail::LineKind::bad_utf8) {
      part.stopped = true;
      part.stopped_at = line.at;
      return false;
    }
    if (line.text.find('\0') != std::string_view::npos && !still_holds_nul(fd, line.at, line.text.size())) {
      part.end = line.at;
      part.torn = true;
      return false;
    }
    if (kind == detail::LineKind::message) part.starts.push_back(line.at);
    return true;
  });
}

// Just past the first line feed at or after at; `to` when there is none before it (or it cannot
// be read).
std::uint64_t next_line_start(int fd, std::uint64_t at, std::uint64_t to) {
  char buf[4096];
  const auto env = session_env();
  while (at < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, to - at));
    if (!read_exact(fd, buf, n, at)) return to;
    if (env->on_log_read) env->on_log_read(n);
    if (const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', n)))
      return at + static_cast<std::uint64_t>(nl - buf) + 1;
    at += n;
  }
  return to;
}

constexpr std::size_t kReaders = 4;  // this thread and three of the task pool

// Where a reading of a log's offsets ended, and the line of bad UTF-8 that ended the log, if one did.
struct OffsetsRead {
  std::uint64_t end = 0;
  std::optional<std::uint64_t> stopped_at;
};

// Appends the message offsets of [start, to) to starts. A part that does not join the one before
// it (the file was cut while read) ends the reading there.
OffsetsRead read_offsets(int fd, const fs::path& log, std::uint64_t start, std::uint64_t to, OffsetList& starts) {
  const std::uint64_t part_bytes = std::max<std::uint64_t>(1, session_env()->log_part_bytes);
  const std::size_t n = static_cast<std::size_t>(std::max<std::uint64_t>(1, (to - start) / part_bytes));
  struct Shared {
    std::vector<OffsetsPart> parts;
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    std::condition_variable cv;
    std::size_t finished = 0;
  };
  auto shared = std::make_shared<Shared>();
  shared->parts.resize(n);
  // Each part reads only the parts it claims, so a helper the pool runs late finds none left, and
  // this thread never waits on a job that has not begun.
  auto work = [shared, fd, log = fs::path(log), start, to, n] {
    for (;;) {
      const std::size_t i = shared->next.fetch_add(1);
      if (i >= n) return;
      const std::uint64_t begin = start + (to - start) / n * i;
      const std::uint64_t stop = i + 1 == n ? to : start + (to - start) / n * (i + 1);
      OffsetsPart& part = shared->parts[i];
      part.stop = stop;
      // Only as far as the part's own end: a part inside a long line has no line of its own, and
      // each such part reading on to that line's end made a long line cost the square of its length.
      part.first = i == 0 ? start : next_line_start(fd, begin - 1, stop);
      read_offsets_part(fd, log, to, part);
      std::lock_guard lock(shared->mu);
      if (++shared->finished == n) shared->cv.notify_all();
    }
  };
  for (std::size_t h = 1; h < std::min(n, kReaders); ++h) core::task_pool().post(work);
  work();
  {
    std::unique_lock lock(shared->mu);
    shared->cv.wait(lock, [&] { return shared->finished == n; });
  }
  std::uint64_t end = start;
  for (auto& part : shared->parts) {
    if (part.first >= part.stop && part.stop <= end) continue;  // inside the line the part before ended with
    if (part.first != end) break;
    starts.append(part.starts);
    std::vector<std::uint64_t>().swap(part.starts);
    end = part.end;
    if (part.stopped) return {end, part.stopped_at};
    if (part.torn) break;  // the next reading takes it up from there
  }
  return {end, std::nullopt};
}

// ---- the count of a big log's messages, kept beside it --------------------------------------
//
// Every page is counted in valid messages from the start of the log. A page near the end of a
// big log is found from the end only when the number of messages before it is known exactly:
// the session's stored count is the log's non-blank lines as last known, which one damaged line,
// or a turn whose state write failed, puts off by one or more. So what was counted is left beside
// the log (".messages.jsonl.count"): how many messages its first `end` bytes hold, checked against
// the file by device, inode and digests of the first and the last bytes it covers, as this
// process's own caches check a file. A new process then counts only the lines appended since, and
// a file that no longer matches is read from the start.
//
// The program's own writer keeps it current as it appends (it knows what it wrote), so a log the
// program wrote never needs that first reading; the index leaves it too, for a log written
// elsewhere or by an older version. It is a cache and is never synced: it is written after the
// log's bytes and checked against them when read, so after a crash it is at worst behind the log
// (the rest is counted) or no longer taken, never ahead of what the log holds.

constexpr off_t kBigLog = 8 << 20;                      // below this the whole index is quick
constexpr std::uint64_t kCheckpointStep = 1 << 20;      // the index grown this far is written again
constexpr std::uint64_t kCountKeptFrom = 1 << 20;       // logs this long have their count kept
constexpr std::uint64_t kCountedOnAppend = 1 << 20;     // lines of others an append counts, at most

struct Checkpoint {
  std::uint64_t end = 0;       // a line start: the bytes counted
  std::uint64_t messages = 0;  // the message lines among them
};

fs::path checkpoint_path(const fs::path& log) { return log.parent_path() / ("." + log.filename().string() + ".count"); }

// The digests of the first and the last bytes (up to kTailCheck each) of [0, end).
std::optional<std::pair<std::string, std::string>> part_digests(int fd, std::uint64_t end) {
  const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(end, kTailCheck));
  std::string head(n, '\0'), tail(n, '\0');
  if (!read_exact(fd, head.data(), n, 0) || !read_exact(fd, tail.data(), n, end - n)) return std::nullopt;
  return std::pair{core::sha256_hex(head), core::sha256_hex(tail)};
}

constexpr std::size_t kCheckpointBytes = 480;  // every checkpoint, padded with blanks

// What a checkpoint's own digest covers: every field it is read by.
std::string checkpoint_sum(std::uint64_t dev, std::uint64_t ino, std::uint64_t end, std::uint64_t messages,
                           std::string_view head, std::string_view tail) {
  return core::sha256_hex(fmt::format("{} {} {} {} {} {}", dev, ino, end, messages, head, tail));
}

// The checkpoint is written over in place, one write of the same size each time: a rename of a
// new file over it cost more than the append it follows (ext4 puts the new file's blocks on the
// disk at such a rename), and it is not worth a sync. A record read half-written, or two writers'
// bytes mixed, fail its own digest.
void write_checkpoint(const fs::path& log, int fd, const struct stat& st, const Checkpoint& cp) {
  const auto digests = part_digests(fd, cp.end);
  if (!digests) return;
  const auto dev = static_cast<std::uint64_t>(st.st_dev), ino = static_cast<std::uint64_t>(st.st_ino);
  core::Json o = core::Json::object();
  o.set("dev", dev);
  o.set("ino", ino);
  o.set("end", cp.end);
  o.set("messages", cp.messages);
  o.set("head_sha256", digests->first);
  o.set("tail_sha256", digests->second);
  o.set("sum_sha256", checkpoint_sum(dev, ino, cp.end, cp.messages, digests->first, digests->second));
  std::string text = o.dump();
  if (text.size() >= kCheckpointBytes) return;
  text.resize(kCheckpointBytes - 1, ' ');
  text.push_back('\n');
  // Only a help for the next page: a folder that cannot take it costs a longer first page.
  std::lock_guard lock(caches().checkpoint_mu);  // this process's writers one at a time
  core::UniqueFd f{::open(checkpoint_path(log).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600)};
  struct stat now{};
  if (f.get() < 0 || ::fstat(f.get(), &now) != 0 || !S_ISREG(now.st_mode)) return;
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pwrite(f.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  if (now.st_size > static_cast<off_t>(kCheckpointBytes)) (void)::ftruncate(f.get(), static_cast<off_t>(kCheckpointBytes));
}

std::optional<std::uint64_t> uint_member(const core::Json& o, std::string_view key) {
  const core::Json* v = o.find(key);
  if (v && v->type() == core::Json::Type::UInt) return v->as_uint();
  if (v && v->type() == core::Json::Type::Int && v->as_int() >= 0) return static_cast<std::uint64_t>(v->as_int());
  return std::nullopt;
}

// The checkpoint beside the log open as fd, when it still describes that file.
std::optional<Checkpoint> read_checkpoint(const fs::path& log, int fd, const struct stat& st) {
  core::UniqueFd f{::open(checkpoint_path(log).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (f.get() < 0) return std::nullopt;
  char buf[512];
  std::size_t got = 0;
  for (;;) {
    const ssize_t n = ::read(f.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
    if (got == sizeof buf) return std::nullopt;  // no checkpoint of ours is that long
  }
  auto o = core::parse_json(core::trim(std::string_view(buf, got)));
  if (!o || !o->is_object()) return std::nullopt;
  const auto dev = uint_member(*o, "dev"), ino = uint_member(*o, "ino");
  const auto end = uint_member(*o, "end"), messages = uint_member(*o, "messages");
  const core::Json* head = o->find("head_sha256");
  const core::Json* tail = o->find("tail_sha256");
  const core::Json* sum = o->find("sum_sha256");
  if (!dev || !ino || !end || !messages || !head || !head->is_string() || !tail || !tail->is_string() || !sum ||
      !sum->is_string() || sum->as_string() != checkpoint_sum(*dev, *ino, *end, *messages, head->as_string(), tail->as_string()))
    return std::nullopt;
  if (*dev != static_cast<std::uint64_t>(st.st_dev) || *ino != static_cast<std::uint64_t>(st.st_ino) || *end == 0 ||
      *end > static_cast<std::uint64_t>(st.st_size) || *messages > *end)
    return std::nullopt;
  // It must end where a line ends: the byte before it is a line feed.
  char before = 0;
  if (!read_exact(fd, &before, 1, *end - 1) || before != '\n') return std::nullopt;
  const auto digests = part_digests(fd, *end);
  if (!digests || digests->first != head->as_string() || digests->second != tail->as_string()) return std::nullopt;
  return Checkpoint{*end, *messages};
}

// The complete lines of [from, to) as the index counts them (`from` a line start): the count
// ends before a line of bad UTF-8, which ends the log (`stopped`), and before a line of bytes
// being written over while read (`torn`).
struct CountedLines {
  std::uint64_t end = 0;  // just past the last line counted
  std::uint64_t messages = 0;
  bool stopped = false;
  bool torn = false;
};

CountedLines count_lines(int fd, const fs::path& log, std::uint64_t from, std::uint64_t to) {
  CountedLines out{from};
  scan_lines(fd, from, to, log, [&](const detail::ScannedLine& line) {
    if (!line.skipped) {  // a line too long to keep is a damaged one
      const auto kind = detail::classify_message_line(without_cr(line.text));
      if (kind == detail::LineKind::bad_utf8) {
        out.stopped = true;
        return false;
      }
      if (line.text.find('\0') != std::string_view::npos && !still_holds_nul(fd, line.at, line.text.size())) {
        out.torn = true;
        return false;
      }
      if (kind == detail::LineKind::message) ++out.messages;
    }
    out.end = line.at + line.size + 1;
    return true;
  });
  return out;
}

std::shared_ptr<MessageOffsets> message_offsets(const std::string& key, int fd, const struct stat& st) {
  auto& c = caches();
  std::lock_guard build(c.build_mu);
  std::shared_ptr<MessageOffsets> known;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.offsets.find(key); it != c.offsets.end()) known = it->second;
  }
  auto next = std::make_shared<MessageOffsets>();
  if (known && still_holds(known->part, fd, st)) {
    bool grown = false;
    if (!known->stopped) grown = holds_line_feed(fd, known->part.end, static_cast<std::uint64_t>(st.st_size));
    if (!grown) {
      std::lock_guard lock(c.mu);
      known->last_use = ++c.uses;
      return known;
    }
    *next = *known;  // extended below; readers holding the old one keep it whole
  }
  next->part.dev = st.st_dev;
  next->part.ino = st.st_ino;
  const auto [end, stopped_at] = read_offsets(fd, key, next->part.end, static_cast<std::uint64_t>(st.st_size), next->starts);
  next->stopped = stopped_at.has_value();
  next->stopped_at = stopped_at.value_or(0);
  next->part.end = end;
  remember_tail(next->part, fd, st);
  if (next->part.end != end) {  // the tail could not be read back: keep nothing
    next->part.end = 0;
    next->starts.clear();
    next->stopped = false;
    return next;
  }
  if (!next->stopped && next->part.end >= kCountKeptFrom && next->part.end >= next->checkpoint_end + kCheckpointStep) {
    write_checkpoint(key, fd, st, Checkpoint{next->part.end, next->starts.size()});
    next->checkpoint_end = next->part.end;
  }
  std::lock_guard lock(c.mu);
  next->last_use = ++c.uses;
  c.offsets[key] = next;
  while (c.offsets.size() > kMaxIndexedFiles) {
    auto oldest = std::min_element(c.offsets.begin(), c.offsets.end(),
                                   [](const auto& a, const auto& b) { return a.second->last_use < b.second->last_use; });
    c.offsets.erase(oldest);
  }
  return next;
}

constexpr std::size_t kFromStartAtMost = 2000;  // messages
constexpr std::uint64_t kPageBlockBytes = 16 << 20;  // a page's lines further apart are read one by one

// The line starting at `at` (without its line feed), read in blocks up to its line feed or `to`.
std::optional<std::string> read_line_at(int fd, std::uint64_t at, std::uint64_t to) {
  std::string line;
  std::string block(1 << 16, '\0');
  while (at < to && line.size() <= detail::kMaxLogLineBytes) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(block.size(), to - at));
    if (!read_exact(fd, block.data(), n, at)) return std::nullopt;
    if (const void* nl = std::memchr(block.data(), '\n', n)) {
      line.append(block.data(), static_cast<std::size_t>(static_cast<const char*>(nl) - block.data()));
      return line;
    }
    line.append(block.data(), n);
    at += n;
  }
  return line.size() <= detail::kMaxLogLineBytes ? std::optional(std::move(line)) : std::nullopt;
}

// Whether this process holds the log's message offsets, still true of it.
bool has_indexed_offsets(const std::string& key, int fd, const struct stat& st) {
  std::shared_ptr<MessageOffsets> known;
  {
    auto& c = caches();
    std::lock_guard lock(c.mu);
    if (auto it = c.offsets.find(key); it != c.offsets.end()) known = it->second;
  }
  return known && still_holds(known->part, fd, st);
}

bool has_usable_offsets(const std::string& key, int fd, const struct stat& st) {
  return st.st_size < kBigLog || has_indexed_offsets(key, fd, st);  // a small log: reading its offsets is as quick
}

}  // namespace

namespace detail {

void count_written_lines(const std::filesystem::path& log, int fd, const WrittenLines& lines) {
  if (lines.to < kCountKeptFrom) return;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  // What the lines before this call's hold: nothing at the log's start, else the count beside the
  // log where it still describes the file, with the lines others put after it counted, when few.
  Checkpoint before{};
  if (lines.from > 0) {
    const auto cp = read_checkpoint(log, fd, st);
    if (cp && cp->end >= lines.to) return;  // counted past this call's lines already
    if (cp) before = *cp;
    if (before.end > lines.from || lines.from - before.end > kCountedOnAppend) return;  // the next full reading leaves it
    if (before.end < lines.from) {
      const CountedLines others = count_lines(fd, log, before.end, lines.from);
      if (others.stopped || others.torn || others.end != lines.from) return;
      before = Checkpoint{lines.from, before.messages + others.messages};
    }
  }
  write_checkpoint(log, fd, st, Checkpoint{lines.to, before.messages + lines.messages});
}

}  // namespace detail

namespace {

// Near the end of a big log not indexed in this process, with a checkpoint beside it: the lines
// appended after the checkpoint are counted, which gives the log's message count exactly, and
// the page is then read back from the end in the backward blocks, nothing before it read. Only
// while the page lies within the last kFromEndAtMost messages and kFromEndBytes bytes; otherwise
// nothing, and the forward reading answers.
constexpr std::size_t kFromEndAtMost = 20000;               // messages
constexpr std::uint64_t kFromEndBytes = 64ull << 20;        // bytes read back at most

// What the pages count in a log open as fd (of that stat): its valid messages from the start, up
// to a line of bad UTF-8, which ends the log for them.
struct LogCount {
  std::uint64_t messages = 0;
  std::uint64_t view_end = UINT64_MAX;  // where that line of bad UTF-8 begins
  std::uint64_t end = 0;                // just past the last line counted
};

// The count of the lines `lines` counted after `before` messages: a line of bad UTF-8 ends the
// view there; else the line after the last line feed counts as the walk counts it, a message when
// it is one.
LogCount counted_log(int fd, const fs::path& path, const CountedLines& lines, std::uint64_t before, std::uint64_t size) {
  LogCount out{before + lines.messages, UINT64_MAX, lines.end};
  if (lines.stopped) {
    out.view_end = lines.end;
  } else if (auto t = trailing_line(fd, path, lines.end, size); t && t->is_message()) {
    ++out.messages;
    out.end = size;
  }
  return out;
}

// From the count beside the log and the lines appended after it, when the count describes the
// log and little was appended since.
std::optional<LogCount> count_from_checkpoint(const fs::path& path, int fd, const struct stat& st) {
  const auto cp = read_checkpoint(path, fd, st);
  if (!cp) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size - cp->end > kFromEndBytes) return std::nullopt;
  // The lines appended since, as the index counts them: a line of bad UTF-8 ends the log.
  const CountedLines since = count_lines(fd, path, cp->end, size);
  if (since.torn) return std::nullopt;
  // More than the writer counts on an append was put after the count by another program: moved
  // on here, the count is the writer's to keep current again.
  if (since.end - cp->end > kCountedOnAppend)
    write_checkpoint(path, fd, st, Checkpoint{since.end, cp->messages + since.messages});
  return counted_log(fd, path, since, cp->messages, size);
}

// From what this process knows of the log, the count beside it, or else a reading of its offsets.
LogCount count_log_messages(const fs::path& path, int fd, const struct stat& st) {
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (!has_indexed_offsets(path.string(), fd, st)) {
    if (auto c = count_from_checkpoint(path, fd, st)) return *c;
    // A small log is counted as it is, without waiting for an index another log may be having
    // built (one is built at a time).
    if (size < kCountKeptFrom) {
      const CountedLines lines = count_lines(fd, path, 0, size);
      if (!lines.torn) return counted_log(fd, path, lines, 0, size);
    }
  }
  const auto index = message_offsets(path.string(), fd, st);
  LogCount out{index->starts.size(), UINT64_MAX, index->part.end};
  if (index->stopped) {
    out.view_end = index->stopped_at;
  } else if (auto t = trailing_line(fd, path, index->part.end, size); t && t->is_message()) {
    ++out.messages;
    out.end = size;
  }
  return out;
}

// Near the end of a big log not indexed in this process, with a checkpoint beside it: the page is
// read back from the end in the backward blocks, nothing before it read. The log's count of
// messages in `total`.
std::optional<std::vector<SessionMessage>> page_from_end(const fs::path& path, int fd, const struct stat& st,
                                                         std::size_t offset, std::size_t limit, std::uint64_t& total) {
  const auto counted = count_from_checkpoint(path, fd, st);
  if (!counted) return std::nullopt;
  const std::uint64_t messages = counted->messages;
  std::vector<SessionMessage> out;
  total = messages;
  if (offset >= messages) return out;
  if (messages - offset > kFromEndAtMost) return std::nullopt;
  const std::size_t behind = static_cast<std::size_t>(messages - offset);  // the page's first to the end
  const std::size_t keep_from = behind > limit ? behind - limit : 0;        // newest first
  std::vector<std::string> kept;  // the page, newest first
  std::size_t seen = 0;
  bool usable = true;
  const bool whole = detail::for_each_line_backward(fd, counted->end, kFromEndBytes, path, [&](const detail::ScannedLine& raw) {
    if (raw.skipped) return true;  // a damaged line
    const std::string_view line = without_cr(raw.text);
    const auto kind = detail::classify_message_line(line);
    if (kind == detail::LineKind::bad_utf8) {  // not there when counted: the file changed meanwhile
      usable = false;
      return false;
    }
    if (kind != detail::LineKind::message) return true;
    if (seen >= keep_from) kept.emplace_back(line);
    return ++seen < behind;
  });
  if (!whole || !usable || seen < behind) return std::nullopt;
  for (auto it = kept.rbegin(); it != kept.rend(); ++it)
    if (auto m = parse_session_message(*it)) out.push_back(std::move(*m));
  return out;
}

// The page of the log open as fd (of that stat), and the log's count of messages in `total`.
std::vector<SessionMessage> page_of(const fs::path& path, int fd, const struct stat& st, std::size_t offset,
                                    std::size_t limit, std::uint64_t& total) {
  std::vector<SessionMessage> out;
  const bool indexed = has_usable_offsets(path.string(), fd, st);
  // Never from the session's stored count: it counts non-blank lines as last known, so a damaged
  // line or a stale count put every page near the end off by the difference.
  if (!indexed) {
    if (auto page = page_from_end(path, fd, st, offset, limit, total)) return std::move(*page);
  }
  if (offset + limit <= kFromStartAtMost && !indexed) {
    // Near the start of a log not indexed yet (a fork at an early message): walking from the
    // start to the page is cheaper than reading the offsets of the whole log.
    std::size_t seen = 0;
    for_each_line(path, false, [&](std::string_view line) {
      const auto kind = detail::classify_message_line(line);
      if (kind == detail::LineKind::bad_utf8) return false;
      if (kind != detail::LineKind::message || seen++ < offset) return true;
      if (auto m = parse_session_message(line)) out.push_back(std::move(*m));
      return out.size() < limit;
    });
    total = UINT64_MAX;  // not counted
    return out;
  }
  const auto index = message_offsets(path.string(), fd, st);
  const auto& starts = index->starts;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The line after the known part counts as the walk would count it: a message when it is one.
  std::optional<TrailingLine> trailing;
  if (!index->stopped) {
    trailing = trailing_line(fd, path, index->part.end, size);
    if (trailing && !trailing->is_message()) trailing.reset();
  }
  total = starts.size() + (trailing ? 1 : 0);
  if (offset >= total) return out;
  const std::size_t last = std::min<std::size_t>(total, offset + limit);  // one past
  const std::size_t indexed_last = std::min(last, starts.size());
  // A message line that no longer reads as one was being written while read: the page ends
  // before it, short rather than with a gap.
  auto take = [&](std::string_view line) {
    auto m = parse_session_message(without_cr(line));
    if (m) out.push_back(std::move(*m));
    return m.has_value();
  };
  if (offset < indexed_last) {
    const std::uint64_t from = starts[offset];
    const std::uint64_t to = indexed_last < starts.size() ? starts[indexed_last] : index->part.end;
    if (to - from <= kPageBlockBytes) {
      std::string block(static_cast<std::size_t>(to - from), '\0');
      if (!read_exact(fd, block.data(), block.size(), from)) return out;
      std::size_t next = offset;
      std::size_t at = 0;
      while (at < block.size() && next < indexed_last) {
        const std::size_t nl = block.find('\n', at);
        const std::size_t end = nl == std::string::npos ? block.size() : nl;
        if (from + at == starts[next]) {
          if (!take(std::string_view(block).substr(at, end - at))) break;
          ++next;
        }
        at = end + 1;
      }
    } else {
      // Far apart (a line too long to keep lies between): each message line on its own.
      for (std::size_t i = offset; i < indexed_last; ++i) {
        const auto line = read_line_at(fd, starts[i], i + 1 < starts.size() ? starts[i + 1] : index->part.end);
        if (!line || !take(*line)) break;
      }
    }
  }
  // The line after the indexed ones follows only a page that reached them all.
  if (trailing && last > starts.size() && offset + out.size() == starts.size()) take(trailing->text);
  return out;
}

}  // namespace

std::vector<SessionMessage> read_messages_page(const std::filesystem::path& path, std::size_t offset,
                                               std::size_t limit) {
  if (limit == 0) return {};
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return {};
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  std::uint64_t total = 0;
  return page_of(path, f.get(), st, offset, limit, total);
}

namespace detail {

namespace {

// Whether a count of the session's log (of `size` bytes) is queued or under way on the task pool,
// queued now when none is; false once one at that size is done.
bool counting_in_background(std::string_view id, std::uint64_t size) {
  auto& c = caches();
  {
    std::lock_guard lock(c.mu);
    if (c.counted_ahead.size() >= kMaxCountedFiles) c.counted_ahead.clear();
    auto [it, fresh] = c.counted_ahead.try_emplace(std::string(id));
    if (!fresh && it->second.size == size) return !it->second.done;
    it->second = {size, false};
    c.ahead.emplace_back(id, size);
    if (c.counting_ahead) return true;
    c.counting_ahead = true;
  }
  core::task_pool().post([] {
    auto& c = caches();
    for (;;) {
      std::pair<std::string, std::uint64_t> next;
      {
        std::lock_guard lock(c.mu);
        if (c.ahead.empty()) {
          c.counting_ahead = false;
          return;
        }
        next = std::move(c.ahead.front());
        c.ahead.pop_front();
      }
      const fs::path path = messages_path(next.first);
      core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
      struct stat now{};
      if (f.get() >= 0 && ::fstat(f.get(), &now) == 0 && S_ISREG(now.st_mode)) (void)count_log_messages(path, f.get(), now);
      {
        std::lock_guard lock(c.mu);
        if (auto it = c.counted_ahead.find(next.first); it != c.counted_ahead.end() && it->second.size == next.second)
          it->second.done = true;
      }
      // After it is marked done: a detail asked from now on places its messages itself.
      core::emit_event(kMessagesCountedEvent, core::Json::object({{"session_id", next.first}}));
    }
  });
  return true;
}

// The log's count when it costs little to have: a log below the big-log size, one this process
// has indexed, or one with the count beside it; nothing for a long log known to neither.
std::optional<LogCount> known_count(const fs::path& path, int fd, const struct stat& st) {
  if (st.st_size < kBigLog || has_indexed_offsets(path.string(), fd, st)) return count_log_messages(path, fd, st);
  return count_from_checkpoint(path, fd, st);
}

}  // namespace

void count_log_soon(std::string_view id) {
  struct stat st{};
  const fs::path path = messages_path(id);
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < static_cast<off_t>(kCountKeptFrom)) return;
  (void)counting_in_background(id, static_cast<std::uint64_t>(st.st_size));
}

PlacedPage read_messages_page_placed(const std::filesystem::path& path, std::size_t offset, std::size_t limit) {
  PlacedPage out;
  if (limit == 0) return out;
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return out;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  std::uint64_t total = 0;
  out.messages = page_of(path, f.get(), st, offset, limit, total);
  if (total == UINT64_MAX) total = count_log_messages(path, f.get(), st).messages;
  out.more = offset + out.messages.size() < total;
  return out;
}

PlacedMessages read_last_messages_placed(std::string_view id, std::size_t limit) {
  PlacedMessages out;
  if (!is_valid_session_id(id) || limit == 0) return out;
  const fs::path path = messages_path(id);
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return out;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return out;
  bool whole = false;
  const auto lines = last_lines(f.get(), st, path, limit, &whole);
  for (const auto& [at, m] : lines) out.messages.push_back(m);
  if (whole) return out;  // nothing before them
  // A long log copied in from elsewhere is not read whole before its last messages are shown
  // (at 2 GB that is a fifth of a second); its count is told when it is done.
  std::optional<LogCount> count = known_count(path, f.get(), st);
  if (!count && counting_in_background(id, static_cast<std::uint64_t>(st.st_size))) {
    out.counting = true;
    return out;
  }
  if (!count) count = count_log_messages(path, f.get(), st);  // counted at this size already
  // Every message from the first one read to the end of what the pages count was read, so the
  // pages count count - (those of them) before it. Those past a line of bad UTF-8, which ends the
  // log for the pages, are shown all the same, after the pages.
  std::uint64_t counted = 0;
  for (const auto& [at, m] : lines)
    if (at < count->view_end) ++counted;
  out.before = count->messages > counted ? count->messages - counted : 0;
  return out;
}

}  // namespace detail

std::uint32_t count_nonblank_lines(const std::filesystem::path& path) {
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return 0;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  auto& c = caches();
  const std::string key = path.string();
  LineCount known;
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.counts.find(key); it != c.counts.end()) known = it->second;
  }
  if (!still_holds(known.part, f.get(), st)) known = LineCount{};
  known.part.dev = st.st_dev;
  known.part.ino = st.st_ino;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (known.part.end < size) {
    std::uint32_t count = known.count;
    const std::uint64_t end = scan_lines(f.get(), known.part.end, size, path, [&](const detail::ScannedLine& line) {
      if (!line.blank() && count < 0xFFFFFFFFu) ++count;
      return true;
    });
    if (end != known.part.end) {
      known.count = count;
      known.part.end = end;
      remember_tail(known.part, f.get(), st);
      if (known.part.end == end && end >= kCountedFrom) {
        std::lock_guard lock(c.mu);
        if (c.counts.size() >= kMaxCountedFiles) c.counts.clear();
        c.counts[key] = known;
      }
      known.part.end = end;  // what was counted, remembered or not
    }
  }
  std::uint32_t count = known.count;
  if (auto t = trailing_line(f.get(), path, known.part.end, size); t && !t->blank() && count < 0xFFFFFFFFu) ++count;
  return count;
}

}  // namespace session
