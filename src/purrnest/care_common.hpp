#pragma once
// Shared by the game's commands: the game mutex around a whole body, finding a cat in a listing,
// and a count held to 32 bits.

#include <algorithm>
#include <climits>
#include <cstdint>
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

// A count of the ledger held to the 32 bits a reply carries.
inline std::int32_t clamp_i32(std::int64_t v) {
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(v, INT32_MIN, INT32_MAX));
}

// The cat of a listing with that id; null when none.
inline const purrnest_store::PurrnestCat* find_cat(const std::vector<purrnest_store::PurrnestCat>& cats,
                                                   std::string_view id) {
  auto it = std::ranges::find_if(cats, [&](const purrnest_store::PurrnestCat& c) { return c.id == id; });
  return it == cats.end() ? nullptr : &*it;
}

}  // namespace purrnest
