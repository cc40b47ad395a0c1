#pragma once
// The key of one chat turn in the process-wide tables of its tool calls (pending approvals,
// decisions, grants, pending clarifications): its request id and a generation, so that a turn
// that replaces another under the same request id never meets the old one's entries. A plain
// value; generations are handed out on any thread.

#include <cstdint>
#include <string>

namespace agent {

struct TurnKey {
  std::string request_id;
  std::uint64_t generation = 0;
  friend bool operator==(const TurnKey&, const TurnKey&) = default;
};

// A new generation, larger than every one given before in this process. A turn takes one when
// it starts; a turn that replaces another under the same request id gets a larger one.
std::uint64_t next_turn_generation();

}  // namespace agent
