// The session's writer: what a session's work leaves for after it answered, in order per session.

#include "core/store_writes.hpp"
#include "session/session.hpp"

namespace session {

namespace {

std::string writer_key(std::string_view id) { return session_dir(id).native(); }

}  // namespace

void post_session_write(std::string_view id, std::function<void()> job) {
  core::post_store_write(writer_key(id), std::move(job));
}

void await_session_writes(std::string_view id) { core::await_store_writes(writer_key(id)); }

}  // namespace session
