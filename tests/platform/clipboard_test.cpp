#include <gtest/gtest.h>

#include "platform/clipboard.hpp"

namespace {

using platform::clipboard::Bytes;
using platform::clipboard::Clipboard;
using platform::clipboard::drag_query_file;
using platform::clipboard::drop_file_list;
using platform::clipboard::kFormatHdrop;
using platform::clipboard::kFormatUnicodeText;
using platform::clipboard::kQueryFileCount;

Bytes header(std::uint32_t list_offset, bool wide) {
  Bytes b;
  auto u32 = [&](std::uint32_t v) {
    for (int s = 0; s < 32; s += 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  };
  u32(list_offset);
  u32(0);
  u32(0);
  u32(0);
  u32(wide ? 1 : 0);
  return b;
}

void wide_path(Bytes& b, std::u16string_view path) {
  for (char16_t u : path) {
    b.push_back(static_cast<std::uint8_t>(u & 0xFF));
    b.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  b.push_back(0);
  b.push_back(0);
}

TEST(Clipboard, OneHolderBetweenOpenAndClose) {
  Clipboard clipboard;
  EXPECT_FALSE(clipboard.close());
  EXPECT_FALSE(clipboard.empty());
  EXPECT_FALSE(clipboard.get_data(kFormatHdrop));
  ASSERT_TRUE(clipboard.open(std::string("main")));
  EXPECT_FALSE(clipboard.open(std::nullopt));  // already open
  EXPECT_TRUE(clipboard.empty());
  EXPECT_TRUE(clipboard.set_data(kFormatHdrop, {1, 2}));
  EXPECT_TRUE(clipboard.close());
  EXPECT_EQ(clipboard.owner(), std::optional<std::string>("main"));
  EXPECT_TRUE(clipboard.is_format_available(kFormatHdrop));
  EXPECT_FALSE(clipboard.is_format_available(kFormatUnicodeText));
  EXPECT_EQ(clipboard.close_count(), 1);
}

TEST(Clipboard, BusyForSomeAttempts) {
  Clipboard clipboard;
  clipboard.set_busy_for(2);
  EXPECT_FALSE(clipboard.open(std::nullopt));
  EXPECT_FALSE(clipboard.open(std::nullopt));
  EXPECT_TRUE(clipboard.open(std::nullopt));
  EXPECT_EQ(clipboard.open_attempts(), 3);
}

TEST(Clipboard, DataRefusedAfterEmptyingWithoutOwner) {
  Clipboard clipboard;
  clipboard.put_from_other_program({{kFormatUnicodeText, {'h', 0}}});
  ASSERT_TRUE(clipboard.open(std::nullopt));
  EXPECT_TRUE(clipboard.empty());
  EXPECT_FALSE(clipboard.set_data(kFormatHdrop, {1}));
  EXPECT_TRUE(clipboard.close());
  EXPECT_TRUE(clipboard.contents().empty());
}

TEST(Clipboard, InjectedFailuresHitOnce) {
  Clipboard clipboard;
  ASSERT_TRUE(clipboard.open(std::string("main")));
  clipboard.fail_next_empty();
  EXPECT_FALSE(clipboard.empty());
  EXPECT_TRUE(clipboard.empty());
  clipboard.fail_next_set();
  EXPECT_FALSE(clipboard.set_data(kFormatHdrop, {1}));
  EXPECT_TRUE(clipboard.set_data(kFormatHdrop, {1}));
}

TEST(DropFiles, WideListWithQueries) {
  Bytes block = header(20, true);
  wide_path(block, u"/a.mp4");
  wide_path(block, u"/b");
  block.push_back(0);
  block.push_back(0);
  EXPECT_EQ(drop_file_list(block), (std::vector<std::u16string>{u"/a.mp4", u"/b"}));
  EXPECT_EQ(drag_query_file(block, kQueryFileCount, nullptr, 0), 2u);
  EXPECT_EQ(drag_query_file(block, 0, nullptr, 0), 6u);
  EXPECT_EQ(drag_query_file(block, 2, nullptr, 0), 0u);
  char16_t buffer[4] = {u'x', u'x', u'x', u'x'};
  EXPECT_EQ(drag_query_file(block, 0, buffer, 4), 3u);  // truncated to fit, then terminated
  EXPECT_EQ(std::u16string(buffer), u"/a.");
}

TEST(DropFiles, NarrowListAndOffsetsHonoured) {
  Bytes block = header(24, false);
  block.insert(block.end(), {9, 9, 9, 9});  // padding before the list
  for (char c : std::string_view("/x")) block.push_back(static_cast<std::uint8_t>(c));
  block.push_back(0);
  block.push_back(0);
  EXPECT_EQ(drop_file_list(block), (std::vector<std::u16string>{u"/x"}));
}

TEST(DropFiles, MalformedBlocksHoldOnlyCompleteEntries) {
  EXPECT_TRUE(drop_file_list(Bytes(19, 0)).empty());        // shorter than the header
  EXPECT_TRUE(drop_file_list(header(200, true)).empty());   // list beyond the block
  EXPECT_TRUE(drop_file_list(header(4, true)).empty());     // list inside the header

  Bytes unterminated = header(20, true);
  wide_path(unterminated, u"/done");
  unterminated.insert(unterminated.end(), {'/', 0, 'x', 0});  // runs off the end
  EXPECT_EQ(drop_file_list(unterminated), (std::vector<std::u16string>{u"/done"}));

  Bytes odd = header(20, true);
  odd.push_back('/');  // half a code unit
  EXPECT_TRUE(drop_file_list(odd).empty());
}

}  // namespace
