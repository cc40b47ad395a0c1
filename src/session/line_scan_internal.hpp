#pragma once
// The lines of a message log, found in time proportional to the bytes read, whatever the lines'
// lengths. Not for other modules.
//
// Each byte is searched for a line feed once: the bytes of a line that spans reads are held
// until its end comes, and only the new bytes are searched (searching the held ones again at
// every read made one long line cost the square of its length: a 40 MB line took seconds, a
// 500 MB one never finished). A line longer than kMaxLogLineBytes, far past anything the program
// writes (a turn's input is capped at 20,000 characters), is not kept: it is skipped as a damaged
// line is, with one log line naming its session and its offset, and the file is left as it is.
// It still counts as a line where lines are counted.

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace session::detail {

inline constexpr std::uint64_t kMaxLogLineBytes = std::uint64_t{64} << 20;

// The bytes the scans below searched for a line feed on this thread, up to each one found: the
// tests hold the scans to work in proportion to a line's length by it.
inline thread_local std::uint64_t searched_bytes = 0;

// The first line feed of [at, at + n), or null.
inline const char* first_line_feed(const char* at, std::size_t n) {
  const auto* nl = static_cast<const char*>(std::memchr(at, '\n', n));
  searched_bytes += nl ? static_cast<std::size_t>(nl - at) + 1 : n;
  return nl;
}
// The last line feed of [at, at + n), or null.
inline const char* last_line_feed(const char* at, std::size_t n) {
  const auto* nl = static_cast<const char*>(::memrchr(at, '\n', n));
  searched_bytes += nl ? static_cast<std::size_t>(at + n - nl) : n;
  return nl;
}

// True when the bytes hold one other than blank, tab, LF, CR and form feed.
bool has_text(std::string_view bytes);
// Reads exactly n bytes at `at`; false on a read error or an end of file before them.
bool read_exact(int fd, char* out, std::size_t n, std::uint64_t at);
// Logs, once per log and offset in this process, that the line there was skipped for its length.
void note_skipped_line(const std::filesystem::path& log, std::uint64_t at, std::uint64_t size);

struct ScannedLine {
  std::uint64_t at = 0;    // the offset of its first byte
  std::uint64_t size = 0;  // its bytes, without the line feed
  std::string_view text;   // the line without its line feed; empty for one skipped
  bool skipped = false;    // longer than kMaxLogLineBytes: not kept, a damaged line
  bool text_seen = false;  // for one skipped: it held a byte that is not white space
  bool blank() const { return skipped ? !text_seen : !has_text(text); }
};

// Splits bytes fed in the file's order into lines.
class LineSplitter {
 public:
  // `at`: the file offset of the first byte fed, a line's start.
  LineSplitter(std::uint64_t at, const std::filesystem::path& log) : at_(at), log_(log) {}
  // Hands every line the bytes end to on_line(const ScannedLine&), which returns false to stop
  // (then feed returns false and the line it stopped at counts as handed out).
  template <class F>
  bool feed(std::string_view bytes, F&& on_line) {
    std::size_t i = 0;
    while (i < bytes.size()) {
      const char* nl = first_line_feed(bytes.data() + i, bytes.size() - i);
      if (!nl) {
        hold(bytes.substr(i));
        return true;
      }
      const std::size_t end = static_cast<std::size_t>(nl - bytes.data());
      const ScannedLine line = complete(bytes.substr(i, end - i));
      const bool go = on_line(line);
      next_line(line);
      if (!go) return false;
      i = end + 1;
    }
    return true;
  }
  // The bytes after the last line feed, as a line of their own (none when there are none).
  template <class F>
  void finish(F&& on_line) {
    if (held_size_ == 0) return;
    const ScannedLine line = complete({});
    on_line(line);
    next_line(line);
  }
  // Just past the last line handed out.
  std::uint64_t line_start() const { return at_; }

 private:
  void hold(std::string_view piece);
  ScannedLine complete(std::string_view last);
  void next_line(const ScannedLine& line);

  std::uint64_t at_;
  const std::filesystem::path& log_;
  std::string held_;             // the unfinished line's bytes so far, none a line feed
  std::uint64_t held_size_ = 0;  // their number, also of those not held while skipping
  bool skipping_ = false;
  bool skip_text_ = false;
};

// Hands every complete line of [from, to) (from a line's start) to on_line(const ScannedLine&)
// until it returns false, reading in blocks of 256 KiB, and returns the offset just past the last
// line handed out (from when there is none; past the line it stopped at). `on_read` is told of
// each block read with its bytes.
template <class F, class R>
std::uint64_t scan_lines(int fd, std::uint64_t from, std::uint64_t to, const std::filesystem::path& log, R&& on_read,
                         F&& on_line) {
  constexpr std::size_t kBlock = 1 << 18;
  LineSplitter lines(from, log);
  std::string block;
  for (std::uint64_t pos = from; pos < to;) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, to - pos));
    block.resize(want);
    if (!read_exact(fd, block.data(), want, pos)) break;
    on_read(want);
    pos += want;
    if (!lines.feed(block, on_line)) break;
  }
  return lines.line_start();
}

