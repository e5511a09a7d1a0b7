// The hit test of a rendered click against a real application in a private desktop session: the
// GTK3 probe form's Save button under the click's point is taken for a step that expects it and
// refused for one that expects the form's Cancel button.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "app_lib/companion_core/desktop_element_at_point.hpp"
#include "app_lib/companion_core/presentation_delivery/commands.hpp"
#include "app_lib/companion_core/presentation_delivery/registry.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "app_lib/windows_ui_tree.hpp"
#include "base/async/runtime.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace point_target_real_test {

using namespace app_lib;
using namespace app_lib::companion_core;
namespace delivery = presentation_delivery;
using desktop_waits::eventually;

TEST(RealPointTarget, TheProbesButtonUnderAClickIsTakenOnlyForTheStepThatExpectsIt) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  std::shared_ptr<platform::desktop::Desktop> desktop = *opened;
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/probe_window.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", probe, "form"}, "ready"));
  std::optional<windows_desktop_windows::ListedWindow> form;
  std::optional<windows_ui_tree::NodeBounds> save;
  ASSERT_TRUE(eventually([&] {
    auto windows = windows_desktop_windows::list_windows(*desktop);
    if (!windows) return false;
    for (auto& w : *windows) {
      if (w.title.starts_with("Probe form")) form = w;
    }
    if (!form) return false;
    auto tree = windows_ui_tree::read_tree(*desktop, form->hwnd, {2000, 3000, 20}, {}, false);
    if (!tree) return false;
    for (const auto& n : tree->nodes) {
      if (n.control_type == "Button" && n.name == "Save" && n.bounds) save = n.bounds;
    }
    return save.has_value();
  })) << "the form's Save button was not read";

  base::async::Runtime runtime{base::async::Runtime::Options{1, 2, 0}};
  auto registry = std::make_shared<delivery::PresentationDeliveryRegistry>();
  const desktop_element_at_point::Point point{save->x + save->width / 2, save->y + save->height / 2};
  // A click step that expects `label` on the form, rendered at the Save button's centre.
  auto hit_test = [&](const std::string& presentation, const std::string& label) {
    event_receiver::AcknowledgementPlan plan;
    plan.presentation_id = presentation;
    plan.steps.push_back(event_receiver::StepExpectation{
        .step_id = "s1",
        .native_action = "click_point",
        .expected_element = event_receiver::ExpectedElement{label, "Button"},
        .display_id = 0,
        .capture_fresh_for = std::nullopt,
        .expected_native_target = std::pair{static_cast<std::int32_t>(form->pid), static_cast<std::uint32_t>(form->hwnd)}});
    EXPECT_TRUE(registry->insert_delivery(delivery::make_pending_delivery(plan, "ex", std::nullopt, 0, registry->clock().now()), plan));
    delivery::PresentationAcknowledgement ack;
    ack.presentation_id = presentation;
    ack.execution_id = "ex";
    ack.step_id = "s1";
    ack.interaction_action = "click_point";
    ack.interaction_params = nlohmann::json{{"x", point.x}, {"y", point.y}};
    return boost::asio::co_spawn(runtime.executor(),
                                 desktop_element_at_point::verify_point_target(desktop, runtime, *registry, ack, point),
                                 boost::asio::use_future)
        .get();
  };
  auto taken = hit_test("p1", "Save");
  ASSERT_TRUE(taken) << taken.error();
  EXPECT_EQ(taken->window, (std::pair<std::int64_t, std::uint64_t>{form->pid, form->hwnd}));
  auto refused = hit_test("p2", "Cancel");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), desktop_element_at_point::kControlChanged);
}

}  // namespace point_target_real_test
