// The semantic window reader on the simulated desktop and tree: limits, targets, minimised
// windows, listing and folding, labels, secrets, budgets, evidence marks, and the repeat-read
// protocol with the registry, also through the inspection on the multi-threaded runtime.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantics_uia_read.hpp"
#include "base/json/text.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace window_reader_test {

using namespace app_lib::companion_core;
using namespace std::chrono_literals;
using base::json::Value;
using desktop_semantics_tree_read::InspectUiTreeParams;
using desktop_semantics_tree_read::ReadIdentity;
using desktop_semantics_tree_read::ReadPurpose;
using platform::desktop::BoxD;
using platform::desktop::ElementProperties;

struct Box {
  double x = 0, y = 0, width = 0, height = 0;
};
ElementProperties props(int type, std::optional<std::string> name, Box box) {
  ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.bounds = BoxD{box.x, box.y, box.x + box.width, box.y + box.height};
  p.enabled = true;
  p.focused = false;
  p.offscreen = false;
  return p;
}
constexpr int kButton = 50000, kCheckBox = 50002, kEdit = 50004, kListItem = 50007, kList = 50008, kText = 50020,
              kPane = 50033, kWindow = 50032;

struct Reader : ::testing::Test {
  platform::desktop::Simulated desktop;
  std::shared_ptr<platform::desktop::SimulatedTree> tree = std::make_shared<platform::desktop::SimulatedTree>();
  base::async::ManualClock clock;
  desktop_semantic_registry::SemanticSnapshotRegistry registry{clock};
  desktop_semantics_uia_warming::WarmUpList warm_up;
  platform::desktop::WindowHandle window = 0;
  std::uint64_t root = 0;

  Reader() {
    desktop.set_accessibility(tree);
    desktop.set_process(40, {.image_path = std::string("/usr/bin/form"), .app_name = std::string("Form")});
    window = desktop.add_window({.pid = 40, .visible = true, .class_name = "Form", .title = "Form",
                                 .frame = platform::desktop::Rect{0, 0, 800, 600}});
    root = tree->add(props(kWindow, "Form", {0, 0, 800, 600}));
    tree->set_window_root(window, root);
  }
  std::uint64_t add(int type, std::optional<std::string> name, Box box, std::uint64_t parent = 0,
                    const std::function<void(ElementProperties&)>& change = {}) {
    auto p = props(type, std::move(name), box);
    if (change) change(p);
    return tree->add(std::move(p), parent == 0 ? root : parent);
  }
  std::expected<Value, std::string> read(InspectUiTreeParams params = {}, ReadPurpose purpose = ReadPurpose::tree,
                                         std::string execution = "exec") {
    if (params.window_id.empty()) params.window_id = "40:1";
    return desktop_semantics_uia::read_window({desktop, registry, warm_up}, params, ReadIdentity{std::move(execution)},
                                              purpose);
  }
  static const Value* titled(const Value& snapshot, std::string_view title) {
    for (const auto& e : snapshot["elements"]) {
      if (e.contains("title") && e["title"] == title) return &e;
    }
    return nullptr;
  }
};

TEST_F(Reader, LimitsByPurpose) {
  struct Case {
    std::uint8_t depth;
    std::uint64_t nodes, timeout;
    ReadPurpose purpose;
    Value limits;
  } cases[] = {
      {0, 0, 10, ReadPurpose::tree, {{"max_depth", 1}, {"max_nodes", 1}, {"timeout_ms", 100}}},
      {50, 99999, 99999, ReadPurpose::tree, {{"max_depth", 20}, {"max_nodes", 2000}, {"timeout_ms", 3000}}},
      {50, 99999, 99999, ReadPurpose::lookup, {{"max_depth", 32}, {"max_nodes", 6000}, {"timeout_ms", 4000}}},
  };
  for (const auto& c : cases) {
    InspectUiTreeParams p;
    p.max_depth = c.depth;
    p.max_nodes.value = c.nodes;
    p.timeout_ms = c.timeout;
    auto s = read(p, c.purpose);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)["limits"], c.limits);
    EXPECT_EQ((*s)["coordinate_space"], "global_physical_pixels_top_left");
    EXPECT_EQ((*s)["app_name"], "Form");
    EXPECT_EQ((*s)["window_id"], "40:1");
  }
  InspectUiTreeParams scoped;
  scoped.scope = desktop_actions::ScopeTarget{"s", "e"};
  EXPECT_EQ(read(scoped).error(), "scoped native UIA reads are unsupported on Windows; read the whole window instead");
}

