// The simulated accessibility tree's acting calls and the simulated desktop's input and
// clipboard, which the desktop logic's tests build on.
#include <gtest/gtest.h>

#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace {

using namespace platform::desktop;
using namespace std::chrono_literals;

struct Tree {
  std::shared_ptr<SimulatedTree> tree = std::make_shared<SimulatedTree>();
  std::unique_ptr<AccessibilityReader> reader;
  std::uint64_t add(int type, std::string name, std::uint64_t parent, const std::function<void(ElementProperties&)>& more = {}) {
    ElementProperties p;
    p.control_type = type;
    p.name = std::move(name);
    if (more) more(p);
    return tree->add(p, parent);
  }
  Tree() { reader = std::move(tree->open_reader(1500ms).value()); }
};

TEST(SimulatedActing, PatternActionsShowTheirEffectAndMissingPatternsAreNotSupported) {
  Tree t;
  const auto root = t.add(50032, "Window", 0);
  const auto check = t.add(50002, "Subscribe", root, [](auto& p) { p.toggle = true, p.toggle_state = 0; });
  const auto combo = t.add(50003, "Colour", root, [](auto& p) { p.expand_collapse = true, p.expand_state = 0, p.value = "Red"; });
  const auto red = t.add(50011, "Red", combo, [](auto& p) { p.selection_item = true, p.selected = true; });
  const auto green = t.add(50011, "Green", combo, [](auto& p) { p.selection_item = true, p.selected = false; });
  const auto leaf = t.add(50024, "Leaf", root, [](auto& p) { p.expand_collapse = true, p.expand_state = 3; });

  ASSERT_TRUE(t.reader->act(check, ElementAction::Toggle));
  EXPECT_EQ(t.reader->refresh(check)->toggle_state, 1);
  ASSERT_TRUE(t.reader->act(combo, ElementAction::Expand));
  EXPECT_EQ(t.reader->refresh(combo)->expand_state, 1);
  ASSERT_TRUE(t.reader->act(green, ElementAction::Select));
  EXPECT_EQ(t.reader->refresh(green)->selected, true);
  EXPECT_EQ(t.reader->refresh(red)->selected, false);
  EXPECT_EQ(t.reader->value(combo).error().text, "not supported");  // no Value pattern
  EXPECT_EQ(t.tree->properties_of(combo).value, "Green");
  EXPECT_EQ(t.reader->act(leaf, ElementAction::Expand).error().text, "the element is a leaf and cannot open");
  EXPECT_EQ(t.reader->act(check, ElementAction::Invoke).error().text, "not supported");

  t.tree->refuse(check, "toggle", "the control is busy");
  EXPECT_EQ(t.reader->act(check, ElementAction::Toggle).error().text, "the control is busy");
  t.tree->vanish(check);
  EXPECT_EQ(t.reader->act(check, ElementAction::Toggle).error().fault, CallFault::Gone);
  EXPECT_EQ(t.tree->acts(), (std::vector<std::pair<std::uint64_t, std::string>>{
                                {check, "toggle"}, {combo, "expand"}, {green, "select"}}));
}

TEST(SimulatedActing, FocusMovesAndTextEditsChangeTextValueAndCaret) {
  Tree t;
  const auto root = t.add(50032, "Window", 0);
  auto field = [](ElementProperties& p) { p.keyboard_focusable = true, p.value_pattern = true, p.focused = false; };
  const auto a = t.add(50004, "", root, field);
  const auto b = t.add(50004, "", root, field);
  t.tree->set_text(a, "héllo wörld");
  ASSERT_TRUE(t.reader->set_focus(a));
  ASSERT_TRUE(t.reader->set_focus(b));
  EXPECT_EQ(t.reader->refresh(a)->focused, false);
  EXPECT_EQ(t.reader->refresh(b)->focused, true);
  t.tree->ignore_focus(a);
  ASSERT_TRUE(t.reader->set_focus(a));
  EXPECT_EQ(t.reader->refresh(a)->focused, false);

  EXPECT_EQ(t.reader->text_length(a).value(), 11u);
  EXPECT_EQ(t.reader->text_selections(a).value(), (std::vector<TextRange>{{11, 11}}));
  ASSERT_TRUE(t.reader->select_text(a, {6, 11}));
  EXPECT_EQ(t.reader->text_selections(a).value(), (std::vector<TextRange>{{6, 11}}));
  EXPECT_FALSE(t.reader->select_text(a, {6, 12}));
  ASSERT_TRUE(t.reader->replace_text(a, {6, 11}, "Welt"));
  EXPECT_EQ(t.reader->text(a, 100).value(), "héllo Welt");
  EXPECT_EQ(t.reader->text(a, 3).value(), "hél");
  EXPECT_EQ(t.reader->value(a).value(), "héllo Welt");
  EXPECT_EQ(t.reader->text_selections(a).value(), (std::vector<TextRange>{{10, 10}}));
  EXPECT_EQ(t.reader->text(b, 10).error().text, "not supported");  // no text set: no Text pattern
}

TEST(SimulatedInput, HeldKeysFollowTheKeysAndTheHookRunsBetweenEvents) {
  Simulated d;
  std::vector<std::optional<WindowHandle>> fronts;
  d.on_input([&](Simulated& s, const InputEvent&) {
    fronts.push_back(s.foreground_window());
    s.set_foreground(fronts.size());
  });
  const std::vector<InputEvent> events{KeyInput{keysym::kShiftL, true}, CharacterInput{U'A'}, KeyInput{keysym::kShiftL, false}};
  EXPECT_EQ(d.send_input(events), 3u);
  EXPECT_EQ(fronts, (std::vector<std::optional<WindowHandle>>{std::nullopt, 1, 2}));
  EXPECT_EQ(d.held_keys(), std::vector<std::uint32_t>{});
  d.accept_inputs(1);
  EXPECT_EQ(d.send_input(events), 1u);
  EXPECT_EQ(d.held_keys(), (std::vector<std::uint32_t>{keysym::kShiftL}));
}

TEST(SimulatedClipboard, EveryNewContentHasANewSequenceNumber) {
  Simulated d;
  const auto first = d.clipboard_sequence().value();
  EXPECT_EQ(d.clipboard_text().error(), "the clipboard holds no text");
  const auto ours = d.set_clipboard_text("ours").value();
  EXPECT_GT(ours, first);
  d.copy_from_other_program({{"STRING", "caf\xe9"}});
  EXPECT_GT(d.clipboard_sequence().value(), ours);
  EXPECT_EQ(d.clipboard_text().value(), "café");
  EXPECT_EQ(d.clipboard_writes(), 1);
}

}  // namespace
