/*
 * Pins down how split_data_url treats empty parts, a missing base64 marker and text that is no
 * data URL.
 */
#include "llm/wire_json.hpp"

#include <gtest/gtest.h>

namespace llm {
namespace {

TEST(DataUrl, Splits) {
  auto a = split_data_url("data:image/png;base64,");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->media_type, "image/png");
  EXPECT_EQ(a->data, "");
  auto b = split_data_url("data:,abc");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->media_type, "");
  EXPECT_EQ(b->data, "abc");
  auto c = split_data_url("data:text/plain,hello");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->media_type, "text/plain");
  EXPECT_FALSE(split_data_url("image/png;base64,AAAA"));
  // The scheme is matched case-sensitively.
  EXPECT_FALSE(split_data_url("DATA:image/png;base64,AAAA"));
  // Without a comma there is no data part.
  EXPECT_FALSE(split_data_url("data:image/png"));
}

}  // namespace
}  // namespace llm
