#include "base/json/record.hpp"

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

namespace sample {

struct Area {
  std::uint32_t display_id = 0;
  double x = 0, y = 0, width = 0, height = 0;
};
constexpr auto json_record(const Area*) {
  using T = Area;
  namespace j = base::json;
  return j::record<T>("ScreenshotAreaRequest", j::field<&T::display_id>("display_id"), j::field<&T::x>("x"),
                      j::field<&T::y>("y"), j::field<&T::width>("width"), j::field<&T::height>("height"));
}

struct Terminal {
  std::string session_id;
  std::optional<std::string> cwd;
  std::optional<std::string> command;
  std::optional<std::uint16_t> rows;
  std::optional<std::uint16_t> cols;
  bool operator==(const Terminal&) const = default;
};
constexpr auto json_record(const Terminal*) {
  using T = Terminal;
  namespace j = base::json;
  return j::record<T>("TerminalCreateRequest", j::field<&T::session_id>("session_id"), j::field<&T::cwd>("cwd"),
                      j::field<&T::command>("command"), j::field<&T::rows>("rows"), j::field<&T::cols>("cols"));
}

struct Mail {
  std::string to, subject, body;
  std::optional<std::uint32_t> screen_id;
  std::optional<std::string> placement;
};
constexpr auto json_record(const Mail*) {
  using T = Mail;
  namespace j = base::json;
  return j::record<T>("MailComposeDraftRequest", j::field<&T::to>("to"), j::field<&T::subject>("subject"),
                      j::field<&T::body>("body"), j::field<&T::screen_id>("screen_id", j::defaulted),
                      j::field<&T::placement>("placement", j::defaulted));
}

enum class Policy { ask_every_task, always_allow, never_allow };
constexpr auto json_choices(const Policy*) { return base::json::choices("ask_every_task", "always_allow", "never_allow"); }
enum class Setting { quick_entry, voice };
constexpr auto json_choices(const Setting*) { return base::json::choices("quickEntry", "voice"); }

struct Numbers {
  std::int8_t i8 = 0;
  std::int64_t i64 = 0;
  std::uint64_t u64 = 0;
  float f32 = 0;
  bool flag = false;
  std::vector<std::string> names;
  std::map<std::string, std::string> storage;
};
constexpr auto json_record(const Numbers*) {
  using T = Numbers;
  namespace j = base::json;
  return j::record<T>("Numbers", j::field<&T::i8>("i8", j::defaulted), j::field<&T::i64>("i64", j::defaulted),
                      j::field<&T::u64>("u64", j::defaulted), j::field<&T::f32>("f32", j::defaulted),
                      j::field<&T::flag>("flag", j::defaulted), j::field<&T::names>("names", j::defaulted),
                      j::field<&T::storage>("storage", j::defaulted));
}

struct Geometry {
  std::array<double, 4> target{};
  std::optional<std::pair<std::string, bool>> word;
};
constexpr auto json_record(const Geometry*) {
  using T = Geometry;
  namespace j = base::json;
  return j::record<T>("PaintGeometry", j::field<&T::target>("target"), j::field<&T::word>("word"));
}

struct One {
  std::string candidates;
};
constexpr auto json_record(const One*) {
  return base::json::record<One>("variant PendingResult::Succeeded", base::json::field<&One::candidates>("candidates"));
}

struct Strict {
  std::string tab_id;
};
constexpr auto json_record(const Strict*) {
  return base::json::record<Strict>("Strict", base::json::field<&Strict::tab_id>("tab_id")).deny_unknown_fields();
}

// Writing: declaration order, null for absent optionals unless left out, nested records,
// choices, floats, generic values.
struct Outer {
  std::string name;
  std::optional<std::string> note;
  std::optional<std::string> hint;
  std::vector<std::string> tags;
  double cost_usd = 0;
  Policy policy = Policy::ask_every_task;
  std::optional<Terminal> session;
  base::json::Value extra;
  std::uint64_t count = 1;
};
constexpr auto json_record(const Outer*) {
  using T = Outer;
  namespace j = base::json;
  return j::record<T>("Outer", j::field<&T::name>("name"), j::field<&T::note>("note"),
                      j::field<&T::hint>("hint", j::skip_when_absent), j::field<&T::tags>("tags", j::skip_when_empty | j::defaulted),
                      j::field<&T::cost_usd>("cost_usd"), j::field<&T::policy>("policy"),
                      j::field<&T::session>("session"), j::field<&T::extra>("extra"),
                      j::field<&T::count>("count", j::defaulted));
}

}  // namespace sample

