// Locating the requested piece of a field's text (line breaks and no-break spaces as the field
// holds them, UTF-16 spans), and the select_text request checks and their wording.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_select_text_range.hpp"
#include "app_lib/companion_core/desktop_select_text_uia.hpp"

namespace text_selection_test {

using namespace app_lib::companion_core;
using desktop_select_text_range::find_range;
using desktop_select_text_range::TextPiece;
using desktop_select_text_range::TextRange;

const std::string kNbsp = "\xC2\xA0";
const std::string kEmoji = "\xF0\x9F\x98\x80";

TEST(TextRangeSearch, FindsThePieceAsTheFieldHoldsIt) {
  struct Case {
    desktop_select_text_range::SelectionTarget target;
    std::string field;
    std::string wanted;  // or the error text
  };
  const std::vector<Case> cases = {
      {TextPiece{"one\ntwo"}, "one\r\ntwo", "one\r\ntwo"},
      {TextPiece{"a b"}, "x a" + kNbsp + "b y", "a" + kNbsp + "b"},
      {TextPiece{"One"}, "one two", std::string(desktop_select_text_range::kNotFound)},
      {TextPiece{"two "}, "one two", std::string(desktop_select_text_range::kNotFound)},
      {TextPiece{"aa"}, "aaa", std::string(desktop_select_text_range::kAmbiguous)},
      {TextPiece{"word"}, "word word", std::string(desktop_select_text_range::kAmbiguous)},
      {TextRange{"sec", std::nullopt}, "first\r\nsecond line\r\nthird", "second line"},
      {TextRange{"thi", std::nullopt}, "first\r\nthird", "third"},
      {TextRange{"abc", "c"}, "abc def", "abc"},
      {TextRange{"abc", "b"}, "abc def", std::string(desktop_select_text_range::kEndNotFound)},
      {TextRange{"one", "three"}, "one two three four", "one two three"},
      {TextPiece{"b" + kEmoji + "c"}, "a" + kEmoji + "b" + kEmoji + "c", "b" + kEmoji + "c"},
      // A lone carriage return is kept: it is not a line feed.
      {TextPiece{"one\ntwo"}, "one\rtwo", std::string(desktop_select_text_range::kNotFound)},
  };
  for (const auto& c : cases) {
    auto got = find_range(c.target, c.field);
    EXPECT_EQ(got ? *got : got.error(), c.wanted) << c.field;
  }
}

TEST(TextRangeSearch, OffsetsCountUtf16UnitsOfTheHeldText) {
  auto n = desktop_select_text_range::normalize_with_offsets("one\r\ntwo");
  EXPECT_EQ(n.text, "one\ntwo");
  EXPECT_EQ(desktop_select_text_range::utf16_span(n, 0, n.text.size()), std::make_pair(std::size_t{0}, std::size_t{8}));
  auto e = desktop_select_text_range::normalize_with_offsets(kEmoji + "x");
  EXPECT_EQ(e.offsets, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(desktop_select_text_range::utf16_span(e, kEmoji.size(), e.text.size()), std::make_pair(std::size_t{2}, std::size_t{1}));
}

TEST(TextRangeSearch, SameTextReadsCrlfAndNoBreakSpaces) {
  EXPECT_TRUE(desktop_select_text_range::same_text("one\r\ntwo", "one\ntwo"));
  EXPECT_TRUE(desktop_select_text_range::same_text("a" + kNbsp + "b", "a b"));
  EXPECT_FALSE(desktop_select_text_range::same_text("one\rtwo", "one\ntwo"));
}

nlohmann::json request(nlohmann::json extra) {
  nlohmann::json r = {{"semantic_target", {{"snapshot_id", "s"}, {"element_id", "e"}, {"window_id", "1:1"}}}, {"text", "new"}};
  r.update(extra);
  return r;
}

std::string checks(const nlohmann::json& params) {
  using namespace desktop_select_text_uia;
  auto read = parse_select_text_params(params);
  if (!read) return read.error();
  if (auto refused = refuse_other_platform_options(*read); !refused) return refused.error();
  auto target = selection_target(*read);
  if (!target) return target.error();
  if (auto* piece = std::get_if<TextPiece>(&*target)) return "piece " + piece->text;
  const auto& range = std::get<TextRange>(*target);
  return "range " + range.from + (range.to ? ".." + *range.to : "");
}

TEST(SelectTextRequest, ChecksRunInOrderAndChooseTheTarget) {
  const std::string kCombination =
      "select_text_refused: give select_text alone, or select_from with an optional select_to, none of them empty";
  struct Case {
    nlohmann::json extra;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{{"edit_mode", nullptr}, {"field_format", nullptr}, {"select_text", "x"}},
       "select_text_refused: edit_mode forbids field_format; nothing was written"},
      {{{"field_format", "plain_text"}, {"select_text", "x"}},
       "select_text_refused: field_format requires a native macOS background passage edit; nothing was written"},
      {{{"edit_mode", "paragraphs"}, {"background", true}, {"select_text", "x"}},
       "select_text_refused: edit_mode requires a macOS owned browser background passage with select_text or both "
       "anchors, without field_format; nothing was written"},
      {{{"background", true}, {"select_text", "x"}},
       "select_text_refused: the edit after a selection needs the keyboard, so it is never made in the background"},
      {{{"select_text", "x"}, {"select_from", ""}}, "piece x"},
      {{{"select_text", "x"}, {"select_to", ""}}, kCombination},
      {{{"select_text", ""}, {"select_from", "a"}}, "range a"},
      {{{"select_from", "a"}, {"select_to", "b"}}, "range a..b"},
      {{{"select_from", "a"}, {"select_to", ""}}, kCombination},
      {nlohmann::json::object(), kCombination},
  };
  for (const auto& c : cases) EXPECT_EQ(checks(request(c.extra)), c.expected) << c.extra.dump();
  auto missing = request({{"select_text", "x"}});
  missing.erase("text");
  EXPECT_EQ(checks(missing), "select_text_refused: invalid selection request: missing field `text`");
}

TEST(SelectTextRequest, WordingAndReplacementText) {
  using namespace desktop_select_text_uia;
  EXPECT_EQ(select_text_error(desktop_select_text_range::kAmbiguous), desktop_select_text_range::kAmbiguous);
  EXPECT_EQ(select_text_error("mutation_uncertain: x"), "mutation_uncertain: x");
  EXPECT_EQ(select_text_error("that text splits a character"),
            "select_text_refused: that text splits a character; nothing was written");
  EXPECT_EQ(replacement_text("line\r\n", "new"), "new\r\n");
  EXPECT_EQ(replacement_text("line\n", ""), "\n");
  EXPECT_EQ(replacement_text("line\r\n", "new\n"), "new\n");
  EXPECT_EQ(replacement_text("line", "new"), "new");
}

}  // namespace text_selection_test
