#include "app_lib/lib/first_run_records.hpp"

#include <cmath>

#include <gtest/gtest.h>

#include "app_lib/owner/support.hpp"
#include "app_lib/setup_window.hpp"

namespace {

namespace lib = app_lib::lib;
namespace geometry = app_lib::first_run_geometry;
namespace rehearsal = app_lib::first_run_rehearsal;
using namespace owner_test;
using nlohmann::json;

TEST(RehearsalContext, EnabledFollowsTheGeneration) {
  rehearsal::RehearsalValues v;
  v.revision = 4;
  v.dismissed = 2;
  v.brand_completed = true;
  v.review_attempt = 3;
  EXPECT_EQ(lib::serialize_rehearsal_context(lib::rehearsal_context(v)),
            R"({"revision":4,"enabled":false,"generation":0,"dismissed":2,"brandCompleted":true,)"
            R"("accountDisplayId":null,"reviewRequested":false,"reviewDisplayId":null,"reviewError":false,)"
            R"("reviewAttempt":3})");
  v.generation = 1;
  v.account_display_id = 0;
  v.review_display_id = 4294967295u;
  v.review_requested = true;
  v.review_error = true;
  EXPECT_EQ(lib::serialize_rehearsal_context(lib::rehearsal_context(v)),
            R"({"revision":4,"enabled":true,"generation":1,"dismissed":2,"brandCompleted":true,)"
            R"("accountDisplayId":0,"reviewRequested":true,"reviewDisplayId":4294967295,"reviewError":true,)"
            R"("reviewAttempt":3})");
}

TEST(RehearsalContext, Command) {
  shell::App app(test_context());
  app.create_window(window("setup"));
  dispatch(app, {{"first_run_rehearsal_context", &lib::first_run_rehearsal_context}});
  EXPECT_EQ(text(call(app, "setup", "first_run_rehearsal_context")),
            "error: state not managed for field `state` on command `first_run_rehearsal_context`. You must call "
            "`.manage()` before using this command");
  auto state = std::make_shared<rehearsal::FirstRunRehearsal>();
  app.manage(state);
  state->update([](rehearsal::RehearsalValues& v) { v.generation = 7; });
  auto answer = call(app, "setup", "first_run_rehearsal_context");
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["enabled"], true);
  EXPECT_EQ((*answer)["generation"], 7);
}

TEST(CardRecords, Writers) {
  lib::FirstRunCardWindow r{true, 2, {12, 12, 1, 76}, 0, 0, 10.5, 100};
  EXPECT_EQ(lib::serialize_first_run_card_window(r),
            R"({"bounded":true,"displayId":2,"card":{"x":12.0,"y":12.0,"width":1.0,"height":76.0},)"
            R"("viewportX":0.0,"viewportY":0.0,"viewportWidth":10.5,"viewportHeight":100.0})");
  r.display_id.reset();
  r.viewport_x = INFINITY;
  r.card.y = std::nan("");
  EXPECT_EQ(lib::serialize_first_run_card_window(r),
            R"({"bounded":true,"displayId":null,"card":{"x":12.0,"y":null,"width":1.0,"height":76.0},)"
            R"("viewportX":null,"viewportY":0.0,"viewportWidth":10.5,"viewportHeight":100.0})");
  EXPECT_EQ(lib::serialize_card_window_origin(std::nullopt), "null");
  EXPECT_EQ(lib::serialize_card_window_origin(lib::CardWindowOrigin{50, 25.5}), R"({"x":50.0,"y":25.5})");
}

TEST(PaintGeometry, ReadsBothFormsWritesTheObject) {
  const std::string object = R"({"target":[1.0,2.0,3.0,4.0],"windowOrigin":[0.0,-5.5],"viewport":[800.0,600.0],)"
                             R"("painted":[1.0,2.0,3.0,4.5]})";
  auto from_object = lib::read_paint_geometry(json::parse(object));
  ASSERT_TRUE(from_object) << from_object.error();
  EXPECT_EQ(lib::serialize_paint_geometry(*from_object), object);
  auto from_array = lib::read_paint_geometry(json::parse(R"([[1,2,3,4],[0,-5.5],[800,600],[1,2,3,4.5]])"));
  ASSERT_TRUE(from_array) << from_array.error();
  EXPECT_EQ(*from_array, *from_object);

  EXPECT_EQ(lib::read_paint_geometry(json::parse(R"({"target":[1,2,3,4]})")).error(), "missing field `windowOrigin`");
  EXPECT_EQ(lib::read_paint_geometry(json::parse(R"([[1,2,3,4],[0,0]])")).error(),
            "invalid length 2, expected struct PaintGeometry with 4 elements");
  EXPECT_EQ(lib::read_paint_geometry(json::parse(R"([[1,2,3],[0,0],[1,1],[1,2,3,4]])")).error(),
            "invalid length 3, expected an array of length 4");
  EXPECT_EQ(lib::read_paint_geometry(json("x")).error(), "invalid type: string \"x\", expected struct PaintGeometry");
}

