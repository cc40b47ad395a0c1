/*
 * Carries log lines from many threads to a file through a bounded queue and one writer thread per
 * file. Loggers hold the mutex only to add a line; the thread takes the whole backlog, writes it
 * with the mutex released and then marks it written. Two rising counters, accepted and written,
 * let a caller wait for its lines. Closing refuses new lines but lets the backlog drain before the
 * thread ends.
 */
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "logging/logging.hpp"

namespace logging {

LineQueue::LineQueue(std::size_t capacity) : capacity_(capacity) {}

bool LineQueue::try_push(std::string line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= capacity_) {
      ++dropped_;
      return false;
    }
    lines_.push_back(std::move(line));
    ++accepted_;
  }
  ready_.notify_one();
  return true;
}

bool LineQueue::pop_all(std::vector<std::string>& out) {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !lines_.empty() || closed_; });
  if (lines_.empty()) return false;
  if (out.empty()) {
    // Swapping hands over the backlog without moving single lines, which keeps loggers blocked
    // only briefly.
    out.swap(lines_);
  } else {
    for (auto& l : lines_) out.push_back(std::move(l));
    lines_.clear();
  }
  return true;
}

void LineQueue::mark_written(std::size_t lines) {
  {
    std::lock_guard lock(mu_);
    written_ += lines;
  }
  written_cv_.notify_all();
}

void LineQueue::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  ready_.notify_all();
}

bool LineQueue::wait_written(std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mu_);
  // Fixed at the start, so lines pushed during the wait do not prolong it.
  const std::uint64_t target = accepted_;
  const auto done = [&] { return written_ >= target; };
  if (!deadline) {
    written_cv_.wait(lock, done);
    return true;
  }
  return written_cv_.wait_until(lock, *deadline, done);
}

std::uint64_t LineQueue::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

std::size_t LineQueue::size() const {
  std::lock_guard lock(mu_);
  return lines_.size();
}

core::Result<std::shared_ptr<FileWriter>> FileWriter::open(const std::filesystem::path& path, std::size_t capacity) {
  core::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd) return core::fail(core::errno_text(errno));
  return std::shared_ptr<FileWriter>(new FileWriter(std::move(fd), capacity));
}

FileWriter::FileWriter(core::UniqueFd fd, std::size_t capacity) : fd_(std::move(fd)), queue_(capacity) {
  thread_ = std::thread([this] { run(); });
}

FileWriter::~FileWriter() { stop(); }

void FileWriter::stop() {
  queue_.close();
  // A thread that joins itself would raise an error, and joinable() makes a second stop()
  // harmless.
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void FileWriter::run() {
  std::vector<std::string> batch;
  std::string bytes;
  while (queue_.pop_all(batch)) {
    bytes.clear();
    for (const auto& line : batch) bytes += line;
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // nobody to tell: the lines of this batch are lost
      done += static_cast<std::size_t>(n);
    }
    // Counted even after a failed write; otherwise a wait without a deadline would never end.
    queue_.mark_written(batch.size());
    batch.clear();
  }
}

}  // namespace logging
