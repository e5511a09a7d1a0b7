// The steps of a window read on their own: element ids, which elements are listed and their
// listed parents, label pairing by geometry, folding repeated siblings, and browser warming on the
// simulated tree in virtual time.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantics_ids.hpp"
#include "app_lib/companion_core/desktop_semantics_labels.hpp"
#include "app_lib/companion_core/desktop_semantics_siblings.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_describe.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_warming.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace reader_steps_test {

using namespace app_lib::companion_core;
using namespace std::chrono_literals;
using app_lib::windows_ui_tree::UiTreeNode;

TEST(ElementIds, PrefixTokenAndNoRepeats) {
  const auto snapshot = desktop_semantics_ids::new_snapshot_id();
  ASSERT_EQ(snapshot.size(), 36u);
  EXPECT_EQ(snapshot[14], '4');
  auto ids = desktop_semantics_ids::new_element_ids("uia", snapshot);
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    auto id = desktop_semantics_ids::next_element_id(ids);
    EXPECT_TRUE(std::regex_match(id, std::regex("uia:" + snapshot.substr(0, 8) + ":[0-9a-f]{8}"))) << id;
    EXPECT_TRUE(seen.insert(id).second);
  }
  EXPECT_EQ(desktop_semantics_ids::new_element_ids("uia", "abc").token, "abc");
}

UiTreeNode row(std::string role, std::optional<std::size_t> parent = std::nullopt, std::uint8_t depth = 1) {
  UiTreeNode n;
  n.control_type = std::move(role);
  n.parent = parent;
  n.depth = depth;
  n.enabled = true;
  n.focused = false;
  return n;
}

TEST(Listing, WhichElementsAreListed) {
  using desktop_semantics_uia_describe::is_listed;
  EXPECT_TRUE(is_listed(row("Pane", std::nullopt, 0)));
  auto plain = row("Pane", 0);
  EXPECT_FALSE(is_listed(plain));
  plain.actions = {"reveal"};
  EXPECT_FALSE(is_listed(plain));
  plain.actions = {"scroll"};
  EXPECT_TRUE(is_listed(plain));
  auto named = row("Text", 0);
  named.name = "Hello";
  EXPECT_TRUE(is_listed(named));
  auto described = row("Pane", 0);
  described.help_text = " \t ";
  EXPECT_FALSE(is_listed(described));
  described.help_text = "tip";
  EXPECT_TRUE(is_listed(described));
  auto disabled = row("Pane", 0);
  disabled.enabled = false;
  EXPECT_TRUE(is_listed(disabled));
  auto password = row("Edit", 0);
  password.is_password = true;
  EXPECT_TRUE(is_listed(password));
  auto expandable = row("Group", 0);
  expandable.expand_state = "collapsed";
  EXPECT_TRUE(is_listed(expandable));
}

TEST(Listing, NearestListedAncestorSkipsUnlistedRows) {
  std::vector<UiTreeNode> rows = {row("Window", std::nullopt, 0), row("Pane", 0), row("Button", 1, 2), row("Pane", 1, 2)};
  auto links = desktop_semantics_uia_describe::nearest_listed_ancestors(rows, {true, false, true, true});
  EXPECT_EQ(links, (desktop_semantics_uia_describe::Links{std::nullopt, 0, 0, 0}));
}

// ---- label pairing ----

struct LabelSet {
  std::vector<desktop_semantics_labels::LabelCandidate> candidates;
  desktop_semantics_labels::Links ancestors;
  LabelSet() { add("Window", {}, 0, 0, 800, 600, "Form", std::nullopt); }
  std::size_t add(std::string role, std::vector<std::string> actions, double x, double y, double w, double h,
                  std::optional<std::string> title, std::optional<std::size_t> parent = 0) {
    desktop_semantics_labels::LabelCandidate c;
    c.listed = true;
    c.role = std::move(role);
    c.stateful = std::ranges::any_of(actions, [](auto& a) { return a != "invoke"; });
    c.actionable = !actions.empty();
    c.bounds_usable = true;
    c.x = x, c.y = y, c.width = w, c.height = h;
    c.title = std::move(title);
    c.ancestor = parent;
    candidates.push_back(c);
    ancestors.push_back(parent);
    return candidates.size() - 1;
  }
  std::vector<std::optional<std::string>> pair() { return desktop_semantics_labels::pair_labels(candidates, ancestors); }
};
struct Labels : ::testing::Test, LabelSet {};

