#include "app_lib/lib/visual_records.hpp"

#include <gtest/gtest.h>

#include "app_lib/owner/support.hpp"

namespace {

namespace lib = app_lib::lib;
using namespace owner_test;
using nlohmann::json;

TEST(NativeGlassRect, ReadsObjectAndArrayForms) {
  auto plain = lib::read_native_glass_rect(json{{"x", 1}, {"y", 2.5}, {"width", 30}, {"height", 40}, {"extra", "x"}});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(*plain, (lib::NativeGlassRect{1, 2.5, 30, 40, std::nullopt, std::nullopt}));

  auto full = lib::read_native_glass_rect(json::parse(
      R"([0, 0, 10, 10, 4, {"id": "m", "from": [1, 2, 3, 4, 5], "to": {"x": 6, "y": 7, "width": 8, "height": 9},
          "startedAt": 100, "durationMs": 250, "bezier": [0.2, 0, 0, 1]}])"));
  ASSERT_TRUE(full) << full.error();
  EXPECT_EQ(full->corner_radius, 4);
  ASSERT_TRUE(full->morph);
  EXPECT_EQ(full->morph->from, (lib::MorphFrom{1, 2, 3, 4, 5}));
  EXPECT_EQ(full->morph->to, (lib::MorphTo{6, 7, 8, 9}));
  EXPECT_FALSE(full->morph->start_on_apply);
  EXPECT_EQ(full->morph->bezier, (std::array<double, 4>{0.2, 0, 0, 1}));
}

TEST(NativeGlassRect, ReaderMessages) {
  struct Case {
    const char* input;
    const char* error;
  } cases[] = {
      {R"({"x": 1, "y": 2, "width": 3})", "missing field `height`"},
      {R"({"x": "1", "y": 2, "width": 3, "height": 4})", "invalid type: string \"1\", expected f64"},
      {R"("rect")", "invalid type: string \"rect\", expected struct NativeGlassRect"},
      {R"(7)", "invalid type: integer `7`, expected struct NativeGlassRect"},
      {R"([1, 2, 3])", "invalid length 3, expected struct NativeGlassRect with 6 elements"},
      {R"([1, 2, 3, 4, null, null, 5])", "invalid length 7, expected fewer elements in array"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "morph": 5})", "invalid type: integer `5`, expected struct NativeGlassMorph"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "morph": {"id": "m", "startedAt": 0, "durationMs": 1}})",
       "missing field `bezier`"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "morph": {"id": "m", "from": {"x": 1}, "startedAt": 0,
          "durationMs": 1, "bezier": [0, 0, 1, 1]}})",
       "missing field `y`"},
      {R"({"x": 1, "y": 2, "width": 3, "height": 4, "morph": {"id": "m", "to": true, "startedAt": 0,
          "durationMs": 1, "bezier": [0, 0, 1, 1]}})",
       "invalid type: boolean `true`, expected struct MorphTo"},
  };
  for (const auto& c : cases) {
    auto r = lib::read_native_glass_rect(json::parse(c.input));
    ASSERT_FALSE(r) << c.input;
    EXPECT_EQ(r.error(), c.error) << c.input;
  }
}

TEST(NativeGlassMorph, BezierLengthDefaultsAndUnknownKeys) {
  json morph = {{"id", "m"}, {"startedAt", 1}, {"durationMs", 2}, {"bezier", {0, 0, 1, 1}}, {"speed", "fast"}};
  auto ok = lib::read_native_glass_morph(morph);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_FALSE(ok->start_on_apply);
  EXPECT_FALSE(ok->from);

  morph["startOnApply"] = true;
  EXPECT_TRUE(lib::read_native_glass_morph(morph)->start_on_apply);
  morph["startOnApply"] = 1;
  EXPECT_EQ(lib::read_native_glass_morph(morph).error(), "invalid type: integer `1`, expected a boolean");
  morph.erase("startOnApply");

  morph["bezier"] = {0, 0, 1};
  EXPECT_EQ(lib::read_native_glass_morph(morph).error(), "invalid length 3, expected an array of length 4");
  morph["bezier"] = {0, 0, 1, 1, 1};
  EXPECT_EQ(lib::read_native_glass_morph(morph).error(), "invalid length 5, expected fewer elements in array");
  morph["bezier"] = "ease";
  EXPECT_EQ(lib::read_native_glass_morph(morph).error(),
            "invalid type: string \"ease\", expected an array of length 4");

  // In array form only `startOnApply` may be missing; the first missing required element is named.
  auto arr = lib::read_native_glass_morph(json::parse(R"(["m", null, null, 5, false, 10, [0, 0, 1, 1]])"));
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->duration_ms, 10);
  EXPECT_EQ(lib::read_native_glass_morph(json::parse(R"(["m", null, null, 5])")).error(),
            "invalid length 5, expected struct NativeGlassMorph with 7 elements");
}

