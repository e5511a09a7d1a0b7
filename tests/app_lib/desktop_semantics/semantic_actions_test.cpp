// Pressing, scrolling, focusing, choosing an option of and reading or selecting the text of a
// snapshot element, on the simulated desktop and tree: which pattern a press takes, its focus
// fallback and the point it gives for a visual click, the scroll amounts, the focus confirmed by
// the window in front, the option a pasted text names, and the field text rules.
#include "semantic_fixture.hpp"

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_native_reads.hpp"
#include "app_lib/companion_core/desktop_option_pick.hpp"
#include "app_lib/companion_core/desktop_semantic_actions_uia_scroll.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"

namespace semantic_actions_test {

using namespace app_lib::companion_core;
using namespace app_lib::companion_core::desktop_semantic_actions_uia;
using platform::desktop::ElementProperties;
using semantic_fixture::BoxD;
using semantic_fixture::props;
using semantic_fixture::WindowFacts;

struct SemanticActions : semantic_fixture::SemanticDesktop {
  SemanticActions() { desktop.set_foreground(form); }
  // Adds an element under the root and admits it as "e1".
  std::uint64_t element(ElementProperties p) {
    auto id = tree->add(std::move(p), root);
    admit(id, {static_cast<std::uint64_t>(2 + extra++)});
    return id;
  }
  std::expected<nlohmann::json, std::string> press(CancelFlag cancel = nullptr) {
    return run_action(context, {"snap", "e1"}, owner, cancel);
  }
  int extra = 0;
};

TEST_F(SemanticActions, APressTakesTheFirstPatternTheElementOffers) {
  struct Case {
    std::function<void(ElementProperties&)> set;
    std::string action;
  };
  const std::vector<Case> cases = {
      {[](ElementProperties& p) { p.invoke = true; p.toggle = true; }, "invoke"},
      {[](ElementProperties& p) { p.toggle = true; p.toggle_state = 0; }, "toggle"},
      {[](ElementProperties& p) { p.selection_item = true; p.expand_collapse = true; }, "select"},
      {[](ElementProperties& p) { p.expand_collapse = true; p.expand_state = 1; }, "collapse"},
      {[](ElementProperties& p) { p.expand_collapse = true; p.expand_state = 2; }, "expand"},
  };
  nlohmann::json r;
  for (const auto& c : cases) {
    tree->update(button, [&](ElementProperties& p) {
      p = props(50000, "Save", BoxD{100, 100, 160, 120});
      c.set(p);
    });
    admit(button, {1});
    auto pressed = press();
    ASSERT_TRUE(pressed) << pressed.error();
    r = *pressed;
    EXPECT_EQ(r["action"], c.action);
    EXPECT_TRUE(r["action_note"].is_null());
  }

  auto& rr = r;
  EXPECT_EQ(rr["method"], "ui_automation");
  EXPECT_EQ(rr["target_source"], "semantic");
  EXPECT_EQ(rr["window_id"], "40:1");
  EXPECT_EQ(rr["before"]["expand_state"], "partial");
  EXPECT_EQ(rr["after"]["expand_state"], "expanded");
  EXPECT_TRUE(rr["covered_by"].is_null());
}

TEST_F(SemanticActions, AToggleReportsItsStateBeforeAndAfter) {
  tree->update(button, [](ElementProperties& p) {
    p.toggle = true;
    p.toggle_state = 0;
  });
  admit(button, {1});
  auto r = press();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["before"]["toggle_state"], "off");
  EXPECT_EQ((*r)["after"]["toggle_state"], "on");
  EXPECT_EQ((*r)["before"]["role"], "Button");
  EXPECT_EQ((*r)["before"]["supported_actions"], nlohmann::json::array({"toggle"}));
}

