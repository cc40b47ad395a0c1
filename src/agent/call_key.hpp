#pragma once
// Where an entry for one tool call of a turn is filed (pending approvals, decisions, pending
// clarifications): ordered so that the entries of one call across the generations of its request
// sit together, newest last, and the page's answer, which names no generation, finds the newest.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "agent/turn_key.hpp"

namespace agent {

struct CallKey {
  std::string request_id;
  std::string call_id;
  std::uint64_t generation = 0;
  friend bool operator<(const CallKey& a, const CallKey& b) {
    return std::tie(a.request_id, a.call_id, a.generation) < std::tie(b.request_id, b.call_id, b.generation);
  }
};

inline CallKey call_key(const TurnKey& turn, std::string_view call_id) {
  return CallKey{turn.request_id, std::string(call_id), turn.generation};
}

// The entry of the newest generation of request_id filed for call_id, or map.end().
template <class Map>
typename Map::iterator newest_entry(Map& map, std::string_view request_id, std::string_view call_id) {
  auto it = map.upper_bound(CallKey{std::string(request_id), std::string(call_id), UINT64_MAX});
  if (it == map.begin()) return map.end();
  --it;
  if (it->first.request_id != request_id || it->first.call_id != call_id) return map.end();
  return it;
}

// True for entries of the turn (its request id and generation).
inline bool of_turn(const CallKey& key, const TurnKey& turn) {
  return key.request_id == turn.request_id && key.generation == turn.generation;
}

}  // namespace agent
