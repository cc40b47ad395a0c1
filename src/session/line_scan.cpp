/*
 * Joins the pieces of a log line that spans reads and makes each line a ScannedLine.
 * LineSplitter's feed calls hold for bytes without a line feed, complete once the line's end is
 * found, and next_line after the callback. A line's text is a view of the fed block or of held_,
 * so a callback must copy what it keeps.
 */
#include "session/line_scan_internal.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <set>
#include <utility>

#include "core/log.hpp"
#include "session/session.hpp"

namespace session::detail {

bool has_text(std::string_view bytes) {
  for (char c : bytes)
    if (c != ' ' && c != '\t' && c != '\r' && c != '\f' && c != '\n') return true;
  return false;
}

bool read_exact(int fd, char* out, std::size_t n, std::uint64_t at) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out + got, n - got, static_cast<off_t>(at + got));
    if (r < 0 && errno == EINTR) continue;
    // Zero means end of file: it fails as an error does, with out perhaps partly filled.
    if (r <= 0) return false;
    got += static_cast<std::size_t>(r);
  }
  return true;
}

void note_skipped_line(const std::filesystem::path& log, std::uint64_t at, std::uint64_t size) {
  // Every reading of the log meets the line again: the reason is given once in a process.
  static std::mutex mu;
  static std::set<std::pair<std::string, std::uint64_t>> told;
  {
    std::lock_guard lock(mu);
    // At 1024 entries the set starts over: memory stays bounded, but a line may be reported again.
    if (told.size() >= 1024) told.clear();
    if (!told.emplace(log.string(), at).second) return;
  }
  core::log::warn(kTarget, "消息记录中有一行超过 64 MiB，已当作损坏的行跳过（文件未改动）",
                  {{"session_id", log.parent_path().filename().string()},
                   {"offset", static_cast<long long>(at)},
                   {"bytes", static_cast<long long>(size)},
                   {"path", log.string()}});
}

void LineSplitter::hold(std::string_view piece) {
  held_size_ += piece.size();
  if (skipping_) {
    skip_text_ = skip_text_ || has_text(piece);
    return;
  }
  held_.append(piece);
  if (held_.size() > kMaxLogLineBytes) {
    skipping_ = true;
    skip_text_ = has_text(held_);
    // The swap frees the buffer; clear() would keep its capacity.
    std::string().swap(held_);
  }
}

ScannedLine LineSplitter::complete(std::string_view last) {
  ScannedLine line;
  line.at = at_;
  line.size = held_size_ + last.size();
  if (skipping_ || line.size > kMaxLogLineBytes) {
    line.skipped = true;
    // held_ still has bytes when only the last piece takes the line past the limit.
    line.text_seen = skip_text_ || has_text(held_) || has_text(last);
    note_skipped_line(log_, line.at, line.size);
  } else if (held_.empty()) {
    line.text = last;
  } else {
    held_.append(last);
    line.text = held_;
  }
  return line;
}

void LineSplitter::next_line(const ScannedLine& line) {
  // The 1 is the line feed: a 5-byte line at 10 puts the next at 16.
  at_ = line.at + line.size + 1;
  held_.clear();
  held_size_ = 0;
  skipping_ = false;
  skip_text_ = false;
}

}  // namespace session::detail