TEST_F(Reader, TargetsThatAreNotRead) {
  EXPECT_EQ(read({.window_id = "desktop"}).error(), "the desktop icon list is not available");
  EXPECT_EQ(read({.window_id = "40:9"}).error(), "window 40:9 is no longer open");
  const auto own_pid = static_cast<std::uint32_t>(::getpid());
  desktop.add_window({.pid = own_pid, .visible = true, .title = "Korvel", .frame = platform::desktop::Rect{0, 0, 300, 300}});
  const auto calls = tree->calls();
  EXPECT_EQ(read({.window_id = std::to_string(own_pid) + ":1"}).error(), "that window belongs to Korvel and cannot be controlled");
  EXPECT_EQ(tree->calls(), calls);
  EXPECT_EQ(registry.size(), 0u);
}

TEST_F(Reader, AMinimizedWindowIsMinimizedAgainAfterTheRead) {
  add(kButton, "Save", {10, 10, 80, 30});
  desktop.update(window, [](auto& f) { f.iconic = true; });
  auto s = read();
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(titled(*s, "Save"));
  EXPECT_TRUE(desktop.facts_of(window).iconic);

  tree->fail_open("the accessibility bus is not available");
  EXPECT_EQ(read().error(), "UI Automation is unavailable: the accessibility bus is not available");
  EXPECT_TRUE(desktop.facts_of(window).iconic);

  desktop.refuse_restore(window);
  EXPECT_EQ(read().error(), "40:1 stayed minimized; it could not be shown without taking focus");
}

TEST_F(Reader, SnapshotShapeIdsAndParents) {
  auto pane = add(kPane, std::nullopt, {0, 0, 800, 100});
  add(kButton, "Save", {10, 10, 80, 30}, pane);
  add(kButton, "  ", {100, 10, 80, 30}, pane);  // blank name, no action: not listed
  auto s = read();
  ASSERT_TRUE(s) << s.error();
  const std::string id = (*s)["snapshot_id"];
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}")));
  const auto& elements = (*s)["elements"];
  ASSERT_EQ(elements.size(), 2u);
  for (const auto& e : elements) {
    EXPECT_TRUE(std::regex_match(std::string(e["id"]), std::regex("uia:" + id.substr(0, 8) + ":[0-9a-f]{8}")));
  }
  EXPECT_EQ(elements[0]["title"], "Form");
  EXPECT_FALSE(elements[0].contains("parent"));
  EXPECT_EQ(elements[1]["parent"], 0);  // the unlisted pane is skipped
  EXPECT_EQ((*s)["truncated"], false);
  EXPECT_EQ((*s)["truncation_reasons"], Value::array());
  EXPECT_EQ((*s)["accessibility_warming"], false);
  EXPECT_FALSE(s->contains("omitted_repeats"));
  EXPECT_FALSE(s->contains("read_errors"));
  EXPECT_EQ(base::json::dump(*s).substr(0, 25), "{\"accessibility_warming\":");
}

