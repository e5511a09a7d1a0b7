// The strict block framing: exactly "\n\n" ends a block, whatever the pieces, within a bound.
#include <gtest/gtest.h>

#include "base/net/sse.hpp"

namespace {

TEST(SseBlockSplitter, SplitsOnlyAtTwoLineFeeds) {
  base::net::SseBlockSplitter splitter(64);
  std::vector<std::string> blocks;
  ASSERT_TRUE(splitter.feed("data: a\n", blocks));
  ASSERT_TRUE(splitter.feed("\ndata: b\r\n\r\n", blocks));
  ASSERT_TRUE(splitter.feed("data: c\n\ndata: d\n", blocks));
  EXPECT_EQ(blocks, (std::vector<std::string>{"data: a", "data: b\r\n\r\ndata: c"}));
  ASSERT_TRUE(splitter.feed("\n", blocks));
  EXPECT_EQ(blocks.back(), "data: d");
  auto too_big = splitter.feed(std::string(65, 'x'), blocks);
  EXPECT_FALSE(too_big);
  EXPECT_FALSE(splitter.feed("\n\n", blocks));
}

TEST(SseBlockSplitter, DataLinesNeedTheBlank) {
  EXPECT_EQ(base::net::sse_data_lines("data: {\r\nid: 1\ndata:}\ndata: }"),
            (std::vector<std::string_view>{"{", "}"}));
}

}  // namespace
