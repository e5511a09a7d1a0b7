// The bounded walk of a window's accessibility tree on the simulated tree: budgets, problems
// counted without ending the walk, off-screen subtrees read last, secret fields not descended.
#include <gtest/gtest.h>

#include "app_lib/windows_ui_tree.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace tree_walk_test {

using namespace app_lib::windows_ui_tree;
using namespace std::chrono_literals;
using platform::desktop::BoxD;
using platform::desktop::CallError;
using platform::desktop::CallFault;
using platform::desktop::ElementProperties;

ElementProperties element(int type, std::string name, BoxD box = {0, 0, 10, 10}, bool offscreen = false) {
  ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.bounds = box;
  p.offscreen = offscreen;
  p.enabled = true;
  return p;
}

struct TreeWalk : ::testing::Test {
  platform::desktop::Simulated desktop;
  std::shared_ptr<platform::desktop::SimulatedTree> tree = std::make_shared<platform::desktop::SimulatedTree>();
  platform::desktop::WindowHandle window = 0;
  std::uint64_t root = 0;
  TreeWalk() {
    desktop.set_accessibility(tree);
    window = desktop.add_window({.pid = 40, .visible = true, .title = "Form"});
    root = tree->add(element(50032, "Form", {0, 0, 400, 300}));
    tree->set_window_root(window, root);
  }
  std::expected<UiTreeRead, std::string> walk(ReadLimits limits, bool keep_offscreen = false,
                                              StopDescending stop = nullptr) {
    return read_tree(desktop, window, limits, stop, keep_offscreen);
  }
  static std::vector<std::string> names(const UiTreeRead& read) {
    std::vector<std::string> out;
    for (const auto& n : read.nodes) out.push_back(n.name.value_or("?"));
    return out;
  }
};

constexpr ReadLimits kWide{1000, 2000, 20};

TEST_F(TreeWalk, WalksDepthFirstInDocumentOrderWithPathsAndCounts) {
  auto pane = tree->add(element(50033, "pane"), root);
  tree->add(element(50000, "OK"), pane);
  tree->add(element(50000, "Cancel"), pane);
  tree->add(element(50004, "Name"), root);
  auto read = walk(kWide);
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(names(*read), (std::vector<std::string>{"Form", "pane", "OK", "Cancel", "Name"}));
  EXPECT_EQ(read->nodes[3].path, (std::vector<std::size_t>{0, 1}));
  EXPECT_EQ(read->nodes[3].parent, 1u);
  EXPECT_EQ(read->nodes[0].child_count, 2u);
  EXPECT_EQ(read->nodes[1].control_type, "Pane");
  EXPECT_FALSE(read->depth_limited || read->node_limited || read->time_limited);
  EXPECT_GE(tree->last_call_time(), 500ms);  // a call bound below 500 ms is raised
}

TEST_F(TreeWalk, BudgetsOfTimeNodesAndDepth) {
  auto pane = tree->add(element(50033, "pane"), root);
  tree->add(element(50000, "deep"), pane);
  tree->add(element(50000, "side"), root);

  auto no_time = walk({1000, 0, 20});
  ASSERT_TRUE(no_time);
  EXPECT_TRUE(no_time->time_limited);
  EXPECT_TRUE(no_time->nodes.empty());
  EXPECT_EQ(tree->children_calls(root), 0);

  auto one = walk({1, 2000, 20});
  ASSERT_TRUE(one);
  EXPECT_EQ(names(*one), (std::vector<std::string>{"Form"}));
  EXPECT_TRUE(one->node_limited);
  EXPECT_EQ(one->nodes[0].unread_children, 2u);
  EXPECT_TRUE(one->nodes[0].children_truncated);

  auto shallow = walk({1000, 2000, 1});
  ASSERT_TRUE(shallow);
  EXPECT_EQ(names(*shallow), (std::vector<std::string>{"Form", "pane", "side"}));
  EXPECT_TRUE(shallow->depth_limited);
  EXPECT_EQ(shallow->nodes[1].child_count, 1u);
  EXPECT_TRUE(shallow->nodes[1].children_truncated);

  // Each call costs 300 ms of the walk's clock: the budget stops it between elements.
  tree->on_call([&] { desktop.sleep_for(300ms); });
  auto slow = walk({1000, 700, 20});
  ASSERT_TRUE(slow);
  EXPECT_TRUE(slow->time_limited);
  EXPECT_LT(slow->nodes.size(), 4u);
}

