#include "base/json/text.hpp"

#include "base/json/read.hpp"

#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace {

using base::json::Value;

struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonParse, SyntaxErrorsNameWhereReadingStopped) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1)", "EOF while parsing an object at line 1 column 6"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"trux", "expected ident at line 1 column 4"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"x", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {std::string(128, '['), "recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    auto parsed = base::json::parse(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    EXPECT_EQ(parsed.error(), c.message) << c.text;
  }
}

TEST(JsonParse, ValuesKeepIntegerFloatAndLastDuplicate) {
  auto v = base::json::parse(R"( {"b": [1, -2, 3.0, 1e2, -0, 18446744073709551615, 18446744073709551616],
                                  "a": "x\u00e9\ud83d\ude00\n", "a": null, "c": 1e-400} )");
  ASSERT_TRUE(v.has_value()) << v.error();
  const Value& b = (*v)["b"];
  EXPECT_TRUE(b[0].is_number_unsigned());
  EXPECT_TRUE(b[1].is_number_integer());
  EXPECT_EQ(b[1].get<std::int64_t>(), -2);
  EXPECT_TRUE(b[2].is_number_float());
  EXPECT_TRUE(b[3].is_number_float());
  EXPECT_TRUE(b[4].is_number_integer());
  EXPECT_EQ(b[5].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_TRUE(b[6].is_number_float());
  EXPECT_TRUE((*v)["a"].is_null());  // the last of two equal keys
  EXPECT_EQ((*v)["c"].get<double>(), 0.0);
  EXPECT_EQ(base::json::dump(*v),
            R"({"a":null,"b":[1,-2,3.0,100.0,0,18446744073709551615,1.8446744073709552e19],"c":0.0})");
  // 127 nested arrays are still read.
  EXPECT_TRUE(base::json::parse(std::string(127, '[') + std::string(127, ']')).has_value());
  auto s = base::json::parse(R"("x\u00e9\ud83d\ude00\n\/")");
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->get<std::string>(), "x\xc3\xa9\xf0\x9f\x98\x80\n/");
}

// Strings are scanned several bytes at a time: what stops the scan is found at any distance
// from the string's start, with the same value or message as in a short string.
TEST(JsonParse, LongStringsAreReadLikeShortOnes) {
  struct Tail {
    std::string text;      // after the run of plain bytes
    std::string value;     // the string read, after the run; empty when refused
    std::string message;   // the refusal (its column is the run's length plus `column`)
    std::size_t column = 0;
  };
  const Tail tails[] = {
      {"\"", "", "", 0},
      {"\\n\"", "\n", "", 0},
      {"\xc3\xa9z\"", "\xc3\xa9z", "", 0},
      {"\x01\"", "", "control character (\\u0000-\\u001F) found while parsing a string", 2},
      {"\xff\"", "", "invalid unicode code point", 3},
      {"\\q\"", "", "invalid escape", 3},
      {"", "", "EOF while parsing a string", 1},
  };
  for (std::size_t run = 0; run < 20; ++run) {
    for (const Tail& t : tails) {
      const std::string text = "\"" + std::string(run, 'a') + t.text;
      auto parsed = base::json::parse(text);
      if (t.message.empty()) {
        ASSERT_TRUE(parsed.has_value()) << run << ": " << parsed.error();
        EXPECT_EQ(parsed->get<std::string>(), std::string(run, 'a') + t.value) << run;
      } else {
        ASSERT_FALSE(parsed.has_value()) << run << ": " << text;
        EXPECT_EQ(parsed.error(), t.message + " at line 1 column " + std::to_string(run + t.column)) << run;
      }
    }
  }
}

// A large document keeps every value, key (duplicates too) and position.
TEST(JsonDocument, LargeNestedTextKeepsValuesAndPositions) {
  std::string text = "[";
  for (int i = 0; i < 3000; ++i) {
    if (i > 0) text += ",";
    text += "{\"k\":" + std::to_string(i) + ",\"s\":\"v\\u00e9" + std::to_string(i) + "\",\"a\":[[],{},[" +
            std::to_string(-i) + ",1.5,null,true]],\"k\":\"again\"}";
  }
  text += "]";
  auto doc = base::json::Document::parse(text);
  ASSERT_TRUE(doc.has_value()) << doc.error();
  const base::json::Node root = (*doc)->root();
  ASSERT_EQ(root.size(), 3000u);
  EXPECT_EQ(base::json::dump(root.to_value()), base::json::dump(*base::json::parse(text)));
  const base::json::Node last = root.element(2999);
  const auto members = last.members();
  ASSERT_EQ(members.size(), 4u);
  EXPECT_EQ(members[0].key, "k");
  EXPECT_EQ(members[3].key, "k");
  EXPECT_EQ(last.find("k")->string(), "again");
  EXPECT_EQ(last.find("s")->string(), "v\xc3\xa9" "2999");
  const base::json::Node inner = last.find("a")->element(2);
  EXPECT_EQ(inner.element(0).signed_integer(), -2999);
  EXPECT_EQ(text.substr(inner.text_begin(), inner.text_end() - inner.text_begin()), "[-2999,1.5,null,true]");
  EXPECT_EQ(text.substr(last.text_begin(), 5), "{\"k\":");
  EXPECT_EQ(text.substr(members[3].key_end, 1), ":");
  EXPECT_THROW(inner.element(4), std::out_of_range);
}

