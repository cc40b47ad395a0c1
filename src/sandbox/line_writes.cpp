#include "sandbox/line_writes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include "file_manager/file_roots.hpp"
#include "sandbox/sandbox.hpp"

namespace sandbox {

namespace fs = std::filesystem;

namespace {

struct LineSpan {
  std::uint64_t id = 0;
  std::vector<fs::path> roots;
  timespec start{};
  std::optional<timespec> end;  // none while it runs
  std::uint64_t start_seq = 0;
  std::uint64_t end_seq = 0;  // 0 while it runs
};

// Spans past this many are merged, the oldest ended ones first: a merged span is wider, so it may
// count a change made between its lines (a note more, never one less).
constexpr std::size_t kMaxSpans = 512;

// An entry as the sandbox left it after moving a held name aside: the moved entry itself, or
// the folder it was moved in.
struct SandboxMove {
  std::string path;
  dev_t dev = 0;
  ino_t ino = 0;
  timespec ctime{};
  bool moved = false;  // the moved entry (a folder of it is the sandbox's whole), else its folder
};
// The most kept; past it the oldest go (a card then names one again, never one less).
constexpr std::size_t kMaxMoves = 256;

struct LineRecord {
  std::mutex mu;
  std::vector<LineSpan> spans;  // in the order the lines started
  std::uint64_t seq = 0;        // one step per start and per end
  std::uint64_t last_id = 0;
  std::deque<SandboxMove> moves;
};

LineRecord& record() {
  static LineRecord r;
  return r;
}

timespec now_on(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return t;
}

bool before(const timespec& a, const timespec& b) { return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec); }

bool overlaps(const fs::path& place, const std::vector<fs::path>& roots) {
  return std::any_of(roots.begin(), roots.end(), [&](const fs::path& r) {
    return file_manager::path_within(place, r) || file_manager::path_within(r, place);
  });
}

void merge_oldest_ended(std::vector<LineSpan>& spans) {
  auto first = std::find_if(spans.begin(), spans.end(), [](const LineSpan& s) { return s.end.has_value(); });
  if (first == spans.end()) return;
  auto second = std::find_if(first + 1, spans.end(), [](const LineSpan& s) { return s.end.has_value(); });
  if (second == spans.end()) return;
  for (const auto& r : second->roots) file_manager::push_unique_root(first->roots, r);
  if (before(second->start, first->start)) first->start = second->start;
  if (before(*first->end, *second->end)) first->end = second->end;
  first->start_seq = std::min(first->start_seq, second->start_seq);
  first->end_seq = std::max(first->end_seq, second->end_seq);
  spans.erase(second);
}

// The spans of lines that could write somewhere in `folder` or one of `files`, each with whether
// it could write the whole folder.
struct WritingLine {
  LineSpan span;
  bool in_folder = false;     // it could write somewhere in the folder
  bool whole_folder = false;  // it could write all of it
};

std::vector<WritingLine> candidates_for(const std::optional<fs::path>& folder, const std::vector<fs::path>& files) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  std::vector<WritingLine> out;
  for (const LineSpan& s : r.spans) {
    const bool in_folder = folder && overlaps(*folder, s.roots);
    const bool on_file = std::any_of(files.begin(), files.end(), [&](const fs::path& f) { return overlaps(f, s.roots); });
    if (!in_folder && !on_file) continue;
    const bool whole = folder && file_manager::path_within_roots(*folder, s.roots);
    out.push_back({s, in_folder, whole});
  }
  return out;
}

// Whether an entry at `path` (in the folder when `in_folder`) with this change time changed while
// a line that could write it ran.
bool changed_by_a_line(const std::vector<WritingLine>& lines, const fs::path& path, bool in_folder, const timespec& ctime) {
  return std::any_of(lines.begin(), lines.end(), [&](const WritingLine& c) {
    if (before(ctime, c.span.start) || (c.span.end && before(*c.span.end, ctime))) return false;
    return (in_folder && c.whole_folder) || file_manager::path_within_roots(path, c.span.roots);
  });
}

// Whether `path`, as `st` shows it now, is still as the sandbox left it after a move: its moved
// entry (`moved`) or the folder of one (else).
bool sandbox_left(const std::vector<SandboxMove>& moves, const fs::path& path, const struct stat& st, bool moved) {
  return std::any_of(moves.begin(), moves.end(), [&](const SandboxMove& m) {
    return m.moved == moved && m.dev == st.st_dev && m.ino == st.st_ino && m.ctime.tv_sec == st.st_ctim.tv_sec &&
           m.ctime.tv_nsec == st.st_ctim.tv_nsec && m.path == path.native();
  });
}

std::vector<SandboxMove> sandbox_moves() {
  auto& r = record();
  std::lock_guard lock(r.mu);
  return {r.moves.begin(), r.moves.end()};
}

}  // namespace

void note_moved_by_sandbox(const std::vector<fs::path>& moved) {
  std::vector<SandboxMove> seen;
  for (const auto& p : moved)
    for (const bool entry : {true, false}) {
      const fs::path at = entry ? p.lexically_normal() : p.lexically_normal().parent_path();
      struct stat st{};
      if (::lstat(at.c_str(), &st) != 0) continue;
      seen.push_back({at.native(), st.st_dev, st.st_ino, st.st_ctim, entry});
    }
  auto& r = record();
  std::lock_guard lock(r.mu);
  for (auto& m : seen) r.moves.push_back(std::move(m));
  while (r.moves.size() > kMaxMoves) r.moves.pop_front();
}