// The setup window on a display of scale 2, with the card geometry and setup states managed and
// the main-thread loop running.
class CardWindows : public testing::Test {
 protected:
  CardWindows() : app(test_context()) {
    app.set_displays({display(1, {0, 0, 3840, 2160}, {0, 0, 3840, 2080}, 2.0, true),
                      display(2, {3840, 0, 1920, 1080}, {3840, 0, 1920, 1040}, 1.0, false)});
    app.manage(std::make_shared<geometry::FirstRunGeometry>());
    app.manage(setup);
    app.create_window(window("setup", {200, 100}, {1600, 1200}));
    app.create_window(window("display-1", {0, 0}, {3840, 2160}));
    app.create_window(window("pin-ab", {10, 10}, {100, 100}));
    dispatch(app, {{"set_first_run_card_window", &lib::set_first_run_card_window},
                   {"first_run_card_window_origin", &lib::first_run_card_window_origin},
                   {"move_first_run_card_window", &lib::move_first_run_card_window}});
    loop.emplace(app);
  }
  ~CardWindows() override { loop.reset(); }
  shell::InvokeResult card(std::string_view label, json args) {
    return call(app, label, "set_first_run_card_window", std::move(args));
  }
  shell::WindowRecord rec(std::string_view label) { return *app.window(label); }
  std::vector<std::string> card_events() {
    std::vector<std::string> out;
    for (const auto& e : app.page_events("display-1"))
      if (e.name == "korvel://first-run-card-window") out.push_back(e.payload);
    return out;
  }
  shell::App app;
  std::shared_ptr<app_lib::setup_window::SetupWindow> setup = std::make_shared<app_lib::setup_window::SetupWindow>();
  std::optional<MainLoop> loop;
};

TEST_F(CardWindows, PrepareOnlyReportsWithoutChanging) {
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", true}})),
            R"({"bounded":false,"displayId":null,"card":{"x":112.0,"y":62.0,"width":776.0,"height":576.0},)"
            R"("viewportX":100.0,"viewportY":50.0,"viewportWidth":800.0,"viewportHeight":600.0})");
  EXPECT_EQ(rec("setup").position, (shell::Position{200, 100}));
  EXPECT_TRUE(card_events().empty());

  // A window smaller than 24 logical pixels gets a card of 1.
  app.update_window("setup", [](shell::WindowRecord& w) { w.size = {40, 20}; });
  auto small = card("setup", json{{"prepareOnly", true}});
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)["card"].dump(), R"({"x":112.0,"y":62.0,"width":1.0,"height":1.0})");
}

TEST_F(CardWindows, CallerChecks) {
  EXPECT_EQ(text(card("display-1", json{{"prepareOnly", false}, {"card", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}})),
            "error: Only the setup utility may acquire card geometry");
  EXPECT_EQ(text(card("pin-ab", json{{"prepareOnly", true}})),
            "error: Workspace commands require a desktop overlay window");
  EXPECT_EQ(text(card("display-1", json{{"prepareOnly", true}}))[0], '{');
  EXPECT_EQ(text(card("setup", json{{"card", {{"x", 0}}}, {"prepareOnly", false}})),
            "error: invalid args `card` for command `set_first_run_card_window`: missing field `y`");
  EXPECT_EQ(text(card("setup", json::object())),
            "error: invalid args `prepareOnly` for command `set_first_run_card_window`: command "
            "set_first_run_card_window missing required key prepareOnly");
  // The setup page is not presented.
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 100}}}})),
            "error: Setup window is not active");
}