TEST_F(SemanticActions, WithoutAPressTheFocusOrAVisualClickHint) {
  // An edit box with no press that takes the focus.
  tree->update(button, [](ElementProperties& p) { p.keyboard_focusable = true; });
  admit(button, {1});
  auto focused = press();
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_EQ((*focused)["action"], "focus");
  EXPECT_EQ((*focused)["action_note"],
            "Focused, not pressed - this control advertises no press. Type now if that was the intent, or send Enter or "
            "Space to activate it.");
  // A refused invoke on a focusable element ends as a focus too.
  tree->update(button, [](ElementProperties& p) { p.invoke = true; });
  tree->refuse(button, "invoke", "busy");
  admit(button, {1});
  EXPECT_EQ((*press())["action"], "focus");
  // Not focusable: the refusal with the point to click.
  tree->update(button, [](ElementProperties& p) { p.keyboard_focusable = false; p.invoke = false; });
  admit(button, {1});
  EXPECT_EQ(press().error(),
            "this element does not advertise a press; use a visual click at global_point x=130 y=110, which is the centre "
            "of this element - use those coordinates rather than reading a position off a screenshot");
  tree->update(button, [](ElementProperties& p) { p.invoke = true; });
  admit(button, {1});
  EXPECT_EQ(press().error(), "the application refused the press: busy");
  // A focusable element that never reports the focus.
  tree->update(button, [](ElementProperties& p) {
    p.keyboard_focusable = true;
    p.invoke = false;
    p.focused = false;
  });
  tree->ignore_focus(button);
  admit(button, {1});
  EXPECT_TRUE(press().error().starts_with(
      "this element takes the keyboard but would not accept it; use a visual click at global_point x=130 y=110"));
}

TEST_F(SemanticActions, PreconditionsComeBeforeAnyPattern) {
  tree->update(button, [](ElementProperties& p) {
    p.invoke = true;
    p.is_password = true;
  });
  admit(button, {1});
  EXPECT_EQ(press().error(), kPasswordRefusal);
  tree->update(button, [](ElementProperties& p) {
    p.is_password = false;
    p.offscreen = true;
  });
  admit(button, {1});
  EXPECT_EQ(press().error(), "that control is not on screen right now; reveal it and inspect again");
  tree->update(button, [](ElementProperties& p) { p.offscreen = false; });
  admit(button, {1});
  EXPECT_EQ(press(std::make_shared<std::atomic<bool>>(true)).error(), kCancelled);
  EXPECT_TRUE(tree->acts().empty());
  // Covered by another program: pressed anyway, and the cover named.
  desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{50, 50, 300, 200}});
  auto r = press();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["covered_by"], "Editor");
}

TEST_F(SemanticActions, ScrollingByPatternOrIntoView) {
  using desktop_semantic_actions_uia_scroll::scroll_action;
  using desktop_semantic_actions_uia_scroll::scroll_request;
  tree->update(button, [](ElementProperties& p) { p.scroll = true; });
  admit(button, {1});
  tree->set_scrollable(button, platform::desktop::Scrollable{false, true});
  auto down = scroll_action(context, target(), *scroll_request("down", "page"), owner, nullptr);
  ASSERT_TRUE(down && *down) << (down ? "" : down.error());
  EXPECT_EQ((**down)["action"], "scroll");
  EXPECT_EQ((**down)["amount"], "page");
  EXPECT_EQ((**down)["next_action"], "read the result before scrolling again");
  EXPECT_EQ(tree->acts().back().second, "scroll 2,3");
  // Asked to scroll sideways, a region that scrolls only vertically is not handled on screen...
  EXPECT_EQ(scroll_action(context, target(), *scroll_request("right", ""), owner, nullptr).value(), std::nullopt);
  // ... and is revealed when off screen.
  tree->update(button, [](ElementProperties& p) {
    p.offscreen = true;
    p.scroll_item = true;
  });
  auto reveal = scroll_action(context, target(), *scroll_request("left", "line"), owner, nullptr);
  ASSERT_TRUE(reveal && *reveal);
  EXPECT_EQ((**reveal)["action"], "reveal");
  EXPECT_EQ((**reveal)["next_action"], "the content moved; look at the window before aiming again");
  tree->set_scrollable(button, platform::desktop::Scrollable{true, false});
  tree->update(button, [](ElementProperties& p) { p.offscreen = false; });
  ASSERT_TRUE(scroll_action(context, target(), *scroll_request("left", ""), owner, nullptr).value());
  EXPECT_EQ(tree->acts().back().second, "scroll 1,2");
  EXPECT_EQ(scroll_request("sideways", "line").error(), "scroll direction must be up, down, left or right");
}

