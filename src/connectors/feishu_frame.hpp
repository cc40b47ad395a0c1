#pragma once
// The frames of the Feishu long connection: one protobuf WsFrame per binary WebSocket message,
// the header lookups, the client's ping and acknowledgement frames, and the per-connection store
// that joins an event payload the server split over several data frames.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/error.hpp"

namespace connectors {

using FrameHeaders = std::vector<std::pair<std::string, std::string>>;

struct WsFrame {
  std::uint64_t seq_id = 0;
  std::uint64_t log_id = 0;
  std::int32_t service = 0;
  std::int32_t method = 0;  // 0 control, 1 data
  FrameHeaders headers;
  std::string payload_encoding;
  std::string payload_type;
  std::string payload;
  std::string log_id_new;
};

std::string encode_ws_frame(const WsFrame& frame);
// The error's message describes the fault (tag, wire type, truncation); never throws.
core::Result<WsFrame> decode_ws_frame(std::string_view bytes);

// The first header whose key is exactly name.
std::optional<std::string> find_frame_header(const FrameHeaders& headers, std::string_view name);
// A signed decimal with optional sign; anything else (or absent) gives def.
std::int64_t read_frame_header_int(const FrameHeaders& headers, std::string_view name, std::int64_t def);
// The "type" header trimmed and lower-cased (ASCII); empty when absent.
std::string frame_type(const WsFrame& frame);

WsFrame make_ping_frame(std::int32_t service);
// The answer to the frame that completed an event payload.
WsFrame make_ack_frame(const WsFrame& frame, int code, std::int64_t biz_rt_ms);

// Bounds that keep one connection from holding unbounded partial payloads.
inline constexpr std::int64_t kMaxFrameParts = 100;
inline constexpr std::size_t kMaxPartialPayloads = 64;
inline constexpr std::size_t kMaxBufferedBytes = 16u * 1024 * 1024;

class FrameReassemblyStore {
 public:
  enum class Outcome { Complete, Waiting, Dropped, TooManyParts };
  struct Result {
    Outcome outcome = Outcome::Waiting;
    std::string payload;  // Complete only
  };
  // now: the monotonic instant of the call (the purge of entries 30 s or older happens first).
  Result add(const WsFrame& frame, std::chrono::steady_clock::time_point now);
  std::size_t entries() const { return entries_.size(); }
  std::size_t buffered_bytes() const { return bytes_; }

 private:
  struct Entry {
    std::vector<std::optional<std::string>> parts;
    std::chrono::steady_clock::time_point opened_at;
  };
  void drop(std::unordered_map<std::string, Entry>::iterator it);
  std::unordered_map<std::string, Entry> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace connectors
