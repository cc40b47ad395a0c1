#pragma once
// Shared by the care, health, social and breeding commands: the game mutex around a whole body.

#include <utility>

#include "purrnest_store/db.hpp"

namespace purrnest {

// Runs fn on the held game connection, the mutex held throughout.
template <class F>
auto with_game(F&& fn) -> decltype(fn(std::declval<purrnest_store::Conn&>())) {
  auto held = purrnest_store::purrnest_db().hold();
  if (!held) return std::unexpected(held.error());
  return fn(held->conn());
}

}  // namespace purrnest