TEST(NativeGlassMorph, FieldNamesMatchExactly) {
  EXPECT_EQ(lib::animation_field_from_str("startOnApply"), lib::AnimationField::StartOnApply);
  EXPECT_EQ(lib::animation_field_from_str("bezier"), lib::AnimationField::Bezier);
  EXPECT_EQ(lib::animation_field_from_str("StartedAt"), std::nullopt);
  EXPECT_EQ(lib::animation_field_from_str("duration_ms"), std::nullopt);
}

TEST(NativeGlassCommand, AnswersUnsupportedAfterReadingEverything) {
  shell::App app(test_context());
  app.create_window(window("display-1"));
  dispatch(app, {{"set_native_glass_rects", &lib::set_native_glass_rects}});
  const std::string unsupported = R"({"mode":"unsupported","surfaceCount":0,"morphs":false,"morphStartReceipts":false})";

  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects", json{{"rects", json::array()}})), unsupported);
  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects",
                      json{{"rects", {{{"x", 0}, {"y", 0}, {"width", 5}, {"height", 5}}}},
                           {"appearance", "dark"},
                           {"materialAlpha", 0.5},
                           {"viewportWidth", 800},
                           {"viewportHeight", nullptr},
                           {"traceId", "t"}})),
            unsupported);
  auto before = *app.window("display-1");

  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects", json{{"rects", {{{"x", 0}}}}})),
            "error: invalid args `rects` for command `set_native_glass_rects`: missing field `y`");
  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects", json{{"rects", json::object()}})),
            "error: invalid args `rects` for command `set_native_glass_rects`: invalid type: map, expected a sequence");
  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects", json::object())),
            "error: invalid args `rects` for command `set_native_glass_rects`: command set_native_glass_rects missing "
            "required key rects");
  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects",
                      json{{"rects", json::array()}, {"materialAlpha", "half"}})),
            "error: invalid args `materialAlpha` for command `set_native_glass_rects`: invalid type: string \"half\", "
            "expected f64");
  EXPECT_EQ(text(call(app, "display-1", "set_native_glass_rects", json{{"rects", json::array()}, {"traceId", 5}})),
            "error: invalid args `traceId` for command `set_native_glass_rects`: invalid type: integer `5`, expected a "
            "string");
  // Nothing about the window changed.
  auto after = *app.window("display-1");
  EXPECT_EQ(after.transparent, before.transparent);
  EXPECT_EQ(after.size, before.size);
}

TEST(TrayVisualState, StringOrSingleKeyMap) {
  EXPECT_EQ(lib::read_tray_visual_state("attention"), lib::TrayVisualState::Attention);
  EXPECT_EQ(lib::read_tray_visual_state(json{{"idle", nullptr}}), lib::TrayVisualState::Idle);
  EXPECT_EQ(lib::tray_visual_state_name(lib::TrayVisualState::Dormant), "dormant");

  struct Case {
    json input;
    const char* error;
  } cases[] = {
      {"Idle",
       "unknown variant `Idle`, expected one of `idle`, `working`, `listening`, `sending`, `speaking`, `live`, "
       "`dormant`, `attention`"},
      {json{{"busy", nullptr}},
       "unknown variant `busy`, expected one of `idle`, `working`, `listening`, `sending`, `speaking`, `live`, "
       "`dormant`, `attention`"},
      {json::object(), "invalid value: map, expected map with a single key"},
      {json{{"idle", nullptr}, {"live", nullptr}}, "invalid value: map, expected map with a single key"},
      {json{{"idle", 1}}, "invalid type: integer `1`, expected unit"},
      {3, "invalid type: integer `3`, expected string or map"},
      {json::array({"idle"}), "invalid type: sequence, expected string or map"},
      {nullptr, "invalid type: null, expected string or map"},
  };
  for (const auto& c : cases) EXPECT_EQ(lib::read_tray_visual_state(c.input).error(), c.error) << c.input.dump();
}

TEST(TrayGeometry, OptionalAnswers) {
  EXPECT_EQ(lib::serialize_optional_tray_rect(std::nullopt), "null");
  EXPECT_EQ(lib::serialize_optional_tray_rect(lib::TrayRect{3, 10, 20.5, 40, 40}),
            R"({"displayId":3,"x":10.0,"y":20.5,"width":40.0,"height":40.0})");
  EXPECT_EQ(lib::serialize_optional_tray_rect(lib::TrayRect{1, std::nan(""), 0, 1, 1}),
            R"({"displayId":1,"x":null,"y":0.0,"width":1.0,"height":1.0})");
  EXPECT_EQ(lib::serialize_optional_cursor_control(std::nullopt), "null");
  nlohmann::ordered_json record = {{"b", 1}, {"a", 2}};
  EXPECT_EQ(lib::serialize_optional_cursor_control(record), R"({"b":1,"a":2})");
}

}  // namespace
