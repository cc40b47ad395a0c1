#pragma once
// Shared by the care, health, social, breeding and store commands: the game mutex around a whole body,
// and finding a cat in a listing.

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "purrnest_store/cats.hpp"
#include "purrnest_store/db.hpp"

namespace purrnest {

// Runs fn on the held game connection, the mutex held throughout.
template <class F>
auto with_game(F&& fn) -> decltype(fn(std::declval<purrnest_store::Conn&>())) {
  ZV_TRY(held, purrnest_store::purrnest_db().hold());
  return fn(held->conn());
}

// The cat of a listing with that id; null when none.
inline const purrnest_store::PurrnestCat* find_cat(const std::vector<purrnest_store::PurrnestCat>& cats,
                                                   std::string_view id) {
  auto it = std::ranges::find_if(cats, [&](const purrnest_store::PurrnestCat& c) { return c.id == id; });
  return it == cats.end() ? nullptr : &*it;
}

}  // namespace purrnest