TEST_F(Labels, ToggleTakesTheTextOnItsRightWithinTwiceItsTolerance) {
  auto box = add("CheckBox", {"toggle"}, 100, 100, 20, 20, std::nullopt);
  auto near = add("Text", {}, 160, 102, 80, 16, "  Remember me ");
  EXPECT_EQ(pair()[box], "Remember me");
  candidates[near].x = 161;  // gap 41 > 2 * 20
  EXPECT_EQ(pair()[box], std::nullopt);
  candidates[near].x = 20;  // on the left
  EXPECT_EQ(pair()[box], std::nullopt);
}

TEST_F(Labels, SideBeforeAboveAndEachTextOnce) {
  auto edit = add("Edit", {"setvalue"}, 200, 100, 200, 24, std::nullopt);
  auto above = add("Text", {}, 200, 80, 60, 16, "Above");
  add("Text", {}, 150, 104, 40, 16, "Left");
  EXPECT_EQ(pair()[edit], "Left");
  candidates[above].x = 230;  // left edges 30 apart > tolerance 24
  candidates.pop_back();
  ancestors.pop_back();
  EXPECT_EQ(pair()[edit], std::nullopt);
  candidates[above].x = 210;
  EXPECT_EQ(pair()[edit], "Above");

  LabelSet row;
  auto a = row.add("Edit", {"setvalue"}, 100, 100, 100, 24, std::nullopt);
  auto b = row.add("Edit", {"setvalue"}, 300, 100, 100, 24, std::nullopt);
  row.add("Text", {}, 50, 104, 40, 16, "First");
  row.add("Text", {}, 250, 104, 40, 16, "Second");
  auto labels = row.pair();
  EXPECT_EQ(labels[a], "First");
  EXPECT_EQ(labels[b], "Second");
}

TEST_F(Labels, KinshipAndWhoTakesPart) {
  auto group = add("Group", {}, 0, 300, 800, 300, std::nullopt);
  auto far_group = add("Group", {}, 0, 0, 800, 300, std::nullopt);
  auto deep = add("Group", {}, 0, 0, 800, 300, std::nullopt, far_group);
  auto deeper = add("Group", {}, 0, 0, 800, 300, std::nullopt, deep);
  auto edit = add("Edit", {"setvalue"}, 200, 400, 200, 24, std::nullopt, group);
  add("Text", {}, 150, 404, 40, 16, "Stranger", deeper);  // shares only the window, four levels up
  EXPECT_EQ(pair()[edit], std::nullopt);
  candidates.back().ancestor = ancestors.back() = group;
  EXPECT_EQ(pair()[edit], "Stranger");

  desktop_semantics_labels::LabelCandidate c;
  c.listed = true;
  c.role = "CheckBox";
  c.stateful = c.actionable = c.bounds_usable = true;
  c.width = c.height = 10;
  c.title = "   ";
  EXPECT_TRUE(desktop_semantics_labels::needs_label(c));
  c.secure = true;
  EXPECT_FALSE(desktop_semantics_labels::needs_label(c));
  c.secure = false;
  c.title = "Remember me";
  EXPECT_FALSE(desktop_semantics_labels::needs_label(c));
  c.role = "Text";
  c.stateful = c.actionable = false;
  EXPECT_TRUE(desktop_semantics_labels::is_label_text(c));
  c.actionable = true;  // a clickable text
  EXPECT_FALSE(desktop_semantics_labels::is_label_text(c));
  c.actionable = false;
  c.bounds_usable = false;
  EXPECT_FALSE(desktop_semantics_labels::is_label_text(c));
  EXPECT_TRUE(desktop_semantics_labels::is_form_control_role("EDIT"));
  EXPECT_FALSE(desktop_semantics_labels::is_form_control_role("TextBox"));
}

TEST(LabelCandidates, MinimizedWindowsLendAndBorrowNothing) {
  auto edit = row("Edit", 0);
  edit.actions = {"setvalue"};
  edit.bounds = app_lib::windows_ui_tree::NodeBounds{1, 2, 3, 4};
  auto c = desktop_semantics_labels::label_candidates({row("Window", std::nullopt, 0), edit}, {std::string("W"), std::nullopt},
                                                      {true, true}, {std::nullopt, 0}, false);
  EXPECT_TRUE(c[1].bounds_usable && c[1].stateful && c[1].actionable);
  EXPECT_EQ(c[1].height, 4);
  c = desktop_semantics_labels::label_candidates({row("Window", std::nullopt, 0), edit}, {std::string("W"), std::nullopt},
                                                 {true, true}, {std::nullopt, 0}, true);
  EXPECT_FALSE(c[1].bounds_usable);
  EXPECT_EQ(c[1].height, 0);
}

