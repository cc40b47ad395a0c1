/*
 * Turns run requests and replies into JSON text and carries that text over a socket in
 * length-prefixed frames. A sender calls encode and then write_frame; a receiver calls read_frame
 * and then the decoder for the kind it expects, which refuses a message whose members are absent
 * or of the wrong type. No state is kept between calls, so after a transfer that failed partway
 * the stream no longer stands at a frame boundary.
 */
#include "js_worker/worker_protocol.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/json.hpp"

namespace js_worker::protocol {

namespace {

const core::Json* member(const core::Json& v, std::string_view key, core::Json::Type type) {
  const core::Json* m = v.is_object() ? v.find(key) : nullptr;
  return m && m->type() == type ? m : nullptr;
}

// send may take only part of the bytes, so the loop advances by what went out. MSG_NOSIGNAL makes
// a closed peer an EPIPE error here instead of a SIGPIPE, whose default action ends the process.
core::Status send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_text(errno));
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return {};
}

core::Status recv_all(int fd, char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t r = ::recv(fd, p, n, 0);
    // Zero is the peer's end of stream; it reads "closed" both between two frames and in the
    // middle of one.
    if (r == 0) return core::fail("closed");
    if (r < 0) {
      if (errno == EINTR) continue;
      return core::fail(core::errno_text(errno));
    }
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return {};
}

}  // namespace

std::string encode(const RunRequest& r) {
  return core::Json::object({{"code", r.code}, {"timeout_secs", r.timeout_secs}}).dump();
}

std::string encode(const RunReply& r) {
  return core::Json::object(
             {{"stdout", r.stdout_text}, {"stderr", r.stderr_text}, {"exit_code", r.exit_code}, {"retire", r.retire}})
      .dump();
}

core::Result<RunRequest> decode_request(std::string_view json) {
  ZV_TRY(v, core::parse_json(json));
  const core::Json* code = member(*v, "code", core::Json::Type::String);
  const core::Json* secs = member(*v, "timeout_secs", core::Json::Type::UInt);
  if (!code || !secs) return core::fail("bad request");
  return RunRequest{code->as_string(), secs->as_uint()};
}

core::Result<RunReply> decode_reply(std::string_view json) {
  ZV_TRY(v, core::parse_json(json));
  const core::Json* out = member(*v, "stdout", core::Json::Type::String);
  const core::Json* err = member(*v, "stderr", core::Json::Type::String);
  const core::Json* code = v->is_object() ? v->find("exit_code") : nullptr;
  const core::Json* retire = member(*v, "retire", core::Json::Type::Bool);
  if (!out || !err || !code || !code->is_integer() || !retire) return core::fail("bad reply");
  return RunReply{out->as_string(), err->as_string(), static_cast<std::int32_t>(code->as_int()), retire->as_bool()};
}

core::Status write_frame(int fd, std::string_view payload) {
  if (payload.size() > kMaxFrame) return core::fail("frame too large");
  const auto n = static_cast<std::uint32_t>(payload.size());
  // Lowest byte first: a length of 300 (0x12c) goes out as 2c 01 00 00.
  const char head[4] = {static_cast<char>(n & 0xff), static_cast<char>((n >> 8) & 0xff),
                        static_cast<char>((n >> 16) & 0xff), static_cast<char>((n >> 24) & 0xff)};
  ZV_CHECK(send_all(fd, head, 4));
  return send_all(fd, payload.data(), payload.size());
}

core::Result<std::string> read_frame(int fd) {
  unsigned char head[4];
  ZV_CHECK(recv_all(fd, reinterpret_cast<char*>(head), 4));
  const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) | (static_cast<std::uint32_t>(head[3]) << 24);
  // Checked before the string is allocated, so the peer's length cannot make this side reserve
  // more than kMaxFrame bytes.
  if (n > kMaxFrame) return core::fail("frame too large");
  std::string out(n, '\0');
  ZV_CHECK(recv_all(fd, out.data(), n));
  return out;
}

}  // namespace js_worker::protocol