namespace {

using base::json::Value;

Value json(std::string_view text) {
  auto v = base::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(Value());
}

// Reads `text` as a parsed value (command arguments) and as a text (files), expecting failures.
template <class T>
void expect_errors(std::string_view text, std::string_view from_value, std::string_view from_text) {
  auto a = base::json::read<T>(json(text));
  if (from_value.empty()) {
    EXPECT_TRUE(a.has_value()) << text << ": " << a.error();  // a parsed value kept the last of two keys
  } else {
    ASSERT_FALSE(a.has_value()) << text;
    EXPECT_EQ(a.error(), from_value) << text;
  }
  auto b = base::json::read_text<T>(text);
  ASSERT_FALSE(b.has_value()) << text;
  EXPECT_EQ(b.error(), from_text) << text;
}

TEST(JsonRecord, ReaderTexts) {
  using sample::Area, sample::Terminal, sample::Policy, sample::Setting, sample::Numbers;
  // Records: wrong JSON types, required fields, ranges, integer/float distinction.
  expect_errors<Terminal>(R"("yes")", R"(invalid type: string "yes", expected struct TerminalCreateRequest)",
                          R"(invalid type: string "yes", expected struct TerminalCreateRequest at line 1 column 5)");
  expect_errors<Terminal>("null", "invalid type: null, expected struct TerminalCreateRequest",
                          "invalid type: null, expected struct TerminalCreateRequest at line 1 column 4");
  expect_errors<Terminal>("true", "invalid type: boolean `true`, expected struct TerminalCreateRequest",
                          "invalid type: boolean `true`, expected struct TerminalCreateRequest at line 1 column 4");
  expect_errors<Terminal>(R"({"cwd":"/"})", "missing field `session_id`", "missing field `session_id` at line 1 column 11");
  expect_errors<Terminal>(R"({"session_id":"s","rows":70000})", "invalid value: integer `70000`, expected u16",
                          "invalid value: integer `70000`, expected u16 at line 1 column 30");
  expect_errors<Terminal>(R"({"session_id":"s","rows":-1})", "invalid value: integer `-1`, expected u16",
                          "invalid value: integer `-1`, expected u16 at line 1 column 27");
  expect_errors<Terminal>(R"({"session_id":"s","rows":24.0})", "invalid type: floating point `24.0`, expected u16",
                          "invalid type: floating point `24.0`, expected u16 at line 1 column 29");
  expect_errors<Terminal>(R"({"session_id":"s","rows":1e2})", "invalid type: floating point `100.0`, expected u16",
                          "invalid type: floating point `100.0`, expected u16 at line 1 column 28");
  expect_errors<Terminal>(R"({"session_id":null})", "invalid type: null, expected a string",
                          "invalid type: null, expected a string at line 1 column 18");
  expect_errors<Terminal>(R"({"session_id":["a"]})", "invalid type: sequence, expected a string",
                          "invalid type: sequence, expected a string at line 1 column 14");
  expect_errors<Terminal>(R"({"session_id":{"a":1}})", "invalid type: map, expected a string",
                          "invalid type: map, expected a string at line 1 column 14");
  // A parsed value is visited in ascending key order, a text in document order.
  expect_errors<Terminal>(R"({"session_id":7,"cwd":8})", "invalid type: integer `8`, expected a string",
                          "invalid type: integer `7`, expected a string at line 1 column 15");
  // Array form.
  expect_errors<Terminal>(R"(["s",null])", "invalid length 2, expected struct TerminalCreateRequest with 5 elements",
                          "invalid length 2, expected struct TerminalCreateRequest with 5 elements at line 1 column 10");
  expect_errors<Terminal>(R"(["s",null,null,null,null,1])", "invalid length 6, expected fewer elements in array",
                          "trailing characters at line 1 column 26");
  expect_errors<Area>("[1,2,3,4]", "invalid length 4, expected struct ScreenshotAreaRequest with 5 elements",
                      "invalid length 4, expected struct ScreenshotAreaRequest with 5 elements at line 1 column 9");
  expect_errors<Area>("[1.5,2,3,4,5]", "invalid type: floating point `1.5`, expected u32",
                      "invalid type: floating point `1.5`, expected u32 at line 1 column 4");
  expect_errors<Area>("[4294967296,2,3,4,5]", "invalid value: integer `4294967296`, expected u32",
                      "invalid value: integer `4294967296`, expected u32 at line 1 column 11");
  expect_errors<Area>("[18446744073709551616,2,3,4,5]",
                      "invalid type: floating point `1.8446744073709552e19`, expected u32",
                      "invalid type: floating point `1.8446744073709552e19`, expected u32 at line 1 column 21");
  expect_errors<Area>(R"([1,"10",3,4,5])", R"(invalid type: string "10", expected f64)",
                      R"(invalid type: string "10", expected f64 at line 1 column 7)");
  // Other value types.
  expect_errors<Numbers>(R"({"i8":128})", "invalid value: integer `128`, expected i8",
                         "invalid value: integer `128`, expected i8 at line 1 column 9");
  expect_errors<Numbers>(R"({"i64":9223372036854775808})",
                         "invalid value: integer `9223372036854775808`, expected i64",
                         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 26");
  expect_errors<Numbers>(R"({"u64":-0.5})", "invalid type: floating point `-0.5`, expected u64",
                         "invalid type: floating point `-0.5`, expected u64 at line 1 column 11");
  expect_errors<Numbers>(R"({"f32":"1"})", R"(invalid type: string "1", expected f32)",
                         R"(invalid type: string "1", expected f32 at line 1 column 10)");
  expect_errors<Numbers>(R"({"flag":"yes"})", R"(invalid type: string "yes", expected a boolean)",
                         R"(invalid type: string "yes", expected a boolean at line 1 column 13)");
  expect_errors<Numbers>(R"({"flag":0})", "invalid type: integer `0`, expected a boolean",
                         "invalid type: integer `0`, expected a boolean at line 1 column 9");
  expect_errors<Numbers>(R"({"names":"a\"b\n"})", R"(invalid type: string "a\"b\n", expected a sequence)",
                         R"(invalid type: string "a\"b\n", expected a sequence at line 1 column 17)");
  expect_errors<Numbers>(R"({"names":[1]})", "invalid type: integer `1`, expected a string",
                         "invalid type: integer `1`, expected a string at line 1 column 11");
  expect_errors<Numbers>(R"({"storage":[]})", "invalid type: sequence, expected a map",
                         "invalid type: sequence, expected a map at line 1 column 11");
  expect_errors<Numbers>(R"({"storage":{"a":false}})", "invalid type: boolean `false`, expected a string",
                         "invalid type: boolean `false`, expected a string at line 1 column 21");
  expect_errors<sample::Geometry>(R"({"target":5})", "invalid type: integer `5`, expected an array of length 4",
                                  "invalid type: integer `5`, expected an array of length 4 at line 1 column 11");
  expect_errors<sample::Geometry>(R"({"target":[1,2]})", "invalid length 2, expected an array of length 4",
                                  "invalid length 2, expected an array of length 4 at line 1 column 15");
  expect_errors<sample::Geometry>(R"({"target":[1,2,3,4,5]})", "invalid length 5, expected fewer elements in array",
                                  "trailing characters at line 1 column 20");
  expect_errors<sample::Geometry>(R"({"target":[1,2,3,4],"word":["a"]})",
                                  "invalid length 1, expected a tuple of size 2",
                                  "invalid length 1, expected a tuple of size 2 at line 1 column 32");
  expect_errors<sample::One>("[]", "invalid length 0, expected struct variant PendingResult::Succeeded with 1 element",
                             "invalid length 0, expected struct variant PendingResult::Succeeded with 1 element at line 1 "
                             "column 2");
  expect_errors<sample::Strict>(R"({"id":1})", "unknown field `id`, expected `tab_id`",
                                "unknown field `id`, expected `tab_id` at line 1 column 5");
  // Named choices.
  expect_errors<Policy>(R"("never")",
                        "unknown variant `never`, expected one of `ask_every_task`, `always_allow`, `never_allow`",
                        "unknown variant `never`, expected one of `ask_every_task`, `always_allow`, `never_allow` at "
                        "line 1 column 7");
  expect_errors<Setting>(R"("QuickEntry")", "unknown variant `QuickEntry`, expected `quickEntry` or `voice`",
                         "unknown variant `QuickEntry`, expected `quickEntry` or `voice` at line 1 column 12");
  expect_errors<Policy>("3", "invalid type: integer `3`, expected string or map", "expected value at line 1 column 1");
  expect_errors<Policy>("[]", "invalid type: sequence, expected string or map", "expected value at line 1 column 1");
  expect_errors<Policy>("{}", "invalid value: map, expected map with a single key", "expected value at line 1 column 2");
  expect_errors<Policy>(R"({"always_allow":null,"never_allow":null})",
                        "invalid value: map, expected map with a single key", "expected value at line 1 column 20");
  expect_errors<Policy>(R"({"always_allow":0})", "invalid type: integer `0`, expected unit",
                        "invalid type: integer `0`, expected unit at line 1 column 17");
  expect_errors<Policy>(R"({"sometimes" :null})",
                        "unknown variant `sometimes`, expected one of `ask_every_task`, `always_allow`, `never_allow`",
                        "unknown variant `sometimes`, expected one of `ask_every_task`, `always_allow`, `never_allow` at "
                        "line 1 column 12");
}

