// The presentation request as the receiver reads it: step displays, geometry rewriting, the
// acknowledgement plan, the fingerprint, and the acknowledgement deadlines.
#include "app_lib/companion_core/event_receiver/presentation_steps.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "app_lib/companion_core/event_receiver/presentation_timing.hpp"

namespace {

namespace er = app_lib::companion_core::event_receiver;
using nlohmann::json;

json sequence(json steps, const char* ack = "completed") {
  return {{"action", "presentation.sequence"}, {"presentation_id", "p"}, {"requested_acknowledgement", ack},
          {"steps", std::move(steps)}};
}

TEST(PresentationSteps, StepDisplay) {
  const json request = {{"capture_contexts", {{{"capture_id", "c1"}, {"screen", {{"displayId", 4}}}}}}};
  struct Case {
    json step;
    std::optional<std::uint32_t> display;
  };
  const Case cases[] = {
      {{{"capture_point", {{"capture_id", "c1"}}}}, 4},
      // A capture the request does not carry: no later rule is tried.
      {{{"capture_point", {{"capture_id", "c9"}}}, {"target_display_id", 3}}, std::nullopt},
      {{{"screenshot_rect", {}}, {"target_display_id", 3}}, std::nullopt},
      {{{"kind", "frame"}, {"target_display_id", 4294967296LL}}, std::nullopt},
      {{{"kind", "frame"}, {"target_display_id", 5}, {"global_point", {{"display_id", 1}}}}, 5},
      // A display_id of another type hides the screen_id.
      {{{"global_point", {{"display_id", -1}, {"screen_id", 2}}}, {"target_display_id", 3}}, 3},
      {{{"global_rect", {{"screen_id", 2}}}}, 2},
      {{{"target_display_id", 1.0}}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(er::resolve_step_display(request, c.step), c.display) << c.step.dump();
}

TEST(PresentationSteps, GeometryFromBounds) {
  json both = {{"global_point", {{"x", 0}, {"y", 0}, {"screen_id", 9}}}, {"global_rect", {{"x", 1}}}};
  ASSERT_TRUE(er::validate_step_geometry(both, {10, 20, 100, 50}, 2));
  EXPECT_EQ(both.dump(),
            R"({"global_point":{"display_id":2,"x":60.0,"y":45.0},"global_rect":{"x":1},"target_display_id":2,)"
            R"("target_source":"semantic_bounds"})");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    json step;
    er::Bounds bounds;
    std::string error;
  };
  const Case cases[] = {
      {json::object(), {}, "semantic bounds require global_point or global_rect"},
      {json::array(), {}, "presentation step must be an object"},
      {{{"global_point", "x"}, {"global_rect", json::object()}}, {}, "global_point must be an object"},
      {{{"global_point", json::object()}}, {0, 0, inf, 1}, "semantic x is not finite"},
      {{{"global_rect", json::object()}}, {0, 0, inf, 1}, "semantic width is not finite"},
  };
  for (auto c : cases) EXPECT_EQ(er::validate_step_geometry(c.step, c.bounds, 1).error(), c.error);
  EXPECT_EQ(er::validate_step_background({{"kind", "draw"}, {"background", "yes"}}).error(), "background must be a boolean");
  EXPECT_EQ(*er::validate_step_background({{"kind", "draw"}, {"background", true}}), std::nullopt);
  EXPECT_EQ(*er::validate_step_background({{"kind", "click"}}), std::optional<bool>(false));
  EXPECT_FALSE(er::keyboard_step_target({{"kind", "key"}, {"window_id", 7}, {"scope", "system"}}));
  EXPECT_EQ(er::keyboard_step_target({{"kind", "paste"}, {"scope", "system"}})->window_id, std::nullopt);
}

TEST(PresentationSteps, AcknowledgementPlan) {
  EXPECT_FALSE(*er::build_acknowledgement_plan(sequence({{{"step_id", "a"}}}, "Completed")));
  const std::string invalid = "presentation delivery request is invalid";
  for (const json& steps : {json::array(), json{{{"step_id", "a"}}, {{"step_id", "a"}}}, json{{{"step_id", ""}}},
                            json{{{"step_id", "a"}, {"_expected_native_target", {1, 4294967296LL}}}},
                            json{{{"step_id", "a"}, {"expected_element", {{"label", 5}}}}}})
    EXPECT_EQ(er::build_acknowledgement_plan(sequence(steps)).error().text(), invalid) << steps.dump();

  auto plan = er::build_acknowledgement_plan(sequence({
      {{"step_id", "a"}, {"kind", "click"}, {"semantic_target", json::object()}, {"click_count", 1}},
      {{"step_id", "b"}, {"kind", "click"}, {"semantic_target", json::object()}, {"click_count", 1.0}},
      {{"step_id", "c"}, {"kind", "click"}, {"button", "right"}, {"semantic_target", json::object()}},
      {{"step_id", "d"}, {"kind", "frame"}, {"_expected_native_target", {-3, 4294967295LL}}},
      {{"step_id", "e"}, {"kind", "paste"}, {"screenshot_point", {}}, {"expected_element", {"OK", nullptr}}},
  }));
  ASSERT_TRUE(plan && *plan);
  const auto& steps = (*plan)->steps;
  EXPECT_EQ(steps[0].native_action, "press_ui_element");
  EXPECT_EQ(steps[1].native_action, "click_point");
  EXPECT_EQ(steps[2].native_action, "click_point");
  EXPECT_TRUE(steps[0].display_unbound);
  EXPECT_FALSE(steps[3].display_unbound);  // a frame is never display-unbound
  EXPECT_EQ(steps[3].expected_native_target, (std::pair<std::int32_t, std::uint32_t>{-3, 4294967295u}));
  EXPECT_FALSE(steps[4].display_unbound);
  EXPECT_EQ(steps[4].capture_fresh_for, std::chrono::seconds(30));
  EXPECT_EQ(steps[4].expected_element->label, "OK");
  EXPECT_EQ(steps[4].expected_element->role, std::nullopt);
}

TEST(PresentationSteps, PredicatesAndFingerprint) {
  EXPECT_FALSE(er::is_foreground_sequence(sequence({{{"kind", "click"}}, {{"kind", "pause"}}})));
  EXPECT_TRUE(er::is_foreground_sequence(sequence({{{"kind", "pause"}}, {{"kind", "scroll"}}})));
  json one_window = sequence({{{"kind", "pause"}}, {{"kind", "click"}, {"semantic_target", {{"window_id", "w"}}}}});
  EXPECT_TRUE(er::is_single_window_semantic_sequence(one_window));
  one_window["steps"][1]["exclusion_regions"] = {1};
  EXPECT_FALSE(er::is_single_window_semantic_sequence(one_window));
  EXPECT_TRUE(er::needs_global_display_lookup(sequence({{{"global_rect", {{"x", 0}, {"y", 0}, {"width", 2}, {"height", 2}}}}})));
  EXPECT_FALSE(er::needs_global_display_lookup(sequence({{{"global_point", {{"x", 0}, {"y", 0}, {"screen_id", 1}}}}})));

  json a = sequence({{{"step_id", "s"}, {"kind", "point"}}});
  json b = a;
  b["wait_ms"] = 5;
  b["playback_attempt"] = 2;
  b["requested_acknowledgement"] = "rendered";
  EXPECT_EQ(er::presentation_fingerprint(a), er::presentation_fingerprint(b));
  EXPECT_EQ(er::presentation_fingerprint(json::parse(R"({"b":1,"a":[1.5,"é"]})")),
            er::presentation_fingerprint(json::parse(R"({"a":[1.5,"é"],"b":1})")));
  b["steps"][0]["kind"] = "draw";
  EXPECT_NE(er::presentation_fingerprint(a), er::presentation_fingerprint(b));
  // The stored form: SHA-256 of the compact, sorted text.
  EXPECT_EQ(er::presentation_fingerprint(json::object()),
            "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");

  json quiet = {{"moves_system_cursor", false}, {"focus_changed", false}, {"verification_level", "semantic"},
                {"verification", {{"status", "value_changed"}}}};
  EXPECT_FALSE(er::needs_post_interaction_capture(&quiet));
  quiet.erase("moves_system_cursor");
  EXPECT_TRUE(er::needs_post_interaction_capture(&quiet));
  EXPECT_TRUE(er::needs_post_interaction_capture(nullptr));
}

TEST(PresentationTiming, Deadlines) {
  using ms = std::chrono::milliseconds;
  struct Case {
    json steps;
    ms completion;
    ms first_paint;
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  const Case cases[] = {
      {{{{"kind", "click"}}}, ms(127900), ms(10000)},
      {{{{"kind", "frame"}, {"transition", {{"duration_ms", 2000}}}}}, ms(22000), ms(22000)},
      {{{{"kind", "frame"}}}, ms(20000), ms(20000)},
      {{{{"kind", "point"}, {"narration", "one two three four five six seven eight nine ten"}}}, ms(56250), ms(10000)},
      {{{{"kind", "pause"}, {"hold_ms", 20000}}}, ms(25000), ms(25000)},
      {{{{"kind", "Key"}}}, ms(10000), ms(10000)},
      {{{{"kind", "point"}, {"hold_ms", max}}}, ms(600000), ms(10000)},
      {{{{"kind", "key"}, {"hold_ms", -5}, {"duration_ms", 30000}}}, ms(35900), ms(10000)},
  };
  for (const auto& c : cases) {
    const json request = {{"steps", c.steps}};
    EXPECT_EQ(er::completion_ack_timeout(request), c.completion) << c.steps.dump();
    EXPECT_EQ(er::first_paint_ack_timeout(request), c.first_paint) << c.steps.dump();
  }
  EXPECT_EQ(er::completion_ack_timeout(json::object()), ms(10000));
  json forty = {{"kind", "click"}, {"narration", std::string()}, {"bubble", "two words"}};
  EXPECT_EQ(er::step_text_allowance(forty), 50350u);
  std::string words;
  for (int i = 0; i < 40; ++i) words += "w ";
  EXPECT_EQ(er::step_text_allowance({{"kind", "point"}, {"narration", words}}), 67350u);
  EXPECT_EQ(er::step_text_allowance({{"kind", "click"}, {"callout", "not read"}}), 0u);
  EXPECT_EQ(er::step_duration_estimate("drag", 1000), 4000u);
  EXPECT_EQ(er::step_duration_estimate("draw", 1000), 3000u);
}

}  // namespace