TEST_F(Reader, TwelveListItemsAreFoldedInTreeReadsOnly) {
  auto list = add(kList, "Results", {0, 0, 400, 600});
  for (int i = 1; i <= 12; ++i) add(kListItem, "Item " + std::to_string(i), {0, 40.0 * i, 400, 40}, list);
  auto tree_read = read();
  ASSERT_TRUE(tree_read) << tree_read.error();
  EXPECT_EQ((*tree_read)["elements"].size(), 7u);
  EXPECT_EQ((*tree_read)["omitted_repeats"], 7);
  EXPECT_EQ((*tree_read)["omitted_note"],
            "omitted_children holds repeats that were read but not listed: names (controls) or first_words (rows) say "
            "which, and look find reaches any of them. Raising max_nodes does not list them.");
  EXPECT_EQ(std::string((*tree_read)["omitted_note"]).size(), 184u);
  const auto* results = titled(*tree_read, "Results");
  ASSERT_TRUE(results);
  const auto& group = (*results)["omitted_children"][0];
  EXPECT_EQ(group["role"], "ListItem");
  EXPECT_EQ(group["shown"], 5);
  EXPECT_EQ(group["total"], 12);
  EXPECT_EQ(group["first_words"][0], "Item 6");

  auto evidence = read({}, ReadPurpose::lookup);
  ASSERT_TRUE(evidence);
  EXPECT_EQ((*evidence)["elements"].size(), 14u);
  EXPECT_FALSE(evidence->contains("omitted_repeats"));
  EXPECT_FALSE(evidence->contains("omitted_note"));
}

TEST_F(Reader, LabelsAndSecretFields) {
  add(kCheckBox, std::nullopt, {100, 100, 20, 20}, 0, [](auto& p) { p.toggle = true; });
  add(kText, "Remember me", {130, 102, 80, 16});
  add(kText, "Left of the box", {10, 100, 80, 16});
  add(kEdit, std::nullopt, {100, 200, 200, 24}, 0, [](auto& p) {
    p.value_pattern = true;
    p.value = "hunter2";
  });
  add(kText, "Password", {40, 204, 55, 16});
  auto secret = add(kEdit, "Token", {100, 300, 200, 24}, 0, [](auto& p) { p.is_password = true; });
  add(kText, "inside", {0, 0, 10, 10}, secret);
  auto s = read();
  ASSERT_TRUE(s) << s.error();
  std::optional<Value> box, edit, password;
  for (const auto& e : (*s)["elements"]) {
    if (e["role"] == "CheckBox") box = e;
    if (e["role"] == "Edit" && !e.contains("is_secure")) edit = e;
    if (e.contains("is_secure")) password = e;
  }
  ASSERT_TRUE(box && edit && password);
  EXPECT_EQ((*box)["label"], "Remember me");
  EXPECT_EQ((*edit)["label"], "Password");
  EXPECT_FALSE(edit->contains("value"));
  EXPECT_FALSE(edit->contains("value_redacted"));
  EXPECT_FALSE(password->contains("title"));
  EXPECT_EQ((*password)["value_redacted"], true);
  EXPECT_EQ(tree->children_calls(secret), 0);
  EXPECT_EQ(base::json::dump(*s).find("hunter2"), std::string::npos);
}

TEST_F(Reader, ActionableOnlyKeepsActionsAndTheirAncestors) {
  auto pane = add(kPane, "Toolbar", {0, 0, 800, 50});
  add(kText, "Status", {0, 0, 100, 20}, pane);
  add(kButton, "Save", {200, 0, 80, 20}, pane, [](auto& p) { p.invoke = true; });
  auto other = add(kPane, "Side", {0, 100, 100, 400});
  add(kText, "Note", {0, 100, 100, 20}, other);
  InspectUiTreeParams p;
  p.actionable_only = true;
  auto s = read(p);
  ASSERT_TRUE(s) << s.error();
  EXPECT_TRUE(titled(*s, "Toolbar"));
  EXPECT_TRUE(titled(*s, "Save"));
  EXPECT_FALSE(titled(*s, "Status"));
  EXPECT_FALSE(titled(*s, "Side"));
  EXPECT_EQ((*titled(*s, "Save"))["parent"], 1);
  EXPECT_EQ((*s)["truncated"], false);
}