// Outside input read with nlohmann's reader passes the same nesting limit first: a text nested
// far deeper than the stack could take is refused before it is read.
TEST(JsonOutside, TextsNestedTooDeepAreRefusedBeforeTheyAreRead) {
  const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
  const std::string limit = std::string(127, '[') + std::string(127, ']');
  EXPECT_EQ(base::json::first_too_deep(deep), "line 1 column 128");
  EXPECT_EQ(base::json::first_too_deep("{\"a\":\n [[\"[[[[\"]]}", 2), "line 2 column 3");
  EXPECT_EQ(base::json::first_too_deep(limit), std::nullopt);
  EXPECT_EQ(base::json::first_too_deep(R"(["\"[[[[", "]"])", 1), std::nullopt);

  EXPECT_EQ(base::json::parse_outside(deep).error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_EQ(base::json::parse_outside_ordered(deep).error(), "recursion limit exceeded at line 1 column 128");
  EXPECT_TRUE(base::json::parse_outside_or_discarded(deep).is_discarded());
  EXPECT_EQ(base::json::parse_outside(limit)->dump(), limit);
  EXPECT_EQ(base::json::parse_outside_ordered(R"({"b":1,"a":2})")->dump(), R"({"b":1,"a":2})");
  EXPECT_NE(base::json::parse_outside("{nope").error().find("parse error"), std::string::npos);
  EXPECT_TRUE(base::json::parse_outside_or_discarded("{nope").is_discarded());
  EXPECT_EQ(base::json::parse_outside_or_discarded(R"({"k":[1]})"), (Value{{"k", {1}}}));
}

TEST(JsonFloat, ShortestFormShowsAFloat) {
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},          {-0.0, "-0.0"},     {1.0, "1.0"},
      {1.5, "1.5"},          {100.0, "100.0"},   {1e15, "1000000000000000.0"},
      {1e16, "1e16"},        {1.5e17, "1.5e17"}, {123456789.125, "123456789.125"},
      {0.0001, "0.0001"},    {1e-5, "0.00001"},  {1e-6, "1e-6"},
      {1.25e-7, "1.25e-7"},  {-2.5, "-2.5"},     {0.1 + 0.2, "0.30000000000000004"},
      {5e-324, "5e-324"},    {1.7976931348623157e308, "1.7976931348623157e308"},
  };
  for (auto [value, text] : cases) EXPECT_EQ(base::json::format_float(value), text) << text;
}

TEST(JsonDump, CompactWithContainerKeyOrder) {
  Value generic = {{"z", 1}, {"a", {true, nullptr, 0.0, 3.0, "q\"\\\n\x01\x7f\xc3\xa9"}}};
  EXPECT_EQ(base::json::dump(generic), "{\"a\":[true,null,0.0,3.0,\"q\\\"\\\\\\n\\u0001\x7f\xc3\xa9\"],\"z\":1}");
  base::json::Ordered ordered;
  ordered["z"] = 1;
  ordered["a"] = std::numeric_limits<double>::quiet_NaN();
  ordered["m"] = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(base::json::dump(ordered), R"({"z":1,"a":null,"m":null})");
}

TEST(JsonDump, StringsAreEscapedWhereNeededAndInvalidUtf8IsRepaired) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\"lead", R"("\"lead")"},
      {"trail\\", R"("trail\\")"},
      {"a\bb\fc\td\re\nf", R"("a\bb\fc\td\re\nf")"},
      {std::string("x\0y\x1fz", 5), R"("x\u0000y\u001fz")"},
      {"\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\"\x7f \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\""},
      // A bad sequence after escapes: the whole text is written again, repaired.
      {"q\"\n\xff\"z", "\"q\\\"\\n\xef\xbf\xbd\\\"z\""},
      {"cut \xe2\x82", "\"cut \xef\xbf\xbd\xef\xbf\xbd\""},
      {"\xc0\xaf overlong", "\"\xef\xbf\xbd\xef\xbf\xbd overlong\""},
      {"\xed\xa0\x80 surrogate", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate\""},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(base::json::dump(Value(text)), expected) << text;
    EXPECT_EQ(base::json::dump(Value{{text, 1}}), "{" + expected + ":1}") << "as a key: " << text;
  }
  EXPECT_EQ(base::json::dump(Value{std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0}),
            "[-9223372036854775808,18446744073709551615,0]");
}

TEST(JsonQuote, FoundStringsAreQuotedLikeTheReader) {
  EXPECT_EQ(base::json::quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(base::json::quote("\t\r\n"), R"("\t\r\n")");
  EXPECT_EQ(base::json::quote(std::string("\0\x01\x7f", 3)), R"("\0\u{1}\u{7f}")");
  EXPECT_EQ(base::json::quote("\xc3\xa9 \xe2\x80\x8b"), "\"\xc3\xa9 \\u{200b}\"");  // é kept, zero-width space escaped
  EXPECT_EQ(base::json::quote("e\xcc\x81"), R"("e\u{301}")");                        // combining accent
}

}  // namespace