TEST_F(SemanticActions, FocusIsConfirmedByTheWindowInFront) {
  using namespace desktop_semantic_focus_uia;
  tree->update(button, [](ElementProperties& p) { p.keyboard_focusable = true; });
  auto f = focus_element(context, target(), owner, nullptr);
  ASSERT_TRUE(f) << f.error();
  EXPECT_EQ(std::get<Focused>(*f).window, form);
  // The user clicks another window while the focus is confirmed.
  auto other = desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{500, 500, 600, 600}});
  tree->on_act([&](std::uint64_t, const std::string& call) {
    if (call == "focus") desktop.set_foreground(other);
  });
  desktop.set_foreground(form);
  EXPECT_TRUE(std::holds_alternative<NotFocused>(focus_element(context, target(), owner, nullptr).value()));
  tree->on_act(nullptr);
  desktop.set_foreground(form);
  tree->refuse(button, "focus", "no");
  EXPECT_TRUE(std::holds_alternative<NotFocused>(focus_element(context, target(), owner, nullptr).value()));
  tree->update(button, [](ElementProperties& p) { p.enabled = false; });
  EXPECT_EQ(focus_element(context, target(), owner, nullptr).error(), "that field is disabled");
}

TEST_F(SemanticActions, ElementWindowsAndDialogs) {
  using namespace desktop_semantic_focus_uia;
  auto dialog = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .owned = true, .title = "Save as",
                                               .frame = platform::desktop::Rect{10, 10, 50, 50}, .owner = form});
  EXPECT_TRUE(is_owned_by(desktop, dialog, form));
  EXPECT_FALSE(is_owned_by(desktop, form, dialog));
  desktop.set_foreground(dialog);
  EXPECT_EQ(activation_window(desktop, form), dialog);
  EXPECT_EQ(check_element_window(desktop, "40:1", form, dialog).value(), dialog);
  auto second = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .title = "Second", .frame = platform::desktop::Rect{0, 0, 5, 5}});
  EXPECT_EQ(check_element_window(desktop, "40:1", form, second).error(),
            "that element is drawn in a window that is not window 40:1 or one of its dialogs; read the UI tree again");
  auto popup = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .frame = platform::desktop::Rect{0, 0, 5, 5}});
  EXPECT_EQ(check_element_window(desktop, "40:1", form, popup).value(), form);
}

struct ComboBox : SemanticActions {
  std::uint64_t box = 0;
  std::vector<std::uint64_t> options;
  ComboBox() {
    auto p = props(50003, "Size", BoxD{10, 200, 110, 220});
    p.expand_collapse = true;
    p.expand_state = 0;
    p.value_pattern = true;
    p.value = "Small";
    box = element(p);
    auto menu = tree->add(props(50009, "", std::nullopt), box);
    for (const char* name : {"Small", "Medium", "Dark Red", "Light Red", "English (United States)", "Jan", "Mar", "Sep"}) {
      auto o = props(50011, name, std::nullopt);
      o.selection_item = true;
      options.push_back(tree->add(o, menu));
    }
  }
  ComboPaste paste(std::string text) { return paste_into_combo_box(context, target(), text, owner, nullptr); }
};

