// Presentation targets placed before delivery: elements and windows on their displays, key steps
// for the system on the first display, one lookup per element, and the refusals that keep a
// sequence from being delivered.
#include "app_lib/companion_core/event_receiver/presentation_targets.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include "base/async/runtime.hpp"

namespace presentation_targets_test {

namespace er = app_lib::companion_core::event_receiver;
using nlohmann::json;

json sequence(json steps) {
  return {{"action", "presentation.sequence"}, {"presentation_id", "p"}, {"requested_acknowledgement", "completed"},
          {"steps", std::move(steps)}};
}
json element(const std::string& id) {
  return {{"snapshot_id", "s1"}, {"element_id", id}, {"window_id", "w1"}};
}
const json kPlaced = {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 0}};

class PresentationTargets : public ::testing::Test {
 protected:
  er::TargetLookups lookups() {
    er::TargetLookups l;
    l.displays = [this] { return displays; };
    l.element_bounds = [this](const app_lib::companion_core::desktop_actions::SemanticTargetParams& target,
                              std::optional<bool> background, bool, bool) -> std::expected<er::Bounds, std::string> {
      element_lookups.push_back(target.element_id + (background && *background ? "+background" : ""));
      if (target.element_id == "gone") return std::unexpected(std::string("semantic element changed; refresh the UI tree"));
      if (target.element_id == "far") return er::Bounds{5000, 5000, 10, 10};
      return er::Bounds{10, 20, 100, 50};
    };
    l.window_bounds = [](const std::string& window) -> std::expected<er::Bounds, std::string> {
      if (window == "closed") return std::unexpected(std::string("no window has the id closed"));
      if (window == "throws") throw std::runtime_error("the window list could not be read");
      if (window == "right") return er::Bounds{1900, 0, 100, 100};  // centre on the second display
      return er::Bounds{100, 100, 400, 300};
    };
    return l;
  }
  std::expected<void, er::TargetFailure> normalise(json& request) {
    return rt.block_on(er::normalise_presentation_targets(request, lookups()));
  }

  base::async::Runtime rt{{.workers = 1, .blocking = 1}};
  std::vector<er::TargetDisplay> displays{{7, {0, 0, 1920, 1080}}, {8, {1920, 0, 1280, 1024}}};
  std::vector<std::string> element_lookups;
};

TEST_F(PresentationTargets, WindowsSystemKeysAndElementsArePlacedOnTheirDisplays) {
  json request = sequence({
      {{"step_id", "a"}, {"kind", "point"}, {"semantic_target", element("e1")}, {"global_rect", kPlaced}},
      {{"step_id", "b"}, {"kind", "click"}, {"semantic_target", element("e1")}, {"global_point", {{"x", 1}, {"y", 1}}}},
      {{"step_id", "c"}, {"kind", "key"}, {"scope", "system"}, {"global_rect", kPlaced}},
      {{"step_id", "d"}, {"kind", "paste"}, {"window_id", "right"}, {"global_rect", kPlaced}},
  });
  ASSERT_TRUE(normalise(request));
  const json& steps = request["steps"];
  EXPECT_EQ(steps[0]["global_rect"], (json{{"x", 10.0}, {"y", 20.0}, {"width", 100.0}, {"height", 50.0}, {"display_id", 7}}));
  EXPECT_EQ(steps[0]["target_source"], "semantic_bounds");
  EXPECT_EQ(steps[1]["global_point"], (json{{"x", 60.0}, {"y", 45.0}, {"display_id", 7}}));
  EXPECT_EQ(steps[2]["global_rect"]["width"], 1920.0);
  EXPECT_EQ(steps[2]["target_display_id"], 7);
  EXPECT_EQ(steps[2]["target_source"], "system");
  EXPECT_EQ(steps[3]["global_rect"]["x"], 1900.0);
  EXPECT_EQ(steps[3]["target_display_id"], 8);
  EXPECT_EQ(steps[3]["target_source"], "window_bounds");
  // The point step has no background option, the click's is false: two lookups of one element.
  EXPECT_EQ(element_lookups, (std::vector<std::string>{"e1", "e1"}));

  // The same element with the same option is looked up once.
  element_lookups.clear();
  json twice = sequence({
      {{"step_id", "a"}, {"kind", "click"}, {"semantic_target", element("e2")}, {"global_rect", kPlaced}},
      {{"step_id", "b"}, {"kind", "click"}, {"semantic_target", element("e2")}, {"global_rect", kPlaced}},
  });
  ASSERT_TRUE(normalise(twice));
  EXPECT_EQ(element_lookups, std::vector<std::string>{"e2"});
}

