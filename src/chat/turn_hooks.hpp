#pragma once
// The turn's calls into the memory layer.

#include <optional>
#include <string_view>

#include "chat/input.hpp"
#include "core/error.hpp"
#include "memory/maintenance.hpp"

namespace chat {

// A successful turn's maintenance marker, to be written with the turn's end files (nothing when
// no pass is due or the marker's lock is busy: then schedule_turn_memory_maintenance writes it).
std::optional<memory::MarkerWrite> prepare_turn_marker(const ValidatedChatInput& input, std::string_view reply,
                                                       std::string_view working_dir);

// After a successful turn: the background memory maintenance of the session (nothing when the
// user content or the reply is blank). `marker`: the one written with the end's files, `written`
// its outcome; without one the marker is written here. Its failures never reach the turn.
void schedule_turn_memory_maintenance(const ValidatedChatInput& input, std::string_view reply,
                                      std::string_view working_dir, std::optional<memory::MarkerWrite> marker = std::nullopt,
                                      const core::Status& written = {});

}  // namespace chat