TEST_F(ComboBox, APastedTextChoosesTheOptionItNames) {
  auto medium = paste("Medium");
  ASSERT_TRUE(medium && *medium) << (medium ? "declined" : medium.error());
  EXPECT_EQ((**medium).dump(),
            R"({"input_delivery":"ui_automation","method":"choose_option","moves_system_cursor":false,"paste_verified":true,)"
            R"("status":"ok","target_paste_verification":"inserted","target_source":"semantic","text_length":6})");
  EXPECT_EQ(tree->properties_of(box).expand_state, 0);  // closed again
  EXPECT_EQ(tree->properties_of(box).value, "Medium");
  ASSERT_TRUE(paste("  english  ").value());
  EXPECT_EQ(tree->properties_of(box).value, "English (United States)");
  ASSERT_TRUE(paste("3").value());
  EXPECT_EQ(tree->properties_of(box).value, "Mar");
  ASSERT_TRUE(paste("September").value());
  EXPECT_EQ(tree->properties_of(box).value, "Sep");
}

TEST_F(ComboBox, NoneOrSeveralChooseNothing) {
  EXPECT_EQ(paste("red").error(),
            "\"red\" names several options in this list, so nothing was chosen: \"Dark Red\", \"Light Red\". Send the "
            "option's own name as the text");
  // A word that merely begins with an option's name does not choose it.
  EXPECT_EQ(paste("marketing").error(),
            "this is a list to choose from, and none of its options is \"marketing\"; nothing was chosen. It offers: "
            "\"Small\", \"Medium\", \"Dark Red\", \"Light Red\", \"English (United States)\", \"Jan\", \"Mar\", \"Sep\". "
            "Send the option's own name as the text");
  EXPECT_EQ(tree->properties_of(box).value, "Small");
  EXPECT_EQ(tree->properties_of(box).expand_state, 0);
}

TEST_F(ComboBox, AChoiceTheBoxDoesNotShowFails) {
  tree->on_act([&](std::uint64_t element, const std::string& call) {
    if (call == "select") tree->update(box, [](ElementProperties& p) { p.value = "Other"; });
  });
  EXPECT_EQ(paste("Medium").error(), "chose \"Medium\" but the list still shows \"Other\"; read the window again");
}

TEST_F(ComboBox, AListFilledAfterItOpensAndOneAlreadyOpen) {
  // The options appear 200 ms after the list opens.
  for (auto o : options) tree->remove(o);
  tree->on_act([&](std::uint64_t, const std::string& call) {
    if (call != "expand") return;
    desktop.at(std::chrono::milliseconds(200), [&](platform::desktop::Simulated&) {
      auto menu = tree->add(props(50009, "", std::nullopt), box);
      auto o = props(50011, "Large", std::nullopt);
      o.selection_item = true;
      tree->add(o, menu);
    });
  });
  ASSERT_TRUE(paste("large").value());
  EXPECT_EQ(tree->properties_of(box).value, "Large");
  EXPECT_GE(desktop.elapsed(), std::chrono::milliseconds(200));
  // A list already open is not opened again, and is closed at the end.
  tree->on_act(nullptr);
  tree->update(box, [](ElementProperties& p) { p.expand_state = 1; });
  const auto expands_before = std::ranges::count(tree->acts(), std::pair<std::uint64_t, std::string>{box, "expand"});
  ASSERT_TRUE(paste("Large").value());
  EXPECT_EQ(std::ranges::count(tree->acts(), std::pair<std::uint64_t, std::string>{box, "expand"}), expands_before);
  EXPECT_EQ(tree->properties_of(box).expand_state, 0);
}

TEST_F(ComboBox, AnEditableBoxOrAnotherElementIsTypedInto) {
  tree->update(box, [](ElementProperties& p) { p.text_pattern = true; });
  EXPECT_EQ(paste("Medium").value(), std::nullopt);
  admit(button, {1});
  EXPECT_EQ(paste("Medium").value(), std::nullopt);
  clock.advance(std::chrono::seconds(91));
  EXPECT_TRUE(paste("Medium").error().starts_with("semantic snapshot is stale: it expired"));
}

