// messages.jsonl: compact, key-sorted lines appended in order, and the readers over them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <cerrno>
#include <cstdio>

#include "core/digest.hpp"
#include "core/executor.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/paths.hpp"
#include "core/strings.hpp"
#include "core/unique_fd.hpp"
#include "session/env.hpp"
#include "session/session.hpp"
#include "session/session_internal.hpp"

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


// Reads a file line by line (LF ends a line, a CR before it is removed) and hands each line to
// on_line until it returns false. A read error ends the walk; invalid UTF-8 too when strict.
template <class F>
void for_each_line(const fs::path& path, bool stop_on_bad_utf8, F&& on_line) {
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return;
  std::string pending;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(f.get(), buf, sizeof buf);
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

// Reads a file backwards in blocks of 8192 bytes, each joined with the unfinished text carried
// from the block after it, and hands each line (LF-separated, newest first, the file's first
// line last) to on_line until it returns false. A read error ends the walk; so does passing
// `at_most` bytes read. False when it ended early for either.
template <class F>
bool for_each_line_backward(int fd, std::uint64_t size, std::uint64_t at_most, F&& on_line) {
  std::string carry;  // the unfinished text at the start of the later block
  std::uint64_t end = size, read = 0;
  while (end > 0) {
    if (read >= at_most) return false;
    const std::uint64_t begin = end > 8192 ? end - 8192 : 0;
    std::string joined(static_cast<std::size_t>(end - begin), '\0');
    std::size_t got = 0;
    while (got < joined.size()) {
      const ssize_t n = ::pread(fd, joined.data() + got, joined.size() - got, static_cast<off_t>(begin + got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    read += got;
    joined += carry;
    std::size_t stop = joined.size();
    for (;;) {
      const std::size_t nl = stop == 0 ? std::string::npos : joined.rfind('\n', stop - 1);
      if (nl == std::string::npos) break;
      if (!on_line(std::string_view(joined).substr(nl + 1, stop - nl - 1))) return true;
      stop = nl;
    }
    carry = joined.substr(0, stop);
    if (begin == 0) {
      on_line(std::string_view(carry));
      return true;
    }
    end = begin;
  }
  return true;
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

std::string message_line_text(const MessageLine& m) {
  std::map<std::string, core::Json> line;
  line.emplace("role", core::Json(m.role));
  line.emplace("content", core::Json(m.content));
  line.emplace("timestamp", core::Json(m.timestamp));
  if (m.extra) {
    for (const auto& [k, v] : *m.extra) line.emplace(k, sorted_json(v));  // emplace never replaces
  }
  core::JsonObject o;
  for (auto& [k, v] : line) o.emplace_back(k, std::move(v));
  std::string text = core::Json(std::move(o)).dump();
  text.push_back('\n');
  return text;
}

}  // namespace

core::Status AppendedLines::sync() const {
  if (auto r = core::sync_file_data(fd_.get(), path_); !r)
    return core::with_context(r.error(), "写入消息失败 {}: {}", core::path_display_string(path_));
  return {};
}

bool AppendedLines::take_back() const {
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

std::vector<SessionMessage> read_last_session_messages(std::string_view id, std::size_t limit) {
  std::vector<SessionMessage> out;
  if (!is_valid_session_id(id) || limit == 0) return out;
  core::UniqueFd f{::open(messages_path(id).c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return out;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || st.st_size <= 0) return out;
  std::vector<std::string> kept;  // newest first
  for_each_line_backward(f.get(), static_cast<std::uint64_t>(st.st_size), UINT64_MAX, [&](std::string_view line) {
    if (!is_line_blank(line)) kept.emplace_back(line);
    return kept.size() < limit;
  });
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
  std::unordered_set<std::string> queued;  // logs whose offsets a task is about to read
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
      c->generation.store(generation, std::memory_order_release);
    }
  }
  return *c;
}

bool read_exact(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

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

// Hands every complete line of [from, to) to on_line(offset, line without its LF) and returns the
// offset just past the last LF (from when there is none). Stops early when on_line returns false.
template <class F>
std::uint64_t scan_lines(int fd, std::uint64_t from, std::uint64_t to, F&& on_line) {
  constexpr std::size_t kBlock = 1 << 18;
  std::string buf;
  std::uint64_t line_start = from;  // file offset of buf[0]
  std::uint64_t pos = from;
  std::uint64_t done = from;
  const auto env = session_env();
  while (pos < to) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to - pos));
    const std::size_t old = buf.size();
    buf.resize(old + want);
    if (!read_exact(fd, buf.data() + old, want, pos)) break;
    if (env->on_log_read) env->on_log_read(want);
    pos += want;
    std::size_t start = 0;
    for (;;) {
      const void* nl = std::memchr(buf.data() + start, '\n', buf.size() - start);
      if (!nl) break;
      const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(nl) - buf.data());
      if (!on_line(line_start + start, std::string_view(buf.data() + start, end - start))) return line_start + end + 1;
      start = end + 1;
      done = line_start + start;
    }
    buf.erase(0, start);
    line_start += start;
  }
  return done;
}

bool has_text(std::string_view line) {
  for (char c : line)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\n') return true;
  return false;
}

std::string_view without_cr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// The bytes after the last complete line (a line still being written, or a log without a final
// LF), as the line walk reads them.
std::optional<std::string> trailing_text(int fd, std::uint64_t end, std::uint64_t size) {
  if (size <= end) return std::nullopt;
  std::string t(static_cast<std::size_t>(size - end), '\0');
  if (!read_exact(fd, t.data(), t.size(), end)) return std::nullopt;
  return t;
}

// The message lines of a log from start (a line start) to `to`, in parts read side by side.
struct OffsetsPart {
  std::uint64_t first = 0;  // the first line start at or after the part's own start
  std::uint64_t end = 0;    // just past the last complete line it read (past a line of bad UTF-8)
  std::vector<std::uint64_t> starts;
  bool stopped = false;
  bool torn = false;  // met bytes the file was being written at: ends before them
};

// Whether [at, at + n) still holds a NUL byte when read again. A read that races a cut of the file
// and its writing again may be handed zeros for bytes being written; zeros that stay are the
// file's own (a log a crash left with a hole).
bool still_holds_nul(int fd, std::uint64_t at, std::size_t n) {
  std::string again(n, '\0');
  return read_exact(fd, again.data(), n, at) && again.find('\0') != std::string::npos;
}

// Lines starting in [part.first, stop), the last read on to its line feed however far that is.
void read_offsets_part(int fd, std::uint64_t stop, std::uint64_t to, OffsetsPart& part) {
  part.end = part.first;
  if (part.first >= stop) return;
  scan_lines(fd, part.first, to, [&](std::uint64_t at, std::string_view line) {
    if (at >= stop) return false;
    part.end = at + line.size() + 1;
    const auto kind = detail::classify_message_line(without_cr(line));
    if (kind == detail::LineKind::bad_utf8) {
      part.stopped = true;
      return false;
    }
    if (line.find('\0') != std::string_view::npos && !still_holds_nul(fd, at, line.size())) {
      part.end = at;
      part.torn = true;
      return false;
    }
    if (kind == detail::LineKind::message) part.starts.push_back(at);
    return true;
  });
}

// Just past the first line feed at or after at; `to` when there is none (or it cannot be read).
std::uint64_t next_line_start(int fd, std::uint64_t at, std::uint64_t to) {
  char buf[4096];
  while (at < to) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, to - at));
    if (!read_exact(fd, buf, n, at)) return to;
    if (const auto* nl = static_cast<const char*>(std::memchr(buf, '\n', n)))
      return at + static_cast<std::uint64_t>(nl - buf) + 1;
    at += n;
  }
  return to;
}

