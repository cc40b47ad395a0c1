#include "core/error.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace core {
namespace {

TEST(ErrorCode, EveryKindHasItsOwnWordBothWays) {
  const std::vector<std::pair<ErrorKind, std::string_view>> some{
      {ErrorKind::cancelled, "cancelled"},         {ErrorKind::too_large, "too_large"},
      {ErrorKind::route_unresolved, "route_unresolved"}, {ErrorKind::sqlite_constraint, "sqlite_constraint"},
      {ErrorKind::bound_reached, "bound_reached"}};
  for (const auto& [kind, word] : some) EXPECT_EQ(error_kind_word(kind), word);
  for (int i = 0; i <= static_cast<int>(ErrorKind::bound_reached); ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(error_kind_from_word(error_kind_word(kind)), kind) << i;
  }
  EXPECT_EQ(error_kind_word(ErrorKind::none), "");
  EXPECT_EQ(error_kind_from_word("too large"), std::nullopt);
}

TEST(ErrorCode, DecisionsReadTheKindWhateverTheText) {
  const Error sent("响应体过大", ErrorKind::too_large);
  const Error named("body over the bound", "too_large");  // a place that still names the word
  for (const Error* e : {&sent, &named}) {
    EXPECT_TRUE(e->is_too_large());
    EXPECT_FALSE(e->is_cancelled());
    EXPECT_EQ(e->code, ErrorKind::too_large);
    EXPECT_EQ(e->code, "too_large");
    EXPECT_EQ(std::string(e->code), "too_large");  // the stored and sent form
  }
  EXPECT_TRUE(Error("x").code.empty());
  EXPECT_TRUE(Error("x", "no_such_word").code.empty());
  EXPECT_EQ(fail("x", ErrorKind::give_up).error().code.word(), "give_up");
}

}  // namespace
}  // namespace core