TEST(OptionPick, Passes) {
  using namespace desktop_option_pick;
  EXPECT_EQ(match_option({"Red", "Dark Red"}, "red"), MatchResult(OneMatch{0}));
  EXPECT_EQ(match_option({"Dark Red", "Light Red"}, "red"), MatchResult(SeveralMatches{{0, 1}}));
  EXPECT_EQ(match_option({"French (France)", "English (United States)"}, "English"), MatchResult(OneMatch{1}));
  EXPECT_EQ(match_option({"Jan", "Feb", "Mar"}, "+03"), MatchResult(OneMatch{2}));
  EXPECT_EQ(match_option({"Dark Red"}, "  dark   red "), MatchResult(OneMatch{0}));
  EXPECT_EQ(match_option({"Jan", "Mar"}, "marketing"), MatchResult(NoMatch{}));
  EXPECT_EQ(match_option({"Mar", "Marketing team"}, "marketing"), MatchResult(OneMatch{1}));
  EXPECT_EQ(match_option({"a"}, "   "), MatchResult(NoMatch{}));
  std::vector<std::string> many;
  for (int i = 0; i < 20; ++i) many.push_back("o" + std::to_string(i));
  const auto text = no_choice_error("x", many, NoMatch{});
  EXPECT_NE(text.find("\"o11\". Send"), std::string::npos);
  EXPECT_EQ(text.find("o12"), std::string::npos);
}

struct FieldText : SemanticActions {
  std::uint64_t field = 0;
  FieldText() {
    auto p = props(50004, "Notes", BoxD{10, 200, 310, 260});
    p.keyboard_focusable = true;
    field = element(p);
    tree->set_text(field, "one two\r\nthree");
  }
};

TEST_F(FieldText, ReadsTheFieldUnlessItIsSecret) {
  auto text = read_field_checked(context, target(), owner, nullptr);
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->role, "Edit");
  EXPECT_EQ(text->text, "one two\r\nthree");
  tree->update(field, [](ElementProperties& p) { p.automation_id = "userPassword"; });
  admit(field, {2});
  EXPECT_EQ(read_field_checked(context, target(), owner, nullptr).error(),
            "field_text_secret: this field holds a secret; its text stays in the app");
  tree->update(field, [](ElementProperties& p) {
    p.automation_id = "recoveryCode";
  });
  admit(field, {2});
  EXPECT_EQ(read_field_checked(context, target(), owner, nullptr).error(),
            "field_text_secret: this field holds a secret; its text stays in the app");
  admit(button, {1});
  EXPECT_EQ(read_field_checked(context, target(), owner, nullptr).error(),
            "field_text_not_a_field: this element is not a field a person types into");
}

TEST_F(FieldText, SelectsTheExactPiece) {
  using desktop_select_text_range::TextPiece;
  using desktop_select_text_range::TextRange;
  auto piece = select_text_checked(context, target(), TextPiece{"two\nthree"}, owner, nullptr);
  ASSERT_TRUE(piece) << piece.error();
  EXPECT_EQ(*piece, "two\r\nthree");
  EXPECT_EQ(tree->acts().back().second, "select_text");
  EXPECT_EQ(select_text_checked(context, target(), TextPiece{"o"}, owner, nullptr).error(), desktop_select_text_range::kAmbiguous);
  EXPECT_EQ(select_text_checked(context, target(), TextRange{"one", std::nullopt}, owner, nullptr).value(), "one two");
  // A field named for a secret is not selected for typing over.
  tree->update(field, [](ElementProperties& p) { p.name = "One-time code"; });
  admit(field, {2});
  EXPECT_EQ(select_text_checked(context, target(), TextPiece{"one"}, owner, nullptr).error(), kPasswordRefusal);
}

