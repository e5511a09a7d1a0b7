// get_ui_tree through the desktop action executor as the program composes it (no reader of its
// own given: the semantic window reader of the executor's desktop): the agent's request is read
// into a snapshot of the simulated window, admitted to the executor's registry, a repeat is
// answered briefly, and a read for evidence keeps the tree read beside it.
#include <gtest/gtest.h>

#include "app_lib/companion_core/desktop_actions/executor.hpp"
#include "app_lib/companion_core/desktop_semantic_registry.hpp"
#include "app_lib/desktop_consent/input_consent.hpp"
#include "base/async/runtime.hpp"
#include "peers/scoped_env.hpp"
#include "peers/temp_dir.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "shell/app.hpp"

namespace get_ui_tree_test {

using namespace app_lib::companion_core;
using nlohmann::json;

TEST(GetUiTree, TheExecutorReadsTheWindowThroughTheInstalledReader) {
  peers::TempDir dir{"korvel-get-ui-tree"};
  peers::ScopedEnv data{"XDG_DATA_HOME", (dir.path() / "data").string()};
  peers::ScopedEnv config{"XDG_CONFIG_HOME", (dir.path() / "config").string()};
  auto sim = std::make_shared<platform::desktop::Simulated>();
  auto tree = std::make_shared<platform::desktop::SimulatedTree>();
  sim->set_accessibility(tree);
  sim->set_process(4312, {.image_path = std::string("/usr/bin/mousepad"), .app_name = std::string("Mousepad")});
  auto window = sim->add_window({.pid = 4312, .visible = true, .cloaked = false, .title = "notes.txt - Mousepad",
                                 .frame = platform::desktop::Rect{0, 0, 640, 480}});
  platform::desktop::ElementProperties root;
  root.control_type = 50032;
  root.name = "notes.txt - Mousepad";
  root.bounds = platform::desktop::BoxD{0, 0, 640, 480};
  auto root_id = tree->add(root);
  platform::desktop::ElementProperties save;
  save.control_type = 50000;
  save.name = "Save";
  save.invoke = true;
  save.bounds = platform::desktop::BoxD{10, 10, 90, 40};
  tree->add(save, root_id);
  tree->set_window_root(window, root_id);

  base::async::Runtime rt{{.workers = 1, .blocking = 2}};
  desktop_semantic_registry::SemanticSnapshotRegistry registry{base::async::real_clock()};
  desktop_actions::ExecutorServices services;
  services.desktop = sim;
  services.runtime = &rt;
  services.registry = &registry;
  desktop_actions::Executor executor{services};
  shell::Context context;
  context.config.identifier = "ai.korvel.desktop.test";
  context.config.product_name = "Korvel";
  shell::App app(std::move(context));
  ASSERT_TRUE(app_lib::desktop_consent::write_consent(app, true));

  auto call = [&](json params) {
    desktop_actions::DesktopRequest request{"get_ui_tree", std::move(params), std::string("exec-1"), std::nullopt, nullptr};
    return rt.block_on(desktop_actions::execute_desktop_action(executor, request, app));
  };
  auto first = call({{"window_id", "4312:1"}, {"allow_unchanged", true}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["window_id"], "4312:1");
  EXPECT_EQ((*first)["app_name"], "Mousepad");
  ASSERT_EQ((*first)["elements"].size(), 2u);
  EXPECT_EQ((*first)["elements"][1]["title"], "Save");
  EXPECT_EQ(registry.size(), 1u);
  auto second = call({{"window_id", "4312:1"}, {"allow_unchanged", true}});
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["status"], "unchanged");
  EXPECT_EQ((*second)["snapshot_id"], (*first)["snapshot_id"]);
  // A read for evidence is kept beside the tree read of the same window, which stays addressable.
  auto evidence = call({{"window_id", "4312:1"}, {"purpose", "evidence"}});
  ASSERT_TRUE(evidence) << evidence.error();
  EXPECT_NE((*evidence)["snapshot_id"], (*first)["snapshot_id"]);
  EXPECT_EQ(registry.size(), 2u);
  EXPECT_EQ(call({{"window_id", "desktop"}}).error(), "the desktop icon list is not available");
}

}  // namespace get_ui_tree_test