TEST_F(Reader, CharacterBudget) {
  // Two roles, so that no five of them are folded as repeats.
  for (int i = 0; i < 8; ++i) add(i % 2 == 0 ? kButton : kText, std::string(200, char('a' + i)), {0, 30.0 * i, 100, 20});
  InspectUiTreeParams p;
  p.max_chars = desktop_actions::Usize(200);  // raised to 1000
  auto s = read(p);
  ASSERT_TRUE(s) << s.error();
  const auto& elements = (*s)["elements"];
  EXPECT_GE(elements.size(), 2u);
  EXPECT_LT(elements.size(), 9u);
  EXPECT_LE(base::json::dump(elements).size(), 1000u);
  EXPECT_EQ((*s)["truncated"], true);
  EXPECT_EQ((*s)["truncation_reasons"].back(), "char_limit");
  p.max_chars = desktop_actions::Usize(50000);
  EXPECT_EQ((*read(p))["elements"].size(), 9u);
  p.max_chars = desktop_actions::Usize(200);
  EXPECT_EQ((*read(p, ReadPurpose::evidence))["elements"].size(), 9u);
}

TEST_F(Reader, EvidenceMarksLongTexts) {
  add(kButton, std::string(300, 'n'), {0, 0, 100, 20}, 0, [](auto& p) { p.help_text = std::string(241, 'h'); });
  add(kButton, std::string(240, 's'), {0, 30, 100, 20});
  auto evidence = read({}, ReadPurpose::evidence);
  ASSERT_TRUE(evidence) << evidence.error();
  const auto& long_one = (*evidence)["elements"][1];
  EXPECT_EQ(long_one["title"], std::string(240, 'n') + "…");
  EXPECT_EQ(long_one["title_truncated"], true);
  EXPECT_EQ(long_one["description_truncated"], true);
  EXPECT_FALSE((*evidence)["elements"][2].contains("title_truncated"));
  auto tree_read = read();
  EXPECT_EQ((*titled(*tree_read, std::string(240, 'n') + "…")).contains("title_truncated"), false);
}

TEST_F(Reader, ProblemsAndTruncation) {
  auto pane = add(kPane, "Pane", {0, 0, 100, 100});
  add(kButton, "Inner", {0, 0, 10, 10}, pane);
  tree->fail_children(pane, platform::desktop::CallError{platform::desktop::CallFault::Timeout, "slow"});
  InspectUiTreeParams p;
  auto s = read(p);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)["read_errors"], (Value{{"children: no answer in time (UIA_E_TIMEOUT)", 1}}));
  EXPECT_EQ((*s)["truncation_reasons"], (Value{"provider_error"}));
  tree->fail_children(pane, std::nullopt);
  p.max_depth = 1;
  s = read(p);
  EXPECT_EQ((*s)["truncation_reasons"], (Value{"depth_limit"}));
  EXPECT_FALSE(titled(*s, "Inner"));
}

TEST_F(Reader, RepeatedReadsAnswerUnchangedOnceInARow) {
  add(kButton, "Save", {10, 10, 80, 30});
  InspectUiTreeParams p;
  p.allow_unchanged = true;
  auto first = read(p);
  ASSERT_TRUE(first) << first.error();
  auto second = read(p);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ((*second)["status"], "unchanged");
  EXPECT_EQ((*second)["snapshot_id"], (*first)["snapshot_id"]);
  EXPECT_EQ((*second)["element_count"], 2);
  EXPECT_EQ((*second)["window_title"], "Form");
  EXPECT_NE(std::string((*second)["note"]).find("so the 2 elements were not sent a second time"), std::string::npos);
  auto third = read(p);
  EXPECT_EQ((*third)["snapshot_id"], (*first)["snapshot_id"]);
  EXPECT_EQ((*third)["elements"], (*first)["elements"]);
  EXPECT_EQ((*read(p))["status"], "unchanged");

  // A lookup read of the unchanged window keeps the ids and is never the short answer.
  auto lookup = read({}, ReadPurpose::lookup);
  EXPECT_FALSE(lookup->contains("status"));
  auto again = read({}, ReadPurpose::lookup);
  EXPECT_EQ((*again)["snapshot_id"], (*lookup)["snapshot_id"]);
  EXPECT_EQ((*again)["elements"], (*lookup)["elements"]);

  // A change gives a new snapshot with new ids.
  tree->update(root, [](auto& e) { e.name = "Form (edited)"; });
  auto changed = read(p);
  EXPECT_NE((*changed)["snapshot_id"], (*first)["snapshot_id"]);
}

