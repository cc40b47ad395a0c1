#pragma once
// The frames between the JavaScript worker process and its client: a 4-byte little-endian length,
// then that many bytes of compact JSON. One request, one reply, in turn, over one socket.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace js_worker::protocol {

// Larger frames are refused (a broken or hostile peer).
constexpr std::uint32_t kMaxFrame = 64u << 20;

struct RunRequest {
  std::string code;
  std::uint64_t timeout_secs = 30;
};

struct RunReply {
  std::string stdout_text;
  std::string stderr_text;
  std::int32_t exit_code = 0;
  // The worker saw something after which its engine is not trusted (out of memory, a time-out):
  // it exits after this reply and the client starts a fresh one.
  bool retire = false;
};

std::string encode(const RunRequest& r);
std::string encode(const RunReply& r);
core::Result<RunRequest> decode_request(std::string_view json);
core::Result<RunReply> decode_reply(std::string_view json);

// Blocking whole-frame transfer on a stream socket; a closed peer is an error ("closed").
core::Status write_frame(int fd, std::string_view payload);
core::Result<std::string> read_frame(int fd);

}  // namespace js_worker::protocol