ContainedLineRun::ContainedLineRun(const std::vector<fs::path>& writable) {
  LineSpan s;
  for (const auto& w : writable) {
    auto canon = file_manager::canonicalize_path_or_ancestor(w);
    file_manager::push_unique_root(s.roots, canon ? *canon : w.lexically_normal());
  }
  // The coarse clock is the one change times are read from: a change after this is never older.
  s.start = now_on(CLOCK_REALTIME_COARSE);
  auto& r = record();
  std::lock_guard lock(r.mu);
  s.id = id_ = ++r.last_id;
  s.start_seq = ++r.seq;
  r.spans.push_back(std::move(s));
}

ContainedLineRun::~ContainedLineRun() {
  const timespec end = now_on(CLOCK_REALTIME);
  auto& r = record();
  std::lock_guard lock(r.mu);
  for (auto& s : r.spans) {
    if (s.id != id_) continue;
    s.end = end;
    s.end_seq = ++r.seq;
  }
  while (r.spans.size() > kMaxSpans) {
    const std::size_t n = r.spans.size();
    merge_oldest_ended(r.spans);
    if (r.spans.size() == n) break;  // every one still runs
  }
}

std::uint64_t contained_lines_mark() {
  auto& r = record();
  std::lock_guard lock(r.mu);
  return r.seq;
}

bool contained_line_could_write_since(const std::vector<fs::path>& places, std::uint64_t mark) {
  auto& r = record();
  std::lock_guard lock(r.mu);
  return std::any_of(r.spans.begin(), r.spans.end(), [&](const LineSpan& s) {
    if (s.end_seq != 0 && s.end_seq <= mark) return false;
    return places.empty() ||
           std::any_of(places.begin(), places.end(), [&](const fs::path& p) { return overlaps(p, s.roots); });
  });
}

std::optional<ContainedWrite> written_by_contained_line(const std::optional<fs::path>& folder,
                                                        const std::vector<fs::path>& files, std::size_t max_entries) {
  const std::vector<WritingLine> lines = candidates_for(folder, files);
  if (lines.empty()) return std::nullopt;
  const std::vector<SandboxMove> moves = sandbox_moves();
  ContainedWrite w;
  std::size_t found = 0;
  const auto add = [&](const fs::path& f) {
    if (std::find(w.paths.begin(), w.paths.end(), f) != w.paths.end()) return;
    if (w.paths.size() < kWrittenShown) w.paths.push_back(f);
    else ++w.more;
    ++found;
  };
  // The scripts themselves, through their links: what runs is what they lead to, and the card
  // names them first. (One the sandbox moved aside and the line names is still the line's text.)
  for (const auto& f : files) {
    struct stat st{};
    if (::stat(f.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && changed_by_a_line(lines, f, false, st.st_ctim)) add(f);
  }
  // Fault fixed: the card named the first changed file the walk met (a decoy written at the top
  // beside a `pip/__main__.py` that `python3 -m pip` runs), not the one that runs; it names every
  // one now, and the scripts the line names first.
  std::optional<fs::path> changed_folder;
  bool complete = true;
  if (folder) {
    // Where in the folder a line could write: all of it, or only the roots of such lines inside it
    // (a folder that holds a root: the rest of it no line wrote).
    std::vector<fs::path> starts;
    for (const WritingLine& c : lines) {
      if (c.whole_folder) {
        starts = {*folder};
        break;
      }
      if (c.in_folder)
        for (const auto& r : c.span.roots)
          if (file_manager::path_within(r, *folder)) file_manager::push_unique_root(starts, r);
    }
    std::sort(starts.begin(), starts.end(), [](const fs::path& a, const fs::path& b) { return a.native().size() < b.native().size(); });
    std::deque<fs::path> queue;
    for (const auto& start : starts) {
      if (std::any_of(queue.begin(), queue.end(), [&](const fs::path& q) { return file_manager::path_within(start, q); })) continue;
      struct stat st{};
      if (::lstat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!changed_folder && changed_by_a_line(lines, start, true, st.st_ctim) && !sandbox_left(moves, start, st, false))
        changed_folder = start;
      queue.push_back(start);
    }
    std::size_t looked = 0;
    while (!queue.empty() && complete) {
      const fs::path dir = std::move(queue.front());
      queue.pop_front();
      DIR* d = ::opendir(dir.c_str());
      if (!d) continue;
      const int dfd = ::dirfd(d);
      while (const dirent* e = ::readdir(d)) {
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (++looked > max_entries) {
          complete = false;
          break;
        }
        struct stat es{};
        if (::fstatat(dfd, e->d_name, &es, AT_SYMLINK_NOFOLLOW) != 0) continue;
        const fs::path entry = dir / e->d_name;
        // What the sandbox moved aside is its own change, and so is all of a folder it moved.
        if (sandbox_left(moves, entry, es, true)) continue;
        const bool is_dir = S_ISDIR(es.st_mode);
        if (changed_by_a_line(lines, entry, true, es.st_ctim)) {
          if (!is_dir) add(entry);
          // A folder below the one the command runs in says more than that one.
          else if ((!changed_folder || *changed_folder == *folder) && !sandbox_left(moves, entry, es, false))
            changed_folder = entry;
        }
        if (is_dir) queue.push_back(entry);
      }
      ::closedir(d);
    }
  }
  w.complete = complete;
  if (found > 0) return w;
  if (changed_folder) {
    w.paths = {*changed_folder};
    return w;
  }
  if (!complete) {
    w.paths = {*folder};
    w.found = false;
    return w;
  }
  return std::nullopt;
}

}  // namespace sandbox
