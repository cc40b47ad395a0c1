/*
 * Compares markup_escape with a table of exact outputs; the "&amp;" row shows that text already
 * escaped is escaped again.
 */
#include <gtest/gtest.h>

#include "core/markup.hpp"

namespace {

TEST(Markup, EscapeTable) {
  struct Case { std::string_view in, out; };
  const Case cases[] = {
      {"小橘", "小橘"},
      {"<b>Tom</b> & \"Jerry\"", "&lt;b&gt;Tom&lt;/b&gt; &amp; &quot;Jerry&quot;"},
      {"it's", "it&#39;s"},
      {"a\x01" "b\x7f" "c\td\n", "a&#x1;b&#x7f;c\td\n"},
      {"&amp;", "&amp;amp;"},
  };
  for (const auto& c : cases) EXPECT_EQ(core::markup_escape(c.in), c.out) << c.in;
}

}  // namespace