TEST(ElementSummary, TextsCutAt60) {
  using desktop_semantics_labels::element_summary;
  auto s = element_summary(nlohmann::json{{"id", "a"}, {"title", " Save \t as "}}, "title");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->text, "Save as");
  EXPECT_EQ(s->role, "");
  EXPECT_EQ(element_summary(nlohmann::json{{"id", "a"}, {"title", std::string(60, 'x')}}, "title")->text, std::string(60, 'x'));
  EXPECT_EQ(element_summary(nlohmann::json{{"id", "a"}, {"title", std::string(61, 'x')}}, "title")->text,
            std::string(60, 'x') + "...");
  EXPECT_FALSE(element_summary(nlohmann::json{{"title", "x"}}, "title"));
  EXPECT_FALSE(element_summary(nlohmann::json{{"id", "a"}}, "title"));
}

// ---- repeated siblings ----

struct Siblings {
  desktop_semantics_siblings::Links parents{std::nullopt};
  std::vector<std::string> roles{"Window"};
  std::vector<bool> listed{true}, named{true}, stateful{false};
  std::size_t add(std::string role, std::optional<std::size_t> parent, bool is_named = true, bool is_stateful = false,
                  bool is_listed = true) {
    parents.push_back(parent);
    roles.push_back(std::move(role));
    listed.push_back(is_listed);
    named.push_back(is_named);
    stateful.push_back(is_stateful);
    return roles.size() - 1;
  }
  desktop_semantics_siblings::Omission run() {
    return desktop_semantics_siblings::omit_repeated_siblings(parents, roles, listed, named, stateful);
  }
};

TEST(RepeatedSiblings, FiveOfARoleUnderOneParent) {
  Siblings s;
  auto list = s.add("List", 0);
  std::vector<std::size_t> items;
  for (int i = 0; i < 12; ++i) items.push_back(s.add("ListItem", list));
  auto inner = s.add("Text", items[9]);
  auto out = s.run();
  ASSERT_EQ(out.groups.size(), 1u);
  EXPECT_EQ(out.groups[0].shown, 5u);
  EXPECT_EQ(out.groups[0].total, 12u);
  EXPECT_EQ(out.groups[0].omitted, std::vector<std::size_t>(items.begin() + 5, items.end()));
  EXPECT_FALSE(out.omitted[items[4]]);
  EXPECT_TRUE(out.omitted[items[5]]);
  EXPECT_TRUE(out.omitted[inner]);
  EXPECT_FALSE(out.omitted[0]);
}

TEST(RepeatedSiblings, WhatIsNeverCounted) {
  Siblings s;
  for (int i = 0; i < 12; ++i) s.add("CheckBox", 0, true, true);
  for (int i = 0; i < 12; ++i) s.add("Pane", 0, false);
  auto out = s.run();
  EXPECT_TRUE(out.groups.empty());
  EXPECT_EQ(std::ranges::count(out.omitted, true), 0);

  Siblings named;
  for (int i = 0; i < 12; ++i) named.add("Pane", 0);
  EXPECT_EQ(named.run().groups.at(0).shown, 5u);

  // A row holding a field still counts; a named group holding one does not.
  Siblings rows;
  std::vector<std::size_t> data, groups;
  for (int i = 0; i < 7; ++i) {
    data.push_back(rows.add("DataItem", 0));
    rows.add("Edit", data.back(), false, true);
    groups.push_back(rows.add("Group", 0));
    rows.add("Edit", groups.back(), false, true);
  }
  out = rows.run();
  ASSERT_EQ(out.groups.size(), 1u);
  EXPECT_EQ(out.groups[0].role, "DataItem");
  EXPECT_EQ(out.groups[0].total, 7u);

  // Unlisted rows are neither counted nor omitted, even below an omitted one.
  Siblings mixed;
  std::vector<std::size_t> items;
  for (int i = 0; i < 6; ++i) items.push_back(mixed.add("ListItem", 0));
  auto hidden = mixed.add("Text", items[5], true, false, false);
  auto second = mixed.add("listitem", 0);
  out = mixed.run();
  EXPECT_TRUE(out.omitted[items[5]]);
  EXPECT_FALSE(out.omitted[hidden]);
  EXPECT_FALSE(out.omitted[second]);
}

// ---- browser warming ----