TEST_F(CardWindows, AcquireThenRelease) {
  setup->begin_presentation();
  app.update_window("setup", [](shell::WindowRecord& w) { w.ignore_cursor_events = true; });
  // A card of the whole page at (0, 0): the window grows by 24 logical pixels, 12 up and left.
  auto acquired = card("setup", json{{"prepareOnly", false}, {"card", {{"x", 0}, {"y", 0}, {"width", 800}, {"height", 600}}}});
  EXPECT_EQ(text(acquired),
            R"({"bounded":true,"displayId":1,"card":{"x":100.0,"y":50.0,"width":800.0,"height":600.0},)"
            R"("viewportX":88.0,"viewportY":38.0,"viewportWidth":824.0,"viewportHeight":624.0})");
  EXPECT_EQ(rec("setup").position, (shell::Position{176, 76}));
  EXPECT_EQ(rec("setup").size, (shell::Size{1648, 1248}));
  EXPECT_FALSE(rec("setup").ignore_cursor_events);
  EXPECT_EQ(card_events(), (std::vector<std::string>{"[]"}));  // the setup window is never listed
  EXPECT_EQ(rec("setup").evaluated_scripts.back(), "window.dispatchEvent(new Event('korvel:first-run-geometry-changed'))");
  EXPECT_EQ(setup->snapshot().saved_geometry, (shell::Rect{176, 76, 1648, 1248}));

  EXPECT_EQ(text(call(app, "setup", "first_run_card_window_origin")), R"({"x":88.0,"y":38.0})");

  // A second card while a host does not move the window.
  auto again = card("setup", json{{"prepareOnly", false}, {"card", {{"x", 5}, {"y", 5}, {"width", 10}, {"height", 10}}}});
  ASSERT_TRUE(again);
  EXPECT_EQ(rec("setup").position, (shell::Position{176, 76}));

  // Releasing returns the window to its display's work area and reports the card from before.
  auto released = card("setup", json{{"prepareOnly", false}});
  EXPECT_EQ(text(released),
            R"({"bounded":false,"displayId":1,"card":{"x":100.0,"y":50.0,"width":800.0,"height":600.0},)"
            R"("viewportX":0.0,"viewportY":0.0,"viewportWidth":1920.0,"viewportHeight":1040.0})");
  EXPECT_EQ(rec("setup").position, (shell::Position{0, 0}));
  EXPECT_EQ(rec("setup").size, (shell::Size{3840, 2080}));
  EXPECT_TRUE(rec("setup").ignore_cursor_events);
  EXPECT_EQ(text(call(app, "setup", "first_run_card_window_origin")), "null");
}

TEST_F(CardWindows, CardBoundsAgainstThePage) {
  setup->begin_presentation();
  // The page is 800 x 600 logical pixels: two pixels past its edge are refused, and a zero width.
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 2}, {"y", 0}, {"width", 800}, {"height", 100}}}})),
            "error: Invalid setup card bounds");
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 0}, {"y", 0}, {"width", 0}, {"height", 100}}}})),
            "error: Invalid setup card bounds");
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 0}, {"y", -2}, {"width", 10}, {"height", 10}}}})),
            "error: Invalid setup card bounds");
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 0}, {"y", 0}, {"width", NAN}, {"height", 10}}}})),
            "error: Invalid setup card bounds");
  EXPECT_EQ(rec("setup").position, (shell::Position{200, 100}));
  // One pixel past it is accepted.
  EXPECT_EQ(text(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 1}, {"y", -1}, {"width", 800}, {"height", 100}}}})).substr(0, 15),
            R"({"bounded":true)");
}

TEST_F(CardWindows, MovingACardHost) {
  auto move = [&](std::string_view label, json x, json y) {
    return text(call(app, label, "move_first_run_card_window", json{{"x", x}, {"y", y}}));
  };
  // Caller first, then the step's bounds, then whether the window hosts a card.
  EXPECT_EQ(move("display-1", 99, 0), "error: Setup geometry requires the dedicated setup window");
  EXPECT_EQ(move("setup", 20.0001, 0), "error: Invalid setup movement");
  EXPECT_EQ(move("setup", 0, -20.5), "error: Invalid setup movement");
  EXPECT_EQ(move("setup", 20, -20), "error: Setup window is not movable");
  EXPECT_EQ(text(call(app, "setup", "move_first_run_card_window", json{{"x", "1"}, {"y", 0}})),
            "error: invalid args `x` for command `move_first_run_card_window`: invalid type: string \"1\", expected f64");

  setup->begin_presentation();
  ASSERT_TRUE(card("setup", json{{"prepareOnly", false}, {"card", {{"x", 100}, {"y", 100}, {"width", 200}, {"height", 100}}}}));
  const auto at = rec("setup").position;
  // A step is in logical pixels (scale 2) and is not kept on the screen.
  EXPECT_EQ(move("setup", 20, -20), "null");
  EXPECT_EQ(rec("setup").position, (shell::Position{at.x + 40, at.y - 40}));
  EXPECT_EQ(rec("setup").size, (shell::Size{448, 248}));
  // (0, 0) centres the window on its display's work area.
  EXPECT_EQ(move("setup", 0, 0), "null");
  EXPECT_EQ(rec("setup").position, (shell::Position{(3840 - 448) / 2, (2080 - 248) / 2}));
  EXPECT_EQ(rec("setup").evaluated_scripts.back(), "window.dispatchEvent(new Event('korvel:first-run-geometry-changed'))");
}

TEST_F(CardWindows, OriginIsTheSetupWindowsQuestion) {
  EXPECT_EQ(text(call(app, "display-1", "first_run_card_window_origin")),
            "error: Setup geometry requires the dedicated setup window");
  EXPECT_EQ(text(call(app, "setup", "first_run_card_window_origin")), "null");
}

}  // namespace