TEST_F(FieldText, AnApplicationThatSelectsSomethingElse) {
  tree->on_act([&](std::uint64_t element, const std::string& call) {
    if (call == "select_text") tree->set_text(field, "one two\r\nthree", {platform::desktop::TextRange{0, 4}});
  });
  EXPECT_EQ(select_text_checked(context, target(), desktop_select_text_range::TextPiece{"one"}, owner, nullptr).error(),
            "the application selected something else");
}

}  // namespace semantic_actions_test

namespace native_reads_test {

using namespace app_lib::companion_core;
using platform::desktop::ElementProperties;
using semantic_fixture::BoxD;
using semantic_fixture::props;

struct NativeReads : semantic_fixture::SemanticDesktop {
  base::async::Runtime runtime{base::async::Runtime::Options{1, 1}};
  desktop_field_text::TextActionContext text_context{context, runtime};
  desktop_execution_targets::ExecutionTargetTable targets{[](std::uint32_t) { return std::nullopt; }};
  std::uint64_t field = 0;
  NativeReads() {
    desktop.set_foreground(form);
    auto p = props(50004, "Notes", BoxD{10, 200, 310, 260});
    p.keyboard_focusable = true;
    field = tree->add(p, root);
    tree->set_text(field, "one two");
    admit(field, {2});
  }
  desktop_native_reads::NativeRead read(std::string action, nlohmann::json params, bool with_owner = true) {
    std::optional<desktop_semantic_actions_uia::SemanticOwner> who;
    if (with_owner) who = owner;
    return runtime.block_on(desktop_native_reads::run_native_read(text_context, targets, action, params, who, nullptr));
  }
  static nlohmann::json target_json() { return {{"snapshot_id", "snap"}, {"element_id", "e1"}, {"window_id", "40:1"}}; }
};

TEST_F(NativeReads, FieldTextAndSelectionThroughTheExecutorsHandOver) {
  EXPECT_TRUE(std::holds_alternative<desktop_native_reads::NotHandled>(read("get_field_texts", {})));
  EXPECT_EQ(std::get<std::string>(read("select_text", {}, false)), "execution_id is required for task-scoped native discovery");
  EXPECT_EQ(std::get<std::string>(read("get_field_text", {{"semantic_target", target_json()}, {"extra", 1}})),
            "field_text_invalid_target");
  auto text = read("get_field_text", {{"semantic_target", target_json()}});
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(text)) << std::get<std::string>(text);
  EXPECT_EQ(std::get<nlohmann::json>(text).dump(),
            R"({"focus_changed":false,"no_input_dispatched":true,"role":"Edit","semantic_target":{"element_id":"e1",)"
            R"("snapshot_id":"snap","window_id":"40:1"},"status":"ok","text":"one two","text_serialization":"field_value"})");
  targets.record_execution_target(owner.execution_id, "click_point", {{"app", "Form"}});
  auto selected = read("select_text", {{"semantic_target", target_json()}, {"select_text", "two"}, {"text", "2"}});
  ASSERT_TRUE(std::holds_alternative<nlohmann::json>(selected)) << std::get<std::string>(selected);
  EXPECT_EQ(std::get<nlohmann::json>(selected).dump(), R"({"selected":true,"selection_length":3,"status":"ok","text":"2"})");
  EXPECT_FALSE(targets.lookup(owner.execution_id));  // a selection names no window: the entry is cleared
  EXPECT_EQ(std::get<std::string>(read("select_text", {{"semantic_target", target_json()}, {"select_text", "o"}, {"text", "x"}})),
            std::string(desktop_select_text_range::kAmbiguous));
  tree->update(field, [](ElementProperties& p) { p.enabled = false; });
  EXPECT_EQ(std::get<std::string>(read("select_text", {{"semantic_target", target_json()}, {"select_text", "two"}, {"text", "x"}})),
            "select_text_refused: that field is disabled; nothing was written");
}

}  // namespace native_reads_test