// The lines of a log read backwards from `size` in blocks of 8192 bytes (1 MiB while a line too
// long to keep is passed over), handed to on_line(const ScannedLine&) newest first, the file's
// first line last, until it returns false. A read error ends the walk; so does passing `at_most`
// bytes read. False when it ended early for either.
template <class F>
bool for_each_line_backward(int fd, std::uint64_t size, std::uint64_t at_most, const std::filesystem::path& log,
                            F&& on_line) {
  // The later part of the line the walk is in, as pieces in the order read (the newest first):
  // each is copied once, into the line, when the line's start is found.
  std::vector<std::string> pieces;
  std::uint64_t held = 0;
  bool skipping = false, text_seen = false;
  std::string joined;
  // The line starting at `at` whose first part is `first` (the pieces after it).
  auto line_at = [&](std::uint64_t at, std::string_view first) {
    ScannedLine line;
    line.at = at;
    line.size = first.size() + held;
    if (skipping || line.size > kMaxLogLineBytes) {
      line.skipped = true;
      line.text_seen = text_seen || has_text(first);
      for (const auto& p : pieces) line.text_seen = line.text_seen || has_text(p);
      note_skipped_line(log, at, line.size);
    } else if (pieces.empty()) {
      line.text = first;
    } else {
      joined.assign(first);
      for (auto p = pieces.rbegin(); p != pieces.rend(); ++p) joined += *p;
      line.text = joined;
    }
    return line;
  };
  auto reset = [&] {
    pieces.clear();
    held = 0;
    skipping = false;
    text_seen = false;
  };
  std::string block;
  std::uint64_t end = size, read = 0;
  while (end > 0) {
    if (read >= at_most) return false;
    const std::uint64_t step = skipping ? (1 << 20) : 8192;
    const std::uint64_t begin = end > step ? end - step : 0;
    block.resize(static_cast<std::size_t>(end - begin));
    if (!read_exact(fd, block.data(), block.size(), begin)) return false;
    read += block.size();
    std::size_t stop = block.size();
    while (stop > 0) {
      const char* nl = last_line_feed(block.data(), stop);
      if (!nl) break;
      const std::size_t at = static_cast<std::size_t>(nl - block.data());
      const ScannedLine line = line_at(begin + at + 1, std::string_view(block).substr(at + 1, stop - at - 1));
      if (!on_line(line)) return true;
      reset();
      stop = at;
    }
    const std::string_view rest = std::string_view(block).substr(0, stop);  // the later part of a line
    if (begin == 0) {
      on_line(line_at(0, rest));
      return true;
    }
    held += rest.size();
    if (skipping) {
      text_seen = text_seen || has_text(rest);
    } else if (held > kMaxLogLineBytes) {
      skipping = true;
      text_seen = has_text(rest);
      for (const auto& p : pieces) text_seen = text_seen || has_text(p);
      std::vector<std::string>().swap(pieces);
    } else {
      pieces.emplace_back(rest);
    }
    end = begin;
  }
  return true;
}

}  // namespace session::detail
