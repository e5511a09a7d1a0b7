// Text delivery on the simulated desktop: the three ways a paste is aimed (a window's caret, a
// snapshot element given the focus, a clicked point), the refusals before anything reaches the
// clipboard (secret fields, a dialog that takes no text, this program's windows), the foreground
// read just before the keystroke, and the verdict on whether the text arrived.
#include "semantic_fixture.hpp"

#include <nlohmann/json.hpp>

#include "app_lib/desktop_terminal_windows.hpp"
#include "app_lib/desktop_text_windows_paste.hpp"

namespace text_delivery_test {

using namespace app_lib::desktop_text_windows;
using app_lib::companion_core::desktop_actions::PasteTextParams;
using platform::desktop::ElementProperties;
using platform::desktop::KeyInput;
using platform::desktop::SimulatedElement;
using semantic_fixture::WindowFacts;

struct TextDelivery : semantic_fixture::SemanticDesktop {
  std::shared_ptr<SimulatedElement> field = std::make_shared<SimulatedElement>();
  bool app_answers_paste = true;
  int pastes = 0, select_alls = 0;
  TextDelivery() {
    field->control_type = 50004;
    field->name = "Notes";
    field->has_value = true;
    field->value = "";
    desktop.set_focused(field);
    desktop.set_foreground(form);
    desktop.on_input([this](platform::desktop::Simulated& d, const platform::desktop::InputEvent& e) {
      const auto* key = std::get_if<KeyInput>(&e);
      if (!key || !key->press) return;
      if (key->keysym == 'a') ++select_alls;
      if (key->keysym != 'v') return;
      ++pastes;
      if (!app_answers_paste) return;
      auto text = d.clipboard_text();
      if (text) field->value = (select_alls ? std::string() : field->value.value_or("")) + *text;
    });
  }
  TypeTextResult paste(PasteTextParams params, bool may_click = true, app_lib::companion_core::desktop_semantic_actions_uia::CancelFlag cancel = nullptr) {
    return deliver_text(context, params, owner, cancel, may_click);
  }
  static PasteTextParams at_window(std::string text) {
    PasteTextParams p;
    p.text = std::move(text);
    p.window_id = "40:1";
    return p;
  }
};

TEST_F(TextDelivery, IntoTheCaretOfANamedWindow) {
  auto r = paste(at_window("hello"));
  ASSERT_TRUE(r && *r) << (r ? "no result" : r.error());
  EXPECT_EQ((**r)["status"], "ok");
  EXPECT_EQ((**r)["target_source"], "window");
  EXPECT_EQ((**r)["focus_method"], "window");
  EXPECT_EQ((**r)["paste_verified"], true);
  EXPECT_EQ((**r)["target_paste_verification"], "inserted");
  EXPECT_EQ((**r)["moves_system_cursor"], false);
  EXPECT_TRUE((**r)["delivery_note"].is_null());
  EXPECT_EQ(field->value, "hello");
  EXPECT_EQ(desktop.clipboard_text().value(), "hello");  // kept for a retry
  EXPECT_EQ(select_alls, 0);
}

TEST_F(TextDelivery, AFieldThatDoesNotChangeOrDoesNotReport) {
  app_answers_paste = false;
  field->value = "same";
  auto r = paste(at_window("new"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((**r)["status"], "not_delivered");
  EXPECT_EQ((**r)["target_paste_verification"], "unchanged");
  field->has_value = false;
  field->value.reset();
  field->control_type = 50033;  // a canvas-like pane that reports nothing
  r = paste(at_window("new"));
  EXPECT_EQ((**r)["status"], "sent_unverified");
  EXPECT_EQ((**r)["delivery_note"],
            "Sent to the caret of the window you named, which held the keyboard. It does not report its contents, so this "
            "is unconfirmed. Do NOT paste again - look first.");
}

TEST_F(TextDelivery, SecretFieldsAreRefusedBeforeTheClipboard) {
  for (auto setup : std::vector<std::function<void()>>{[&] { field->is_password = true; },
                                                       [&] { field->class_name = "passwordBOX"; }}) {
    field->is_password = false;
    field->class_name.reset();
    setup();
    EXPECT_EQ(paste(at_window("secret")).error(),
              app_lib::companion_core::desktop_semantic_actions_uia::kPasswordRefusal);
  }
  EXPECT_EQ(desktop.clipboard_writes(), 0);
  EXPECT_EQ(pastes, 0);
}

TEST_F(TextDelivery, ADialogThatTakesNoText) {
  auto dialog = desktop.add_window(WindowFacts{.pid = 40, .visible = true, .owned = true, .title = "  Unsaved changes  ",
                                               .frame = platform::desktop::Rect{10, 10, 100, 100}, .owner = form});
  desktop.set_foreground(dialog);
  field->control_type = 50000;
  field->has_value = false;
  field->value.reset();
  EXPECT_EQ(paste(at_window("x")).error(),
            "nothing was typed: \"Unsaved changes\", a dialog of that window, holds the keyboard and what has focus in it "
            "takes no text. Close or answer it first - press its button by name, or Escape at the window - then send the "
            "text again");
  // A text box of the dialog takes the paste.
  field->control_type = 50004;
  field->has_value = true;
  field->value = "";
  auto r = paste(at_window("x"));
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((**r)["status"], "ok");
  EXPECT_EQ(dialog_refusal("   ").find("an untitled dialog"), 19u);
}

// A terminal takes its paste from its own chord (Ctrl+V would reach the shell); one whose keys
// paste only the primary selection is refused before anything reaches the clipboard.
TEST_F(TextDelivery, TerminalsTakeTheirOwnPasteChordOrAreRefused) {
  std::vector<std::vector<std::uint32_t>> chords;
  std::vector<std::uint32_t> down;
  desktop.on_input([&](platform::desktop::Simulated& d, const platform::desktop::InputEvent& e) {
    const auto* key = std::get_if<KeyInput>(&e);
    if (!key) return;
    if (!key->press) {
      std::erase(down, key->keysym);
      return;
    }
    if (key->keysym == 'v') {
      chords.push_back(down);
      field->value = field->value.value_or("") + d.clipboard_text().value_or("");
    }
    down.push_back(key->keysym);
  });
  namespace ks = platform::desktop::keysym;
  struct Case {
    const char* window_class;
    bool refused;
    std::vector<std::uint32_t> held;
  };
  for (const auto& c : std::vector<Case>{{"XTerm", true, {}},
                                         {"URxvt", true, {}},
                                         {"Gnome-terminal", false, {ks::kControlL, ks::kShiftL}},
                                         {"konsole", false, {ks::kControlL, ks::kShiftL}},
                                         {"Form", false, {ks::kControlL}}}) {
    desktop.update(form, [&](WindowFacts& f) { f.class_name = c.window_class; });
    chords.clear();
    field->value = "";
    const auto writes = desktop.clipboard_writes();
    auto r = paste(at_window("ls -l"));
    if (c.refused) {
      ASSERT_FALSE(r) << c.window_class;
      EXPECT_EQ(r.error(), app_lib::desktop_terminal_windows::kPrimaryOnlyRefusal);
      EXPECT_EQ(desktop.clipboard_writes(), writes) << c.window_class;
      EXPECT_TRUE(chords.empty()) << c.window_class;
      continue;
    }
    ASSERT_TRUE(r && *r) << c.window_class << ": " << (r ? "no result" : r.error());
    EXPECT_EQ((**r)["status"], "ok") << c.window_class;
    ASSERT_EQ(chords.size(), 1u) << c.window_class;
    EXPECT_EQ(chords[0], c.held) << c.window_class;
  }
}

TEST_F(TextDelivery, AnotherWindowInFrontJustBeforeTheKeystroke) {
  auto other = desktop.add_window(WindowFacts{.pid = 50, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{500, 500, 600, 600}});
  // The user clicks another application while the text is being staged (again after the
  // program's own attempt to bring the window back).
  desktop.on_clipboard_write([&](platform::desktop::Simulated& d) {
    d.set_foreground(other);
    d.refuse_foreground(form);
  });
  EXPECT_EQ(paste(at_window("x")).error(),
            "another window came to the front before the paste, so nothing was typed; bring the window back and send it "
            "again");
  EXPECT_EQ(pastes, 0);
  EXPECT_EQ(desktop.clipboard_text().value(), "x");
}

TEST_F(TextDelivery, ASemanticTargetThatWillNotTakeTheFocusIsClicked) {
  tree->update(button, [](ElementProperties& p) { p.keyboard_focusable = true; });
  tree->ignore_focus(button);
  PasteTextParams p;
  p.text = "abc";
  p.x = 130;
  p.y = 110;
  p.semantic_target = target();
  EXPECT_EQ(paste(p, false).value(), std::nullopt);  // the cursor-control flow does not click
  auto r = paste(p);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ((**r)["target_source"], "visual");
  EXPECT_EQ((**r)["focus_method"], "click");
  EXPECT_EQ((**r)["moves_system_cursor"], true);
  EXPECT_EQ((**r)["text_length"], 3);
}

TEST_F(TextDelivery, ReplaceSelectsAllInAFocusedEditBox) {
  tree->update(button, [](ElementProperties& p) {
    p.control_type = 50004;
    p.keyboard_focusable = true;
  });
  admit(button, {1});
  field->value = "old";
  PasteTextParams p;
  p.text = "new";
  p.replace = true;
  p.semantic_target = target();
  auto r = paste(p);
  ASSERT_TRUE(r && *r) << (r ? "" : r.error());
  EXPECT_EQ(select_alls, 1);
  EXPECT_EQ(field->value, "new");
  EXPECT_EQ((**r)["target_source"], "semantic");
  EXPECT_EQ((**r)["status"], "ok");
  // A window target never selects all.
  auto w = at_window("more");
  w.replace = true;
  ASSERT_TRUE(paste(w));
  EXPECT_EQ(select_alls, 1);
}

TEST_F(TextDelivery, CancelledAndOwnWindows) {
  EXPECT_EQ(paste(at_window("x"), true, std::make_shared<std::atomic<bool>>(true)).error(), "foreground paste was cancelled");
  PasteTextParams p;
  p.text = "x";
  p.x = 10;
  p.y = 10;
  desktop.set_process(40, {.image_path = std::string("/usr/bin/korvel-desktop"), .app_name = std::string("korvel-desktop")});
  EXPECT_EQ(paste(p).error(), "that window belongs to Korvel and cannot be controlled");
  EXPECT_EQ(pastes, 0);
}

TEST(PasteVerificationVerdict, Table) {
  using V = PasteVerification;
  auto t = [](std::optional<std::string> value, bool text_target = true, std::string title = "Notes") {
    return FocusedTextTarget{"Edit", title, std::move(value), std::nullopt, text_target};
  };
  std::string long_value(2100, 'x');
  struct Case {
    std::optional<FocusedTextTarget> before, after;
    std::string text;
    V expected;
  };
  const std::vector<Case> cases = {
      {t(std::nullopt), t("hello"), "hello", V::inserted},
      {t("word"), t("wordword"), "word", V::inserted},
      {t("same text"), t("same text"), "text", V::unchanged},
      {t("a"), t("one\ntwo"), "one\r\ntwo", V::inserted},
      {t("a"), t("one\rtwo"), "one\r\ntwo", V::inserted},
      {t("a"), t(long_value + "abc"), long_value.substr(0, 200) + "zzz", V::inserted},
      {t("a"), t(long_value), "abc", V::unavailable},
      {t("com"), t("completed"), "comp", V::inserted},
      {t("com"), t("commander"), "xyz", V::unavailable},
      {t("a", true, "One"), t("b", true, "Two"), "xyz", V::unchanged},
      {t(std::nullopt, false), t(std::nullopt, false), "x", V::unavailable},
      {t("x"), std::nullopt, "x", V::focus_lost},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_paste(c.before, c.after, c.text), c.expected) << c.text.substr(0, 20);
  EXPECT_TRUE(text_matches("text \n", "text"));
  EXPECT_FALSE(text_matches(" text", "text"));
  EXPECT_FALSE(text_matches(std::nullopt, "text"));
  EXPECT_EQ(focused_text_target_answer(std::unexpected(std::string("nothing has keyboard focus: x"))).dump(),
            R"({"focused_text_target":null})");
}

}  // namespace text_delivery_test