TEST(JsonRecord, TextSyntaxErrorsComeFirst) {
  auto r = base::json::read_text<sample::Terminal>(R"({"session_id":7,})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "trailing comma at line 1 column 17");
}

TEST(JsonRecord, DuplicateKeysAreRefusedInTextOnly) {
  // Text still holds both keys: the record refuses the second, even with an equal value.
  auto r = base::json::read_text<sample::Terminal>(R"({"session_id":"a","session_id":"a"})");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "duplicate field `session_id` at line 1 column 30");
  auto spaced = base::json::read_text<sample::Terminal>("{\"session_id\":\"a\",\n \"cwd\":null, \"cwd\" :\"b\"}");
  ASSERT_FALSE(spaced.has_value());
  EXPECT_EQ(spaced.error(), "duplicate field `cwd` at line 2 column 19");
  // Unknown keys may repeat; a parsed value has kept the last of two equal keys.
  auto ok = base::json::read_text<sample::Terminal>(R"({"x":1,"session_id":"a","x":2})");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto last = base::json::read<sample::Terminal>(json(R"({"session_id":"a","session_id":"b"})"));
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(last->session_id, "b");
}

TEST(JsonRecord, ObjectAndArrayForms) {
  using sample::Terminal;
  const Terminal only_id{"s", std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  const Terminal full{"s", "/tmp", "sh", 24, 80};
  struct Case {
    const char* text;
    Terminal expected;
  };
  const Case cases[] = {
      {R"({"session_id":"s"})", only_id},
      {R"({"session_id":"s","cwd":null,"rows":null,"extra":[1,{"x":2}]})", only_id},
      {R"(["s",null,null,null,null])", only_id},
      {R"({"cols":80,"rows":24,"command":"sh","cwd":"/tmp","session_id":"s"})", full},
      {R"(["s","/tmp","sh",24,80])", full},
  };
  for (const Case& c : cases) {
    auto from_value = base::json::read<Terminal>(json(c.text));
    ASSERT_TRUE(from_value.has_value()) << c.text << ": " << from_value.error();
    EXPECT_EQ(*from_value, c.expected) << c.text;
    auto from_text = base::json::read_text<Terminal>(c.text);
    ASSERT_TRUE(from_text.has_value()) << c.text << ": " << from_text.error();
    EXPECT_EQ(*from_text, c.expected) << c.text;
  }

  // Integers are taken as floats; defaulted fields may be missing at the end of an array.
  auto area = base::json::read<sample::Area>(json("[4294967295,10,-2,0.5,1e3]"));
  ASSERT_TRUE(area.has_value()) << area.error();
  EXPECT_EQ(area->display_id, 4294967295u);
  EXPECT_EQ(area->x, 10.0);
  EXPECT_EQ(area->y, -2.0);
  EXPECT_EQ(area->height, 1000.0);
  auto mail = base::json::read<sample::Mail>(json(R"(["a@b","s","b"])"));
  ASSERT_TRUE(mail.has_value()) << mail.error();
  EXPECT_FALSE(mail->screen_id.has_value());
  auto short_mail = base::json::read<sample::Mail>(json(R"(["a@b","s"])"));
  ASSERT_FALSE(short_mail.has_value());
  EXPECT_EQ(short_mail.error(), "invalid length 2, expected struct MailComposeDraftRequest with 5 elements");

  auto numbers = base::json::read<sample::Numbers>(
      json(R"({"i8":-128,"i64":-9223372036854775808,"u64":18446744073709551615,"f32":2,"flag":true,)"
           R"("names":["a"],"storage":{"k":"v"}})"));
  ASSERT_TRUE(numbers.has_value()) << numbers.error();
  EXPECT_EQ(numbers->i8, -128);
  EXPECT_EQ(numbers->i64, INT64_MIN);
  EXPECT_EQ(numbers->u64, UINT64_MAX);
  EXPECT_EQ(numbers->f32, 2.0f);
  EXPECT_EQ(numbers->storage.at("k"), "v");
}

TEST(JsonRecord, ChoicesFromStringOrOneKeyObject) {
  for (const char* text : {R"("always_allow")", R"({"always_allow":null})"}) {
    auto v = base::json::read<sample::Policy>(json(text));
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    EXPECT_EQ(*v, sample::Policy::always_allow);
    auto t = base::json::read_text<sample::Policy>(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
    EXPECT_EQ(*t, sample::Policy::always_allow);
  }
  // Choices with data: the caller reads the one-key object's value.
  static constexpr std::string_view names[] = {"succeeded", "failed"};
  Value frame = json(R"({"failed":{"error_kind":"x"}})");
  base::json::Node node(frame);
  auto variant = base::json::read_variant(node, names);
  EXPECT_EQ(variant.index, 1u);
  EXPECT_EQ(base::json::variant_payload(variant).find("error_kind")->string(), "x");
  Value bare("succeeded");
  base::json::Node bare_node(bare);
  auto unit = base::json::read_variant(bare_node, names);
  try {
    base::json::variant_payload(unit);
    ADD_FAILURE();
  } catch (const base::json::ReadError& e) {
    EXPECT_EQ(e.message, "invalid type: unit variant, expected newtype variant");
  }
}

TEST(JsonRecord, WritesDeclarationOrderAndKeepsFloats) {
  sample::Outer outer;
  outer.name = "n";
  outer.extra = json(R"({"b":1,"a":2.0})");
  EXPECT_EQ(base::json::to_text(outer),
            R"({"name":"n","note":null,"cost_usd":0.0,"policy":"ask_every_task","session":null,)"
            R"("extra":{"a":2.0,"b":1},"count":1})");
  outer.note = "x";
  outer.hint = "h";
  outer.tags = {"t"};
  outer.cost_usd = 3.0;
  outer.policy = sample::Policy::never_allow;
  outer.session = sample::Terminal{"s", std::nullopt, "sh", 24, std::nullopt};
  const std::string text = base::json::to_text(outer);
  EXPECT_EQ(text,
            R"({"name":"n","note":"x","hint":"h","tags":["t"],"cost_usd":3.0,"policy":"never_allow",)"
            R"("session":{"session_id":"s","cwd":null,"command":"sh","rows":24,"cols":null},)"
            R"("extra":{"a":2.0,"b":1},"count":1})");
  // What is written reads back.
  auto back = base::json::read_text<sample::Outer>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(base::json::to_text(*back), text);
  // A defaulted field keeps the record's own default when absent.
  auto defaults = base::json::read<sample::Outer>(
      json(R"({"name":"n","note":null,"cost_usd":1,"policy":"always_allow","session":null,"extra":null})"));
  ASSERT_TRUE(defaults.has_value()) << defaults.error();
  EXPECT_EQ(defaults->count, 1u);
  EXPECT_EQ(defaults->cost_usd, 1.0);
}

TEST(JsonRecord, WritesFloatsDataChoicesAndOnlyValidText) {
  EXPECT_EQ(base::json::to_text(std::vector<std::string_view>{"a"}), R"(["a"])");
  std::unordered_map<std::string, int> counts{{"b", 2}, {"a", 1}, {"c", 3}, {"B", 0}};
  EXPECT_EQ(base::json::to_text(counts), R"({"B":0,"a":1,"b":2,"c":3})");
  auto huge = base::json::read<float>(Value(1e300));
  ASSERT_TRUE(huge.has_value());
  EXPECT_TRUE(std::isinf(*huge));
  auto minus_zero = base::json::read_text<std::uint16_t>("-0");
  ASSERT_TRUE(minus_zero.has_value()) << minus_zero.error();
  EXPECT_EQ(*minus_zero, 0);
  sample::Geometry g{{1, 2.5, 0, -1}, std::pair{std::string("w"), true}};
  const std::string text = base::json::to_text(g);
  EXPECT_EQ(text, R"({"target":[1.0,2.5,0.0,-1.0],"word":["w",true]})");
  auto back = base::json::read_text<sample::Geometry>(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->target, g.target);
  EXPECT_EQ(back->word, g.word);
  EXPECT_EQ(base::json::to_text(std::vector<float>{0.1f, 2.0f}), "[0.1,2.0]");
  EXPECT_EQ(base::json::dump(base::json::variant_json("failed", {{"error_kind", "x"}})), R"({"failed":{"error_kind":"x"}})");
  EXPECT_EQ(base::json::to_text(std::string("a\xff" "b")), "\"a\xef\xbf\xbd" "b\"");
}

TEST(JsonArgs, InvalidArgumentTexts) {
  Value args = json(R"({"active":"yes","rows":70000,"reason":null,"count":5,"window":"x"})");
  auto missing = base::json::read_arg<bool>(json("{}"), "set_tts_active", "active");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "invalid args `active` for command `set_tts_active`: command set_tts_active missing required key active");
  auto wrong = base::json::read_arg<bool>(args, "set_tts_active", "active");
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error(),
            "invalid args `active` for command `set_tts_active`: invalid type: string \"yes\", expected a boolean");
  auto range = base::json::read_arg<std::uint16_t>(args, "terminal_resize", "rows");
  ASSERT_FALSE(range.has_value());
  EXPECT_EQ(range.error(), "invalid args `rows` for command `terminal_resize`: invalid value: integer `70000`, expected u16");
  auto record = base::json::read_arg<sample::Terminal>(json(R"({"req":{}})"), "terminal_create", "req");
  ASSERT_FALSE(record.has_value());
  EXPECT_EQ(record.error(), "invalid args `req` for command `terminal_create`: missing field `session_id`");
  // Arguments that are not an object have no members.
  auto from_array = base::json::read_arg<std::string>(json(R"(["x"])"), "get_projects", "apiUrl");
  ASSERT_FALSE(from_array.has_value());
  EXPECT_EQ(from_array.error(), "invalid args `apiUrl` for command `get_projects`: command get_projects missing required key apiUrl");
  // Optional arguments: absent and null are none; anything else is read.
  EXPECT_EQ(base::json::read_arg<std::optional<std::string>>(args, "korvel_audio_cancel", "reason"), std::nullopt);
  EXPECT_EQ(base::json::read_arg<std::optional<std::string>>(args, "korvel_audio_cancel", "other"), std::nullopt);
  auto optional_wrong = base::json::read_arg<std::optional<std::string>>(args, "korvel_audio_cancel", "count");
  ASSERT_FALSE(optional_wrong.has_value());
  EXPECT_EQ(optional_wrong.error(),
            "invalid args `count` for command `korvel_audio_cancel`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(base::json::read_arg<std::uint8_t>(args, "x", "count").value(), 5);
  EXPECT_EQ(base::json::invalid_args("path", "read_dropped_file", base::json::bytes_payload("read_dropped_file", "path")),
            "invalid args `path` for command `read_dropped_file`: command read_dropped_file expected a value for key path "
            "but the IPC call used a bytes payload");
}

}  // namespace

