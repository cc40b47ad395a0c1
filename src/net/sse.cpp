#include "net/sse.hpp"

#include "core/paths.hpp"
#include "core/strings.hpp"

namespace net {

bool SseLineReader::feed(std::string_view chunk) {
  if (stopped_) return false;
  // What is held holds no line end (every line before it was handed over): only the new bytes are
  // looked through, so a long line costs its length once, not once per chunk.
  std::size_t look = buf_.size();
  buf_.append(chunk);
  std::size_t start = 0;
  while (true) {
    const auto nl = buf_.find('\n', look);
    searched_ += (nl == std::string::npos ? buf_.size() : nl + 1) - look;
    if (nl == std::string::npos) break;
    const std::string_view line = core::trim(std::string_view(buf_).substr(start, nl - start));
    start = look = nl + 1;
    // Comments, event names and blank lines are passed over before any copy is made.
    if (line.size() < 6 || !line.starts_with("data: ")) continue;
    const std::string_view raw = core::trim(line.substr(6));
    std::string repaired;
    std::string_view payload = raw;
    if (!core::is_valid_utf8(raw)) {
      repaired = core::lossy_utf8(raw);
      payload = core::trim(repaired);
    }
    if (!fn_(payload)) {
      stopped_ = true;
      buf_.clear();
      return false;
    }
  }
  buf_.erase(0, start);
  if (max_line_ > 0 && buf_.size() > max_line_) {
    too_long_ = stopped_ = true;
    std::string().swap(buf_);
    return false;
  }
  return true;
}

bool SseLineReader::ends_mid_line() const { return !stopped_ && !core::trim(buf_).empty(); }

}  // namespace net