TEST_F(Reader, WithoutUnchangedAnswersRepeatsAreFullUnderTheKeptId) {
  add(kButton, "Save", {10, 10, 80, 30});
  auto first = read();
  auto second = read();
  EXPECT_EQ((*second)["snapshot_id"], (*first)["snapshot_id"]);
  EXPECT_EQ((*second)["elements"], (*first)["elements"]);
  // Counted 1 when not allowed; the next allowed read raises it to 2 (full), the one after answers.
  InspectUiTreeParams p;
  p.allow_unchanged = true;
  EXPECT_FALSE(read(p)->contains("status"));
  EXPECT_EQ((*read(p))["status"], "unchanged");
}

TEST_F(Reader, EachExecutionKeepsItsOwnSnapshotOfAWindow) {
  add(kButton, "Save", {10, 10, 80, 30});
  InspectUiTreeParams p;
  p.allow_unchanged = true;
  auto mine = read(p, ReadPurpose::tree, "exec-a");
  auto theirs = read(p, ReadPurpose::tree, "exec-b");
  EXPECT_NE((*theirs)["snapshot_id"], (*mine)["snapshot_id"]);
  EXPECT_FALSE(theirs->contains("status"));
  auto mine_again = read(p, ReadPurpose::tree, "exec-a");
  EXPECT_EQ((*mine_again)["status"], "unchanged");
  EXPECT_EQ((*mine_again)["snapshot_id"], (*mine)["snapshot_id"]);
}

TEST_F(Reader, AFailedReadAdmitsNothing) {
  tree->fail_open("gone");
  EXPECT_FALSE(read());
  EXPECT_EQ(registry.size(), 0u);
}

TEST(ReaderInspection, GetUiTreeAndLookupsOnTheMultiThreadedRuntime) {
  auto desktop = std::make_shared<platform::desktop::Simulated>();
  auto tree = std::make_shared<platform::desktop::SimulatedTree>();
  desktop->set_accessibility(tree);
  auto window = desktop->add_window({.pid = 40, .visible = true, .title = "Form", .frame = platform::desktop::Rect{0, 0, 400, 300}});
  auto root = tree->add(props(kWindow, "Form", {0, 0, 400, 300}));
  tree->add(props(kButton, "Save", {10, 10, 80, 30}), root);
  tree->set_window_root(window, root);
  base::async::Runtime runtime;
  base::async::ManualClock clock;
  desktop_semantic_registry::SemanticSnapshotRegistry registry{clock};
  desktop_semantics_uia_warming::WarmUpList list;
  desktop_semantics_tree_read::InspectionContext context{
      runtime, clock, registry, desktop_semantics_uia::window_reader([desktop] { return desktop; }, registry, list)};
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto read = runtime.block_on(desktop_semantics_tree_read::read_window_for_lookup(
          context, ReadIdentity{"exec" + std::to_string(i)}, "40:1", std::nullopt, nullptr));
      if (read && (*read)["elements"].size() == 2) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(registry.size(), 4u);
  InspectUiTreeParams p{.window_id = "40:1"};
  auto tree_read = runtime.block_on(
      desktop_semantics_tree_read::inspect_ui_tree(context, p, ReadIdentity{"exec0"}, ReadPurpose::tree, nullptr));
  ASSERT_TRUE(tree_read) << tree_read.error();
  EXPECT_EQ((*tree_read)["elements"][1]["title"], "Save");
}

}  // namespace window_reader_test