// A record whose module header declares only the hooks.
namespace hooked {
struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
};
void json_read(const base::json::Node& node, Point& out);
void json_write(base::json::Ordered& out, const Point& value);

constexpr auto json_record(const Point*) {
  return base::json::record<Point>("Point", base::json::field<&Point::x>("x"), base::json::field<&Point::y>("y"));
}
KORVEL_JSON_HOOKS(Point)
}  // namespace hooked

namespace {
TEST(JsonRecord, HooksDeclaredInAHeaderUseTheDeclaration) {
  auto p = base::json::read<std::vector<hooked::Point>>(json(R"([{"x":1,"y":-2},[3,4]])"));
  ASSERT_TRUE(p.has_value()) << p.error();
  EXPECT_EQ((*p)[1].y, 4);
  EXPECT_EQ(base::json::to_text(*p), R"([{"x":1,"y":-2},{"x":3,"y":4}])");
  auto bad = base::json::read<hooked::Point>(json(R"({"x":2147483648})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error(), "invalid value: integer `2147483648`, expected i32");
}
}  // namespace

// An internally tagged choice of records.
namespace tagged {
struct PressControl {
  std::string target;
  bool background = false;
};
constexpr auto json_record(const PressControl*) {
  using T = PressControl;
  namespace j = base::json;
  return j::record<T>("variant Outcome::PressControl", j::field<&T::target>("target"),
                      j::field<&T::background>("background", j::defaulted));
}
struct Scroll {
  std::string target, direction, amount;
  bool background = false;
};
constexpr auto json_record(const Scroll*) {
  using T = Scroll;
  namespace j = base::json;
  return j::record<T>("variant Outcome::Scroll", j::field<&T::target>("target"), j::field<&T::direction>("direction"),
                      j::field<&T::amount>("amount"), j::field<&T::background>("background", j::defaulted));
}
struct Outcome {
  std::variant<PressControl, Scroll> value;
};
constexpr std::string_view kOutcomes[] = {"press_control", "scroll"};
void json_read(const base::json::Node& node, Outcome& out) {
  base::json::read_tagged(node, "internally tagged enum Outcome", "outcome", kOutcomes, out.value);
}
void json_write(base::json::Ordered& out, const Outcome& value) {
  base::json::write_tagged(out, "outcome", kOutcomes, value.value);
}
}  // namespace tagged

namespace {
TEST(JsonTagged, ReadsAndWritesInternallyTaggedChoices) {
  using tagged::Outcome;
  for (const char* text : {R"({"target":"t","amount":"line","outcome":"scroll","direction":"up"})",
                           R"(["scroll","t","up","line"])"}) {
    auto v = base::json::read<Outcome>(json(text));
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error();
    ASSERT_EQ(v->value.index(), 1u);
    EXPECT_EQ(std::get<1>(v->value).amount, "line");
    EXPECT_EQ(base::json::to_text(*v),
              R"({"outcome":"scroll","target":"t","direction":"up","amount":"line","background":false})");
    auto t = base::json::read_text<Outcome>(text);
    ASSERT_TRUE(t.has_value()) << text << ": " << t.error();
  }
  expect_errors<Outcome>(R"({"target":"t"})", "missing field `outcome`", "missing field `outcome` at line 1 column 14");
  expect_errors<Outcome>("[]", "missing field `outcome`", "missing field `outcome` at line 1 column 2");
  expect_errors<Outcome>(R"({"outcome":"Scroll"})", "unknown variant `Scroll`, expected `press_control` or `scroll`",
                         "unknown variant `Scroll`, expected `press_control` or `scroll` at line 1 column 19");
  expect_errors<Outcome>(R"({"outcome":5})", "invalid type: integer `5`, expected variant identifier",
                         "invalid type: integer `5`, expected variant identifier at line 1 column 12");
  expect_errors<Outcome>(R"("scroll")", R"(invalid type: string "scroll", expected internally tagged enum Outcome)",
                         R"(invalid type: string "scroll", expected internally tagged enum Outcome at line 1 column 8)");
  // The variant's own failures come from buffered content: no position.
  expect_errors<Outcome>(R"({"outcome":"scroll","target":"t","direction":"up"})", "missing field `amount`",
                         "missing field `amount`");
  expect_errors<Outcome>(R"(["scroll","t"])", "invalid length 1, expected struct variant Outcome::Scroll with 4 elements",
                         "invalid length 1, expected struct variant Outcome::Scroll with 4 elements");
  expect_errors<Outcome>(R"(["press_control","t",false,1])", "invalid length 3, expected 2 elements in sequence",
                         "invalid length 3, expected 2 elements in sequence");
  expect_errors<Outcome>(R"({"outcome":"scroll","outcome":"scroll"})", "missing field `target`",
                         "duplicate field `outcome` at line 1 column 29");
  expect_errors<Outcome>(R"({"outcome":"press_control","target":"a","target":"b","x":1})", "",
                         "duplicate field `target`");
}
}  // namespace