constexpr std::size_t kReaders = 4;  // this thread and three of the task pool

// Appends the message offsets of [start, to) to starts; returns where the reading ended and
// whether a line of bad UTF-8 ended the log. A part that does not join the one before it (the
// file was cut while read) ends the reading there.
std::pair<std::uint64_t, bool> read_offsets(int fd, std::uint64_t start, std::uint64_t to, OffsetList& starts) {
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
  auto work = [shared, fd, start, to, n] {
    for (;;) {
      const std::size_t i = shared->next.fetch_add(1);
      if (i >= n) return;
      const std::uint64_t begin = start + (to - start) / n * i;
      const std::uint64_t stop = i + 1 == n ? to : start + (to - start) / n * (i + 1);
      OffsetsPart& part = shared->parts[i];
      part.first = i == 0 ? start : next_line_start(fd, begin - 1, to);
      read_offsets_part(fd, stop, to, part);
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
    if (part.first != end) break;
    starts.append(part.starts);
    std::vector<std::uint64_t>().swap(part.starts);
    end = part.end;
    if (part.stopped) return {end, true};
    if (part.torn) break;  // the next reading takes it up from there
  }
  return {end, false};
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

CountedLines count_lines(int fd, std::uint64_t from, std::uint64_t to) {
  CountedLines out{from};
  scan_lines(fd, from, to, [&](std::uint64_t at, std::string_view line) {
    const auto kind = detail::classify_message_line(without_cr(line));
    if (kind == detail::LineKind::bad_utf8) {
      out.stopped = true;
      return false;
    }
    if (line.find('\0') != std::string_view::npos && !still_holds_nul(fd, at, line.size())) {
      out.torn = true;
      return false;
    }
    if (kind == detail::LineKind::message) ++out.messages;
    out.end = at + line.size() + 1;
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
    if (!known->stopped) {
      const auto more = trailing_text(fd, known->part.end, static_cast<std::uint64_t>(st.st_size));
      grown = more && more->find('\n') != std::string::npos;
    }
    if (!grown) {
      std::lock_guard lock(c.mu);
      known->last_use = ++c.uses;
      return known;
    }
    *next = *known;  // extended below; readers holding the old one keep it whole
  }
  next->part.dev = st.st_dev;
  next->part.ino = st.st_ino;
  const auto [end, stopped] = read_offsets(fd, next->part.end, static_cast<std::uint64_t>(st.st_size), next->starts);
  next->stopped = stopped;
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

bool has_usable_offsets(const std::string& key, int fd, const struct stat& st) {
  if (st.st_size < kBigLog) return true;  // a small log: reading its offsets is as quick
  std::shared_ptr<MessageOffsets> known;
  {
    auto& c = caches();
    std::lock_guard lock(c.mu);
    if (auto it = c.offsets.find(key); it != c.offsets.end()) known = it->second;
  }
  return known && still_holds(known->part, fd, st);
}

}  // namespace

namespace detail {

void index_big_log_soon(const std::filesystem::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < kBigLog) return;
  auto& c = caches();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.offsets.find(path.string());
        it != c.offsets.end() && it->second->part.ino == st.st_ino && it->second->part.end == static_cast<std::uint64_t>(st.st_size))
      return;
    if (!c.queued.insert(path.string()).second) return;
  }
  core::task_pool().post([path] {
    core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat now{};
    if (f.get() >= 0 && ::fstat(f.get(), &now) == 0 && S_ISREG(now.st_mode)) (void)message_offsets(path.string(), f.get(), now);
    auto& c = caches();
    std::lock_guard lock(c.mu);
    c.queued.erase(path.string());
  });
}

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
      const CountedLines others = count_lines(fd, before.end, lines.from);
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

std::optional<std::vector<SessionMessage>> page_from_end(const fs::path& path, int fd, const struct stat& st,
                                                         std::size_t offset, std::size_t limit) {
  const auto cp = read_checkpoint(path, fd, st);
  if (!cp) return std::nullopt;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  if (size - cp->end > kFromEndBytes) return std::nullopt;
  // The lines appended since, as the index counts them: a line of bad UTF-8 ends the log.
  const CountedLines since = count_lines(fd, cp->end, size);
  if (since.torn) return std::nullopt;
  std::uint64_t messages = cp->messages + since.messages;
  std::uint64_t end = since.end;  // where the log's counted lines end
  // More than the writer counts on an append was put after the count by another program: moved
  // on here, the count is the writer's to keep current again.
  if (since.end - cp->end > kCountedOnAppend) write_checkpoint(path, fd, st, Checkpoint{since.end, messages});
  if (!since.stopped) {
    // The line after the last line feed counts as the walk counts it: a message when it is one.
    if (auto t = trailing_text(fd, end, size); t && detail::classify_message_line(without_cr(*t)) == detail::LineKind::message) {
      ++messages;
      end = size;
    }
  }
  std::vector<SessionMessage> out;
  if (offset >= messages) return out;
  if (messages - offset > kFromEndAtMost) return std::nullopt;
  const std::size_t behind = static_cast<std::size_t>(messages - offset);  // the page's first to the end
  const std::size_t keep_from = behind > limit ? behind - limit : 0;        // newest first
  std::vector<std::string> kept;  // the page, newest first
  std::size_t seen = 0;
  bool usable = true;
  const bool whole = for_each_line_backward(fd, end, kFromEndBytes, [&](std::string_view raw) {
    const std::string_view line = without_cr(raw);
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

}  // namespace

std::vector<SessionMessage> read_messages_page(const std::filesystem::path& path, std::size_t offset,
                                               std::size_t limit) {
  std::vector<SessionMessage> out;
  if (limit == 0) return out;
  core::UniqueFd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.get() < 0) return out;
  struct stat st{};
  if (::fstat(f.get(), &st) != 0 || !S_ISREG(st.st_mode)) return out;
  const bool indexed = has_usable_offsets(path.string(), f.get(), st);
  // Never from the session's stored count: it counts non-blank lines as last known, so a damaged
  // line or a stale count put every page near the end off by the difference.
  if (!indexed) {
    if (auto page = page_from_end(path, f.get(), st, offset, limit)) return std::move(*page);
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
    return out;
  }
  const auto index = message_offsets(path.string(), f.get(), st);
  const auto& starts = index->starts;
  const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
  // The line after the known part counts as the walk would count it: a message when it is one.
  std::optional<std::string> trailing;
  if (!index->stopped) {
    trailing = trailing_text(f.get(), index->part.end, size);
    if (trailing) {
      if (detail::classify_message_line(without_cr(*trailing)) != detail::LineKind::message) trailing.reset();
    }
  }
  const std::size_t total = starts.size() + (trailing ? 1 : 0);
  if (offset >= total) return out;
  const std::size_t last = std::min(total, offset + limit);  // one past
  const std::size_t indexed_last = std::min(last, starts.size());
  if (offset < indexed_last) {
    const std::uint64_t from = starts[offset];
    const std::uint64_t to = indexed_last < starts.size() ? starts[indexed_last] : index->part.end;
    std::string block(static_cast<std::size_t>(to - from), '\0');
    if (!read_exact(f.get(), block.data(), block.size(), from)) return out;
    std::size_t next = offset;
    std::size_t at = 0;
    while (at < block.size() && next < indexed_last) {
      const std::size_t nl = block.find('\n', at);
      const std::size_t end = nl == std::string::npos ? block.size() : nl;
      if (from + at == starts[next]) {
        // A message line that no longer reads as one was being written while read: the page
        // ends before it, short rather than with a gap.
        auto m = parse_session_message(without_cr(std::string_view(block).substr(at, end - at)));
        if (!m) break;
        out.push_back(std::move(*m));
        ++next;
      }
      at = end + 1;
    }
  }
  // The line after the indexed ones follows only a page that reached them all.
  if (trailing && last > starts.size() && offset + out.size() == starts.size()) {
    if (auto m = parse_session_message(without_cr(*trailing))) out.push_back(std::move(*m));
  }
  return out;
}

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
    const std::uint64_t end = scan_lines(f.get(), known.part.end, size, [&](std::uint64_t, std::string_view line) {
      if (has_text(line) && count < 0xFFFFFFFFu) ++count;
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
  if (auto t = trailing_text(f.get(), known.part.end, size); t && has_text(*t) && count < 0xFFFFFFFFu) ++count;
  return count;
}

}  // namespace session
