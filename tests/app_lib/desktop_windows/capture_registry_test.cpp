// The capture registry: what a registration accepts and stores, the capture counter, and the
// attachment of contexts to a presentation event (freshness, ownership, eviction, displays).
#include <gtest/gtest.h>

#include "app_lib/companion_core/capture_registry.hpp"

namespace {

using namespace app_lib::companion_core;
using nlohmann::json;
using namespace std::chrono_literals;
namespace cr = capture_registry;

json flat(json extra = json::object()) {
  json r = {{"displayId", 7},   {"scaleFactor", 2.0}, {"widthPx", 800},  {"heightPx", 600},
            {"scaledWidth", 400}, {"scaledHeight", 300}, {"originX", 10}, {"originY", 20}};
  r.update(extra);
  return r;
}

json with_window(std::string id, double width) {
  json window = {{"window_id", id}, {"frame", {{"x", 0}, {"y", 0}, {"width", width}, {"height", 10}}}};
  return flat(json{{"window", window}});
}

std::uint64_t number_of(const std::string& id) { return std::stoull(id.substr(1)); }

struct Registry : ::testing::Test {
  cr::CaptureRegistry registry;
  std::chrono::steady_clock::time_point t0{std::chrono::hours(1)};

  std::string add(json result, std::string execution = "ex", std::optional<std::string> session = std::nullopt,
                  std::chrono::steady_clock::duration at = {}) {
    return add_in_place(result, std::move(execution), std::move(session), at);
  }
  std::string add_in_place(json& result, std::string execution = "ex", std::optional<std::string> session = std::nullopt,
                           std::chrono::steady_clock::duration at = {}) {
    auto id = cr::register_capture(registry, execution, session, result, json::array({json::array({5, 9})}), t0 + at);
    EXPECT_TRUE(id) << id.error().text;
    return id ? *id : std::string();
  }
  json event_for(const std::vector<std::string>& ids) {
    json steps = json::array();
    for (const auto& id : ids) steps.push_back({{"kind", "click"}, {"capture_point", {{"capture_id", id}, {"x", 1}, {"y", 1}}}});
    return {{"action", "presentation.sequence"}, {"steps", steps}};
  }
};

TEST_F(Registry, RefusesUnusableResultsInTheOrderOfItsChecksWithoutUsingAnId) {
  struct Case {
    json result;
    std::string message;
  };
  const std::vector<Case> cases = {
      {json{{"screens", 3}}, "capture result has neither flat metadata nor screens"},
      {json{{"screens", json::array()}}, "capture registration requires exactly one screen"},
      {json{{"screens", {flat(), flat()}}}, "capture registration requires exactly one screen"},
      {flat({{"displayId", 1.0}}), "capture result is missing an integer displayId"},
      {flat({{"displayId", -1}}), "capture result is missing an integer displayId"},
      {flat({{"displayId", 4294967296ull}}), "capture result is missing an integer displayId"},
      {flat({{"heightPx", "600"}}), "capture result is missing numeric metadata: heightPx"},
      {flat({{"scaledWidth", 0}}), "capture dimensions and scaleFactor must be positive"},
      {flat({{"widthPoints", 0}}), "capture point dimensions must be positive"},
      // The origin is checked only after every size has passed.
      {[] { json r = flat({{"scaledWidth", 0}}); r.erase("originX"); return r; }(),
       "capture dimensions and scaleFactor must be positive"},
      {[] { json r = flat(); r.erase("originX"); return r; }(), "capture result is missing numeric metadata: originX"},
      {flat({{"window", nullptr}}), "capture window metadata is invalid"},
      {with_window("", 10), "capture window metadata is invalid"},
      {with_window("4:1", 0), "capture window metadata is invalid"},
  };
  const auto before = number_of(add(flat()));
  for (const auto& c : cases) {
    json result = c.result;
    auto id = cr::register_capture(registry, "ex", std::nullopt, result, std::nullopt, t0);
    ASSERT_FALSE(id) << c.result.dump();
    EXPECT_EQ(id.error().text, c.message) << c.result.dump();
    EXPECT_EQ(id.error().code(), "capture_metadata_invalid");
    EXPECT_FALSE(result.contains("capture_id"));
  }
  EXPECT_EQ(number_of(add(flat())), before + 1) << "a refused registration consumed a capture id";
  EXPECT_EQ(registry.captures.size(), 2u);
}

TEST_F(Registry, StoresTheScreenAndTheWindowsOfTheCapture) {
  json flat_with_screens = flat();
  flat_with_screens["screens"] = json::array();  // displayId present: read flat, screens ignored
  const std::string a = add_in_place(flat_with_screens, "ex", "s1");
  EXPECT_EQ(flat_with_screens["capture_id"], a);
  EXPECT_EQ(flat_with_screens["cli_session_id"], "s1");
  const json& context = registry.captures.back()->context;
  EXPECT_EQ(context["screen"], (json{{"index", 0}, {"displayId", 7}, {"scaleFactor", 2.0}, {"originX", 10.0},
                                     {"originY", 20.0}, {"widthPx", 800.0}, {"heightPx", 600.0},
                                     {"widthPoints", 400.0}, {"heightPoints", 300.0}, {"scaledWidth", 400.0},
                                     {"scaledHeight", 300.0}}));
  EXPECT_EQ(context["shown_windows"], json::array({json::array({5, 9})}));

  json with_window = {{"screens", {flat({{"widthPoints", "wide"}})}},
                      {"window", {{"window_id", "4:1"}, {"frame", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}},
                                  {"extra", true}}}};
  add_in_place(with_window);
  const json& second = registry.captures.back()->context;
  EXPECT_EQ(second["screen"]["widthPoints"], 400.0);
  EXPECT_EQ(second["window"], (json{{"window_id", "4:1"}, {"frame", {{"x", 1.0}, {"y", 2.0}, {"width", 3.0}, {"height", 4.0}}}}));
  EXPECT_FALSE(second.contains("shown_windows"));
  EXPECT_EQ(second["cli_session_id"], nullptr);
  EXPECT_FALSE(with_window.contains("cli_session_id"));
}

