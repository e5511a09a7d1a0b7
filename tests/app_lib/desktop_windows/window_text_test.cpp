// Window text search: normalising, matching a line (whole, word-bounded part, near), classifying
// a query in reading order, the line under a point; and the points of interactions, the target
// displays of global steps, global points in a capture's image and the capture thumbnails.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/desktop_window_text.hpp"

namespace {

using namespace app_lib::companion_core;
using nlohmann::json;
namespace wtx = desktop_window_text;
namespace deap = desktop_element_at_point;

wtx::OcrLine text_line(std::string text, double x, double y, double w = 100, double h = 10) {
  return wtx::OcrLine{std::move(text), x, y, w, h};
}
wtx::TextQuery text_query(std::string text, std::optional<std::uint64_t> occurrence = std::nullopt, bool near = false) {
  wtx::TextQuery q;
  q.text = std::move(text);
  if (occurrence) q.occurrence = app_lib::companion_core::desktop_actions::Usize(*occurrence);
  q.near = near;
  return q;
}

TEST(WindowText, QueriesAreClassifiedByTheirBestTierInReadingOrder) {
  struct Case {
    std::vector<wtx::OcrLine> lines;
    wtx::TextQuery query;
    json expected;
  };
  const std::vector<Case> cases = {
      {{text_line("Save", 0, 0), text_line("Save as", 0, 20)}, text_query("Save"),
       {{"count", 1}, {"status", "found"}, {"match", {{"text", "Save"}, {"score", 1.0}, {"x", 50}, {"y", 5}}}}},
      {{text_line("Don't save changes", 0, 0, 180)}, text_query("save"),
       {{"count", 1}, {"status", "found"}, {"match", {{"text", "save"}, {"score", 0.59}, {"x", 80}, {"y", 5}}}}},
      {{text_line("unsaved", 0, 0)}, text_query("save"), {{"count", 0}, {"status", "absent"}}},
      {{text_line("\u201CIt\u2019s   DONE\u201D ", 0, 0)}, text_query("  \"it's done\""),
       {{"count", 1}, {"status", "found"}, {"match", {{"text", "\u201CIt\u2019s   DONE\u201D"}, {"score", 1.0}, {"x", 46}, {"y", 5}}}}},
      {{text_line("Settings", 0, 50), text_line("Settings", 0, 0)}, text_query("Settings"), {{"count", 2}, {"status", "ambiguous"}}},
      {{text_line("Settings", 0, 50), text_line("Settings", 0, 0)}, text_query("Settings", 2),
       {{"count", 2}, {"status", "found"}, {"match", {{"text", "Settings"}, {"score", 1.0}, {"x", 50}, {"y", 55}}}}},
      {{text_line("Settings", 300, 2), text_line("Settings", 0, 0)}, text_query("Settings", 2),
       {{"count", 2}, {"status", "found"}, {"match", {{"text", "Settings"}, {"score", 1.0}, {"x", 350}, {"y", 7}}}}},
      {{text_line("Settings", 0, 50), text_line("Settings", 0, 0)}, text_query("Settings", 3), {{"count", 2}, {"status", "absent"}}},
      {{text_line("Settings", 0, 0)}, text_query("Setings", std::nullopt, true),
       {{"count", 1}, {"status", "found"}, {"match", {{"text", "Settings"}, {"score", 0.88}, {"x", 50}, {"y", 5}}}}},
      {{text_line("Settings", 0, 0)}, text_query("Setings"), {{"count", 0}, {"status", "absent"}}},
      {{text_line("Cat", 0, 0)}, text_query("Car", std::nullopt, true), {{"count", 0}, {"status", "absent"}}},
      {{text_line("open the file", 0, 0), text_line("Opan", 0, 20)}, text_query("open", std::nullopt, true),
       {{"count", 1}, {"status", "found"}, {"match", {{"text", "open"}, {"score", 0.62}, {"x", 15}, {"y", 5}}}}},
      {{}, text_query("x"), {{"count", 0}, {"status", "unreadable"}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(wtx::query_result_json(wtx::classify_text(c.lines, c.query, true)), c.expected) << c.query.text;
  }
  EXPECT_EQ(wtx::classify_text({text_line("Save", 0, 0)}, text_query("Save"), false).status, "unreadable");
}

TEST(WindowText, TheLineUnderAPoint) {
  const std::vector<wtx::OcrLine> lines = {text_line("first", 0, 0, 100, 20), text_line("second", 0, 15, 100, 20)};
  EXPECT_EQ(wtx::line_at_point(lines, 50, 25)->text, "second");
  EXPECT_EQ(wtx::line_at_point(lines, 50, 5)->text, "first");
  EXPECT_EQ(wtx::line_at_point(lines, 108, 5)->text, "first") << "grown by half its height";
  EXPECT_FALSE(wtx::line_at_point(lines, 200, 5));
  const std::vector<wtx::OcrLine> same = {text_line("a", 0, 0), text_line("b", 0, 0)};
  EXPECT_EQ(wtx::line_at_point(same, 50, 5)->text, "a");
}

TEST(InteractionPoints, PointsOfEachAction) {
  EXPECT_EQ(deap::parse_foreground_interaction("press_ui_element", json::object()), std::vector<deap::Point>{});
  EXPECT_EQ(deap::parse_foreground_interaction("click_point", json{{"x", 1}, {"y", 2.5}}),
            (std::vector<deap::Point>{{1, 2.5}}));
  EXPECT_EQ(deap::parse_foreground_interaction("drag_path", json{{"path", {{{"x", 1}, {"y", 2}}, {{"x", 3}}}}}).error(),
            "foreground interaction y must be a finite number");
  EXPECT_EQ(deap::parse_foreground_interaction("drag_path", json{{"path", 3}}).error(), "foreground drag path is required");
  EXPECT_EQ(deap::parse_foreground_interaction("hover_point", json{{"y", 1}}).error(),
            "foreground interaction x must be a finite number");
  EXPECT_EQ(deap::parse_foreground_interaction("type_text", json::object()).error(),
            "unsupported foreground desktop action: type_text");
}

TEST(InteractionPoints, GlobalStepsGetTheDisplayHoldingTheirAnchor) {
  const std::vector<deap::ScreenRect> screens = {{1, 0, 0, 1000, 800}, {2, 1000, 0, 1000, 800}, {3, 1500, 0, 400, 400}};
  json request = {{"action", "presentation.sequence"},
                  {"steps",
                   {{{"global_point", {{"x", 100}, {"y", 100}, {"display_id", 2}}}},
                    {{"global_point", {{"x", 100}, {"y", 100}, {"screen_id", 2}}}},
                    {{"global_rect", {{"x", 900}, {"y", 10}, {"width", 300}, {"height", 10}}}},
                    {{"global_point", {{"x", 1600}, {"y", 100}}}},
                    {{"global_path", {{"points", {{{"x", 10}, {"y", 10}}}}}}},
                    {{"global_point", {{"x", 10}, {"y", 10}}}, {"capture_point", {{"capture_id", "c1"}}}}}}};
  deap::annotate_target_displays(request, screens);
  const auto& steps = request["steps"];
  EXPECT_FALSE(steps[0].contains("target_display_id"));
  EXPECT_FALSE(steps[1].contains("target_display_id"));
  EXPECT_EQ(steps[2]["target_display_id"], 2) << "the centre of a rect that straddles two displays";
  EXPECT_FALSE(steps[3].contains("target_display_id")) << "two overlapping screens hold it";
  EXPECT_EQ(steps[4]["target_display_id"], 1);
  EXPECT_FALSE(steps[5].contains("target_display_id"));
}

TEST(InteractionPoints, GlobalPointsInACaptureImageAndItsThumbnails) {
  const json screen = {{"displayId", 1}, {"scaleFactor", 2.0}, {"originX", 100.0}, {"originY", 0.0}, {"widthPx", 400},
                       {"heightPx", 200}, {"scaledWidth", 100}, {"scaledHeight", 50}};
  EXPECT_EQ(deap::capture_screens(screen, 300, 100), (deap::Point{25, 25}));
  EXPECT_EQ(deap::capture_screens(screen, 600, 100), std::nullopt) << "the right edge is outside";
  json bad = screen;
  bad["scaleFactor"] = 0;
  EXPECT_EQ(deap::capture_screens(bad, 300, 100), std::nullopt);
  for (auto [key, value] : {std::pair<const char*, json>{"displayId", -1}, {"widthPoints", "wide"}, {"originX", nullptr}}) {
    bad = screen;
    bad[key] = value;
    EXPECT_EQ(deap::capture_screens(bad, 300, 100), std::nullopt) << key << " of the wrong type";
  }
  bad = screen;
  bad.erase("heightPx");
  EXPECT_EQ(deap::capture_screens(bad, 300, 100), std::nullopt) << "a required field is missing";
  bad = screen;
  bad["widthPoints"] = 100.0;  // given in points: the pixels do not count
  EXPECT_EQ(deap::capture_screens(bad, 300, 100), (deap::Point{50, 25}));

  const json a = {{"displayId", 4}, {"previewJpegBase64", "AA"}}, b = {{"displayId", 5}},
             c = {{"displayId", -1}, {"previewJpegBase64", "BB"}};
  auto thumbnails = deap::captured_display_thumbnails({&a, &b, &c}, "ex", "c7");
  ASSERT_EQ(thumbnails.size(), 2u);
  EXPECT_EQ(thumbnails[0].dump(), R"({"executionId":"ex","captureId":"c7","displayId":4,"ordinal":0,"visibility":"captured-display","jpegBase64":"AA"})");
  EXPECT_EQ(thumbnails[1]["ordinal"], 2);
  EXPECT_EQ(thumbnails[1]["displayId"], nullptr);
}

}  // namespace