TEST_F(TreeWalk, ProblemsAreCountedAndTheWalkGoesOn) {
  auto gone = tree->add(element(50000, "gone"), root);
  tree->add(element(50000, "next"), root);
  auto list = tree->add(element(50008, "list"), root);
  tree->fail_fetch(gone, CallError{CallFault::Gone, "x"});
  tree->fail_children(list, CallError{CallFault::Timeout, "slow"});
  auto read = walk(kWide);
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read), (std::vector<std::string>{"Form", "next", "list"}));
  EXPECT_EQ(read->read_errors, (std::map<std::string, std::uint64_t>{
                                   {"child: element gone (UIA_E_ELEMENTNOTAVAILABLE)", 1},
                                   {"children: no answer in time (UIA_E_TIMEOUT)", 1}}));
  EXPECT_TRUE(read->nodes[0].children_truncated);
  EXPECT_TRUE(read->nodes[2].children_truncated);
}

TEST_F(TreeWalk, OffscreenItemsAreSkippedAndOffscreenSubtreesComeLast) {
  auto list = tree->add(element(50008, "list"), root);
  tree->add(element(50007, "visible row"), list);
  tree->add(element(50007, "hidden row", {0, 0, 10, 10}, true), list);
  auto panel = tree->add(element(50033, "hidden panel", {0, 0, 10, 10}, true), list);
  tree->add(element(50000, "inside panel"), panel);
  tree->add(element(50000, "button after"), root);

  auto read = walk(kWide);
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read),
            (std::vector<std::string>{"Form", "list", "visible row", "button after", "hidden panel", "inside panel"}));
  EXPECT_EQ(read->skipped_offscreen_items, 1u);
  EXPECT_EQ(read->nodes[1].unread_children, 1u);
  EXPECT_TRUE(read->nodes[4].deferred);
  EXPECT_EQ(read->nodes[4].parent, 1u);

  auto lookup = walk(kWide, true);
  ASSERT_TRUE(lookup);
  EXPECT_EQ(lookup->skipped_offscreen_items, 0u);
  EXPECT_EQ(lookup->nodes.size(), 7u);
}

TEST_F(TreeWalk, PasswordFieldsAreNotDescendedAndTheirValueNeverTaken) {
  auto secret = element(50004, "PIN");
  secret.is_password = true;
  secret.value_pattern = true;
  secret.value = "1234";
  auto field = tree->add(secret, root);
  tree->add(element(50020, "inner"), field);
  auto plain = element(50004, "Name");
  plain.value_pattern = true;
  plain.value = "Ada";
  tree->add(plain, root);
  auto read = walk(kWide, false, [](const UiTreeNode& n) { return n.is_password; });
  ASSERT_TRUE(read);
  EXPECT_EQ(names(*read), (std::vector<std::string>{"Form", "PIN", "Name"}));
  EXPECT_FALSE(read->nodes[1].value);
  EXPECT_FALSE(read->nodes[1].child_count);
  EXPECT_EQ(tree->children_calls(field), 0);
  EXPECT_EQ(read->nodes[2].value, "Ada");
}

TEST_F(TreeWalk, NodeFieldsFromProperties) {
  ElementProperties p = element(50002, "Remember me", {5, 6, 5, 30});
  p.toggle = true;
  p.toggle_state = 2;
  p.invoke = true;
  p.expand_collapse = true;
  p.expand_state = 3;
  p.selection_item = true;
  auto n = element_actions_and_states(p, 0, 1, {0});
  EXPECT_EQ(n.control_type, "CheckBox");
  EXPECT_EQ(n.actions, (std::vector<std::string>{"invoke", "toggle", "select", "expand"}));
  EXPECT_EQ(n.toggle_state, "indeterminate");
  EXPECT_EQ(n.expand_state, "leaf");
  EXPECT_EQ(n.selected, false);
  EXPECT_FALSE(n.bounds);  // zero width
}

TEST_F(TreeWalk, SetupFailuresEndTheRead) {
  tree->fail_open("the accessibility bus is not available");
  EXPECT_EQ(walk(kWide).error(), "UI Automation is unavailable: the accessibility bus is not available");
  tree->fail_open(std::nullopt);
  EXPECT_EQ(read_tree(desktop, 999, kWide, nullptr, false).error(), "this window is not available to UI Automation: no such window");
  desktop.set_accessibility(nullptr);
  EXPECT_TRUE(walk(kWide).error().starts_with("UI Automation is unavailable: "));
}

}  // namespace tree_walk_test