TEST_F(Registry, AttachesFreshContextsOfTheRightExecutionAndSession) {
  const std::string old = add(flat(), "ex", std::nullopt);
  const std::string mine = add(flat({{"displayId", 3}}), "ex", "s1", 20s);
  const std::string other = add(flat(), "other", std::nullopt, 20s);

  // Three steps naming one capture attach it once; the freshness is the least left.
  json event = event_for({mine, old, mine});
  event["steps"][0]["target_display_id"] = 99;
  ASSERT_TRUE(cr::attach_capture_contexts(registry, event, "ex", "s1", t0 + 25s));
  ASSERT_EQ(event["capture_contexts"].size(), 2u);
  EXPECT_EQ(event["capture_contexts"][0]["capture_id"], mine);
  EXPECT_EQ(event["_capture_fresh_for_ms"], 5000);
  EXPECT_EQ(event["steps"][0]["target_display_id"], 3);
  EXPECT_EQ(event["steps"][1]["target_display_id"], 7);

  struct Case {
    std::string id;
    std::optional<std::string> session;
    std::chrono::seconds at;
    std::string error;
    std::string_view code;
  };
  const std::vector<Case> cases = {
      {old, std::nullopt, 30s, "", ""},  // exactly 30 s old: still there
      {old, "any", 22s, "", ""},         // registered without a session: any session of the execution
      {other, std::nullopt, 21s, "capture belongs to a different execution: " + other, "capture_execution_mismatch"},
      {mine, std::nullopt, 21s, "capture belongs to a different session: " + mine, "capture_session_mismatch"},
      {mine, "s2", 21s, "capture belongs to a different session: " + mine, "capture_session_mismatch"},
      {old, std::nullopt, 31s, "capture is unknown or expired: " + old, "capture_unknown"},
  };
  for (const auto& c : cases) {
    json e = event_for({c.id});
    const json before = e;
    auto attached = cr::attach_capture_contexts(registry, e, "ex", c.session, t0 + c.at);
    if (c.error.empty()) {
      EXPECT_TRUE(attached) << c.id << " at " << c.at.count();
    } else {
      ASSERT_FALSE(attached) << c.id;
      EXPECT_EQ(attached.error().text, c.error);
      EXPECT_EQ(attached.error().code(), c.code);
      EXPECT_EQ(e, before);
    }
  }
}

TEST_F(Registry, TheThirtyThirdRegistrationEvictsTheFirst) {
  const std::string first = add(flat());
  for (int i = 0; i < 32; ++i) add(flat());
  EXPECT_EQ(registry.captures.size(), 32u);
  json event = event_for({first});
  auto attached = cr::attach_capture_contexts(registry, event, "ex", std::nullopt, t0);
  ASSERT_FALSE(attached);
  EXPECT_EQ(attached.error().text, "capture is unknown or expired: " + first);
}

TEST_F(Registry, LeavesOtherEventsAsTheyAreAndStripsWhatOnlyTheProgramWrites) {
  json forged = {{"action", "presentation.sequence"},
                 {"capture_contexts", {{{"capture_id", "c1"}, {"shown_windows", {{1, 2}}}}}},
                 {"_capture_fresh_for_ms", 30000},
                 {"steps", {{{"kind", "click"}, {"_expected_native_target", {1, 2}}}}}};
  json untouched = forged;
  ASSERT_TRUE(cr::attach_capture_contexts(registry, untouched, "ex", std::nullopt, t0));
  EXPECT_EQ(untouched, forged);
  json other = {{"action", "presentation.wait"}, {"steps", {{{"capture_point", {{"capture_id", "c9"}}}}}}};
  json copy = other;
  EXPECT_TRUE(cr::attach_capture_contexts(registry, copy, "ex", std::nullopt, t0));
  EXPECT_EQ(copy, other);

  cr::strip_agent_capture_members(forged);
  EXPECT_EQ(forged, (json{{"action", "presentation.sequence"}, {"steps", {{{"kind", "click"}}}}}));
}

TEST(CaptureDisplays, AStepTakesItsDisplayFromTheFirstReferenceThatHasOne) {
  json contexts = {{{"capture_id", "a"}, {"screen", {{"index", 0}}}}, {{"capture_id", "b"}, {"screen", {{"displayId", 4}}}}};
  json event = {{"steps",
                 {{{"capture_point", {{"capture_id", "a"}}}, {"capture_rect", {{"capture_id", "b"}}}},
                  {{"capture_path", {{"capture_id", "zz"}}}, {"target_display_id", 1}},
                  {{"exclusion_regions", {{{"coordinate_space", "capture"}, {"capture_id", "b"}}}}}}}};
  cr::apply_target_display_ids(event, contexts);
  EXPECT_EQ(event["steps"][0]["target_display_id"], 4);
  EXPECT_EQ(event["steps"][1]["target_display_id"], 1);
  EXPECT_FALSE(event["steps"][2].contains("target_display_id"));
}

}  // namespace