TEST_F(PresentationTargets, RefusalsKeepTheSequenceFromBeingDelivered) {
  struct Case {
    json steps;
    std::string message;
    std::string kind;
  };
  const Case cases[] = {
      {{{{"step_id", "s1"}, {"kind", "paste"}, {"semantic_target", element("gone")}, {"global_rect", kPlaced}}},
       "semantic target for step s1 could not be used: semantic element changed; refresh the UI tree",
       "stale_semantic_target"},
      {{{{"kind", "click"}, {"semantic_target", element("far")}, {"global_rect", kPlaced}}},
       "semantic target for step unknown is outside active displays", "stale_semantic_target"},
      {{{{"step_id", "s1"}, {"kind", "click"}, {"semantic_target", element("e1")}}},
       "semantic target for step s1: semantic bounds require global_point or global_rect", "stale_semantic_target"},
      {{{{"step_id", "s1"}, {"kind", "click"}, {"semantic_target", {{"snapshot_id", "s1"}}}, {"global_rect", kPlaced}}},
       "invalid semantic target: missing field `element_id`", "stale_semantic_target"},
      {{{{"step_id", "s1"}, {"kind", "paste"}, {"window_id", "closed"}, {"global_rect", kPlaced}}},
       "no window has the id closed", "window_target_unusable"},
      {{{{"step_id", "s1"}, {"kind", "key"}, {"window_id", "throws"}, {"global_rect", kPlaced}}},
       "desktop window call failed: the window list could not be read", "window_target_unusable"},
      {{{{"step_id", "s1"}, {"kind", "key"}, {"window_id", "w1"}}},
       "window w1: semantic bounds require global_point or global_rect", "window_target_unusable"},
  };
  for (const auto& c : cases) {
    json request = sequence(c.steps);
    auto placed = normalise(request);
    ASSERT_FALSE(placed) << c.steps.dump();
    EXPECT_EQ(placed.error().message, c.message);
    EXPECT_EQ(placed.error().kind, c.kind);
  }
  // A window off every display, and system keys without any display.
  displays = {{7, {0, 0, 800, 600}}};
  json off = sequence({{{"step_id", "s1"}, {"kind", "paste"}, {"window_id", "right"}, {"global_rect", kPlaced}}});
  EXPECT_EQ(normalise(off).error().message, "window right is not on an active display");
  displays.clear();
  json system = sequence({{{"step_id", "s1"}, {"kind", "key"}, {"scope", "system"}, {"global_rect", kPlaced}}});
  EXPECT_EQ(normalise(system).error().message, "no active display");
}

TEST_F(PresentationTargets, AtMostTwentyDifferentElements) {
  json steps = json::array();
  for (int i = 0; i < 20; ++i)
    steps.push_back({{"step_id", "s" + std::to_string(i)}, {"kind", "point"}, {"semantic_target", element("e" + std::to_string(i))},
                     {"global_rect", kPlaced}});
  json repeated = steps;
  repeated.push_back({{"step_id", "again"}, {"kind", "point"}, {"semantic_target", element("e3")}, {"global_rect", kPlaced}});
  json request = sequence(repeated);
  EXPECT_TRUE(normalise(request));
  steps.push_back({{"step_id", "new"}, {"kind", "point"}, {"semantic_target", element("e20")}, {"global_rect", kPlaced}});
  json too_many = sequence(steps);
  EXPECT_EQ(normalise(too_many).error().message, "semantic target limit exceeds 20 unique elements");
}

}  // namespace presentation_targets_test