struct Warming : ::testing::Test {
  platform::desktop::Simulated desktop;
  std::shared_ptr<platform::desktop::SimulatedTree> tree = std::make_shared<platform::desktop::SimulatedTree>();
  desktop_semantics_uia_warming::WarmUpList list;
  platform::desktop::WindowHandle window = 0;
  std::uint64_t root = 0, document = 0;
  Warming() {
    desktop.set_accessibility(tree);
    window = desktop.add_window({.pid = 40, .visible = true, .title = "Page"});
  }
  static platform::desktop::ElementProperties props(int type, std::optional<std::string> name,
                                                    std::optional<std::string> class_name = std::nullopt) {
    platform::desktop::ElementProperties p;
    p.control_type = type;
    p.name = std::move(name);
    p.class_name = std::move(class_name);
    p.bounds = platform::desktop::BoxD{0, 0, 100, 100};
    p.enabled = true;
    return p;
  }
  void browser(std::string frame_class, std::optional<std::string> title) {
    root = tree->add(props(50032, "Page - Browser", frame_class));
    document = tree->add(props(50030, std::move(title)), root);
    tree->set_window_root(window, root);
  }
  std::expected<desktop_semantics_uia_warming::WarmedRead, std::string> read() {
    return desktop_semantics_uia_warming::read_with_warming(desktop, window, {1000, 2000, 20}, nullptr, false, list);
  }
};

TEST_F(Warming, AnEmptyPageIsReadAgainForThreeSecondsThenOnceWhileOnTheList) {
  browser("Chrome_WidgetWin_1", "Example page");
  const auto start = desktop.elapsed();
  auto first = read();
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(first->accessibility_warming);
  EXPECT_GE(desktop.elapsed() - start, 2850ms);
  EXPECT_LE(desktop.elapsed() - start, 3000ms);
  EXPECT_EQ(tree->children_calls(document), 20);
  EXPECT_TRUE(list.contains(window));

  const auto again = desktop.elapsed();
  auto second = read();
  EXPECT_TRUE(second->accessibility_warming);
  EXPECT_EQ(desktop.elapsed(), again);
  EXPECT_EQ(tree->children_calls(document), 21);

  tree->add(props(50000, "Go"), document);
  auto ready = read();
  EXPECT_FALSE(ready->accessibility_warming);
  EXPECT_FALSE(list.contains(window));
}

TEST_F(Warming, PageFillsDuringTheWait) {
  browser("chromium", "Example page");  // an X11 browser frame
  desktop.at(400ms, [&](platform::desktop::Simulated&) { tree->add(props(50000, "Go"), document); });
  auto read_now = read();
  EXPECT_FALSE(read_now->accessibility_warming);
  EXPECT_EQ(read_now->read.nodes.size(), 3u);
  EXPECT_EQ(tree->children_calls(document), 4);
}

TEST_F(Warming, ReadyAtOnce) {
  const std::pair<std::optional<std::string>, const char*> cases[] = {
      {"about:blank", "Chrome_WidgetWin_1"}, {std::nullopt, "Chrome_WidgetWin_1"}, {"Page", "Notepad"}};
  for (const auto& [title, frame] : cases) {
    tree = std::make_shared<platform::desktop::SimulatedTree>();
    desktop.set_accessibility(tree);
    list.settle(window, true);
    browser(frame, title);
    auto r = read();
    EXPECT_FALSE(r->accessibility_warming) << frame;
    EXPECT_EQ(tree->children_calls(document), 1);
    EXPECT_FALSE(list.contains(window));
  }
}

TEST_F(Warming, EmptyBrowserFrameOrRenderWidgetWithoutADocument) {
  root = tree->add(props(50032, "Browser", "firefox-esr"));
  tree->set_window_root(window, root);
  list.settle(window, true);  // on the list: one walk
  EXPECT_TRUE(read()->accessibility_warming);
  std::vector<UiTreeNode> rows(2);
  rows[0].class_name = "Chrome_WidgetWin_1";
  rows[1].class_name = "Chrome_RenderWidgetHostHWND";
  rows[1].depth = 1;
  rows[1].child_count = 0;
  EXPECT_TRUE(desktop_semantics_uia_warming::still_warming(rows));
  rows[1].child_count = 2;
  EXPECT_FALSE(desktop_semantics_uia_warming::still_warming(rows));
  rows[1].child_count.reset();
  EXPECT_FALSE(desktop_semantics_uia_warming::still_warming(rows));
}

TEST(WarmUpList, TheSixtyFifthPushesOutTheOldest) {
  desktop_semantics_uia_warming::WarmUpList list;
  for (platform::desktop::WindowHandle w = 1; w <= 65; ++w) list.settle(w, true);
  EXPECT_EQ(list.size(), 64u);
  EXPECT_FALSE(list.contains(1));
  EXPECT_TRUE(list.contains(2));
  EXPECT_TRUE(list.contains(65));
  list.settle(2, false);
  EXPECT_FALSE(list.contains(2));
}

}  // namespace reader_steps_test
