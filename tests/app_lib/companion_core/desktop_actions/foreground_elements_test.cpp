// A foreground step aimed at a snapshot element, as the executor serves cursor control on the
// simulated desktop: the element scrolled through the application (or left to the pointer), its
// live rectangle to aim at, the execution and consent they need, and a worker that fails on its
// thread.
#include "../../desktop_semantics/semantic_fixture.hpp"

#include <stdexcept>

#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/companion_core/event_receiver/state.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "shell/app.hpp"

namespace foreground_elements_test {

using namespace app_lib::companion_core::desktop_actions;
using nlohmann::json;
using semantic_fixture::ElementProperties;
using semantic_fixture::WindowFacts;
using Rect = std::array<double, 4>;

shell::App make_app() {
  shell::Context context;
  context.config.identifier = "ai.korvel.desktop.test";
  context.config.product_name = "Korvel";
  return shell::App(std::move(context));
}

struct ForegroundElements : semantic_fixture::SemanticDesktop {
  peers::TempDir dir{"korvel-foreground-elements"};
  peers::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  peers::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  base::async::Runtime rt{{.workers = 1, .blocking = 2}};
  shell::App app = make_app();
  // The fixture owns the desktop; the executor shares it without owning it.
  std::shared_ptr<platform::desktop::Desktop> shared{std::shared_ptr<void>(), &desktop};
  Executor executor{services()};

  ExecutorServices services() {
    ExecutorServices s;
    s.desktop = shared;
    s.runtime = &rt;
    s.registry = &registry;
    return s;
  }
  void allow() { ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, true)); }
  DesktopRequest request(json params, std::optional<std::string> execution = std::string("exec")) {
    return DesktopRequest{"scroll_at", std::move(params), std::move(execution), std::nullopt, nullptr};
  }
  std::shared_ptr<app_lib::companion_core::event_receiver::EventReceiverState> state() {
    auto made = std::make_shared<app_lib::companion_core::event_receiver::EventReceiverState>();
    made->app = app;
    return made;
  }
  std::expected<std::optional<json>, std::string> scroll(json params, std::optional<std::string> execution = "exec") {
    return rt.block_on(executor.scroll_through_application(request(std::move(params), std::move(execution)), state()));
  }
  std::expected<Rect, std::string> rect(std::optional<std::string> execution = "exec") {
    return rt.block_on(executor.semantic_target_rect(request(json{{"semantic_target", target_json()}}, std::move(execution)),
                                                     state()));
  }
  static json target_json() { return {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}}; }
  static json scroll_params(const char* direction) {
    return {{"semantic_target", target_json()}, {"direction", direction}, {"amount", "page"}};
  }
};

TEST_F(ForegroundElements, EachNeedsTheExecutionAndTheControlConsent) {
  const std::string no_consent = "Korvel has not been allowed to control the keyboard and mouse on this computer. ";
  EXPECT_EQ(scroll(scroll_params("down"), std::nullopt).error(), kActionsNeedExecution);
  EXPECT_EQ(rect(std::nullopt).error(), kActionsNeedExecution);
  EXPECT_TRUE(scroll(scroll_params("down")).error().starts_with(no_consent));
  EXPECT_TRUE(rect().error().starts_with(no_consent));
  allow();
  EXPECT_EQ(scroll(json{{"direction", "down"}}).error().rfind("invalid semantic target: ", 0), 0u);
  EXPECT_EQ(scroll(scroll_params("sideways")).error(), "scroll direction must be up, down, left or right");
  EXPECT_TRUE(tree->acts().empty());
}

TEST_F(ForegroundElements, TheElementScrollsItselfOrIsLeftToThePointer) {
  allow();
  tree->update(button, [](ElementProperties& p) { p.scroll = true; });
  admit(button, {1});
  tree->set_scrollable(button, platform::desktop::Scrollable{false, true});
  auto down = scroll(scroll_params("down"));
  ASSERT_TRUE(down && *down) << (down ? "not handled" : down.error());
  EXPECT_EQ((**down)["action"], "scroll");
  EXPECT_EQ((**down)["amount"], "page");
  EXPECT_EQ((**down)["moves_system_cursor"], false);
  // Sideways on a region that scrolls only vertically: the pointer's turn.
  auto sideways = scroll(scroll_params("right"));
  ASSERT_TRUE(sideways) << sideways.error();
  EXPECT_EQ(*sideways, std::nullopt);
  // Another execution's snapshot is not scrolled.
  EXPECT_EQ(scroll(scroll_params("down"), "other").error(), "semantic snapshot belongs to another execution");
}

TEST_F(ForegroundElements, TheLiveRectangleOfAVisibleElement) {
  allow();
  auto live = rect();
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, (Rect{100, 100, 60, 20}));
  // Covered by another application's window: its window is raised first.
  const auto editor =
      desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{50, 50, 300, 200}});
  live = rect();
  ASSERT_TRUE(live) << live.error();
  EXPECT_EQ(*live, (Rect{100, 100, 60, 20}));
  desktop.bring_to_top(editor);
  desktop.refuse_foreground(form);
  EXPECT_EQ(rect().error(),
            "semantic target is behind Editor; do not retry this - ask the user to move or close Editor, and do not fall "
            "back to a screenshot for a control the tree already describes");
}

TEST_F(ForegroundElements, AWorkerThatFailsOnItsThreadIsNamed) {
  allow();
  tree->on_call([] { throw std::runtime_error("reader gone"); });
  const auto scrolled = scroll(scroll_params("down"));
  ASSERT_FALSE(scrolled);
  EXPECT_TRUE(scrolled.error().starts_with("semantic scroll worker failed: task ")) << scrolled.error();
  EXPECT_NE(scrolled.error().find("panicked with message \"reader gone\""), std::string::npos) << scrolled.error();
  const auto aimed = rect();
  ASSERT_FALSE(aimed);
  EXPECT_TRUE(aimed.error().starts_with("semantic pointer worker failed: task ")) << aimed.error();
}

}  // namespace foreground_elements_test
