// The dictation paste's decision on the simulated desktop (consent, the window in front before
// and after its wait, secret and read-only fields, a tracked field checked by the sequence
// worker), the worker's order and its start that is tried again after a failure, and the reading
// of a tracked field.
#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "app_lib/companion_core/desktop_dictation_paste.hpp"
#include "app_lib/desktop_text_windows_field.hpp"
#include "platform/desktop/simulated.hpp"

namespace dictation_paste_test {

using namespace app_lib::companion_core;
using desktop_dictation_paste::DictationPasteOutcome;
using desktop_dictation_paste::Editability;
using desktop_dictation_paste::ValuePattern;
using platform::desktop::KeyInput;
using platform::desktop::SimulatedElement;
using platform::desktop::WindowFacts;

struct DictationPaste : ::testing::Test {
  std::shared_ptr<platform::desktop::Simulated> desktop = std::make_shared<platform::desktop::Simulated>();
  std::shared_ptr<SimulatedElement> field = std::make_shared<SimulatedElement>();
  desktop_dictation_sequence::SequenceWorker worker{desktop};
  bool granted = true;
  platform::desktop::WindowHandle editor = 0, other = 0;
  int pastes = 0;
  std::set<std::uint32_t> held;                   // keys down now
  std::vector<std::set<std::uint32_t>> chords;    // the keys down at each press of V
  DictationPaste() {
    editor = desktop->add_window(WindowFacts{.pid = 40, .visible = true, .title = "Editor", .frame = platform::desktop::Rect{0, 0, 100, 100}});
    other = desktop->add_window(WindowFacts{.pid = 50, .visible = true, .title = "Other", .frame = platform::desktop::Rect{200, 0, 300, 100}});
    desktop->set_foreground(editor);
    field->control_type = 50004;
    field->has_value = true;
    field->value = "draft";
    field->read_only = false;
    field->runtime_id = std::vector<std::int32_t>{7, 1};
    field->process_id = 40;
    desktop->set_focused(field);
    desktop->on_input([this](platform::desktop::Simulated&, const platform::desktop::InputEvent& e) {
      const auto* k = std::get_if<KeyInput>(&e);
      if (!k) return;
      if (!k->press) {
        held.erase(k->keysym);
        return;
      }
      if (k->keysym == 'v') {
        ++pastes;
        chords.push_back(held);
      }
      held.insert(k->keysym);
    });
  }
  DictationPasteOutcome paste(std::optional<std::string> tracking = std::nullopt,
                              std::optional<desktop_dictation_paste::ExpectedWindow> expected = std::nullopt) {
    return desktop_dictation_paste::paste_dictation({*desktop, [this] { return granted; }, worker}, tracking, expected);
  }
  void track(std::string id) {
    auto read = app_lib::desktop_text_windows::read_focused_text_target(*desktop, 40, static_cast<std::uint32_t>(editor));
    ASSERT_TRUE(read);
    worker.send(desktop_dictation_sequence::RecordTrackedField{id, 40, static_cast<std::uint32_t>(editor), read});
  }
};

TEST_F(DictationPaste, PastesIntoAnEditableFieldOfTheWindowInFront) {
  EXPECT_EQ(paste(), DictationPasteOutcome::Pasted);
  EXPECT_EQ(pastes, 1);
  EXPECT_EQ(paste(std::nullopt, desktop_dictation_paste::ExpectedWindow{40, static_cast<std::uint32_t>(editor)}),
            DictationPasteOutcome::Pasted);
  EXPECT_EQ(paste(std::nullopt, desktop_dictation_paste::ExpectedWindow{50, static_cast<std::uint32_t>(other)}),
            DictationPasteOutcome::CopiedAppChanged);
  desktop->set_focus_error(platform::desktop::Desktop::FocusError::NoFocus, "none");
  EXPECT_EQ(paste(), DictationPasteOutcome::Pasted);  // nothing focused: maybe editable
}

TEST_F(DictationPaste, RefusalsBeforeAnyKeystroke) {
  granted = false;
  EXPECT_EQ(paste(), DictationPasteOutcome::CopiedNoPermission);
  granted = true;
  field->class_name = "PasswordBox";
  EXPECT_EQ(paste(), DictationPasteOutcome::CopiedSecure);
  field->class_name.reset();
  field->read_only = true;
  EXPECT_EQ(paste(), DictationPasteOutcome::CopiedNotEditable);
  EXPECT_EQ(pastes, 0);
}

// A terminal in front takes the paste from its own chord; one whose keys paste only the primary
// selection gets no keystroke at all (the text stays on the clipboard).
TEST_F(DictationPaste, TerminalsGetTheirOwnPasteKeys) {
  using platform::desktop::keysym::kControlL;
  using platform::desktop::keysym::kShiftL;
  struct Case {
    const char* window_class;
    DictationPasteOutcome outcome;
    std::vector<std::set<std::uint32_t>> chords;
  };
  const Case cases[] = {
      {"mousepad", DictationPasteOutcome::Pasted, {{kControlL}}},
      {"gnome-terminal-server", DictationPasteOutcome::Pasted, {{kControlL, kShiftL}}},
      {"konsole", DictationPasteOutcome::Pasted, {{kControlL, kShiftL}}},
      {"XTerm", DictationPasteOutcome::CopiedNotEditable, {}},
      {"URxvt", DictationPasteOutcome::CopiedNotEditable, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.window_class);
    chords.clear();
    const auto terminal = desktop->add_window(WindowFacts{.pid = 60, .visible = true, .class_name = c.window_class,
                                                          .title = "shell",
                                                          .frame = platform::desktop::Rect{0, 0, 100, 100}});
    desktop->set_foreground(terminal);
    field->process_id = 60;
    EXPECT_EQ(paste(), c.outcome);
    EXPECT_EQ(chords, c.chords);
  }
}

TEST_F(DictationPaste, TheWindowOrTheConsentChangesDuringTheWait) {
  desktop->at(std::chrono::milliseconds(40), [&](platform::desktop::Simulated& d) { d.set_foreground(other); });
  EXPECT_EQ(paste(), DictationPasteOutcome::CopiedAppChanged);
  desktop->set_foreground(editor);
  // Withdrawn consent counts only for a tracked paste.
  desktop->at(std::chrono::milliseconds(40), [&](platform::desktop::Simulated&) { granted = false; });
  EXPECT_EQ(paste(), DictationPasteOutcome::Pasted);
  granted = true;
  track("t1");
  desktop->at(std::chrono::milliseconds(40), [&](platform::desktop::Simulated&) { granted = false; });
  EXPECT_EQ(paste("t1"), DictationPasteOutcome::CopiedAppChanged);
}

// The paste's own check asks only that the tracked field still has the focus: the delivery's
// earlier pastes into it change its text.
TEST_F(DictationPaste, ATrackedFieldMustStillHaveTheFocus) {
  track("t1");
  EXPECT_EQ(paste("t1"), DictationPasteOutcome::Pasted);
  EXPECT_EQ(paste("unknown"), DictationPasteOutcome::CopiedAppChanged);
  field->value = "draft and an image";
  EXPECT_EQ(paste("t1"), DictationPasteOutcome::Pasted);
  field->runtime_id = std::vector<std::int32_t>{7, 2};  // another field of the same window
  EXPECT_EQ(paste("t1"), DictationPasteOutcome::CopiedAppChanged);
  worker.send(desktop_dictation_sequence::RecordTrackedField{"t2", 40, static_cast<std::uint32_t>(editor), std::nullopt});
  EXPECT_EQ(paste("t2"), DictationPasteOutcome::Pasted);
}

TEST(DictationSequence, AFailedStartIsTriedAgain) {
  int attempts = 0;
  desktop_dictation_sequence::SequenceWorker worker(nullptr, [&](std::function<void()> loop) {
    if (++attempts == 1) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(loop));
  });
  auto reply = std::make_shared<std::promise<bool>>();
  EXPECT_FALSE(worker.send(desktop_dictation_sequence::TrackedFieldCheck{"x", false, reply}));
  std::vector<std::future<bool>> answers;
  for (int i = 0; i < 3; ++i) {
    auto r = std::make_shared<std::promise<bool>>();
    answers.push_back(r->get_future());
    EXPECT_TRUE(worker.send(desktop_dictation_sequence::TrackedFieldCheck{"x", false, r}));
  }
  for (auto& a : answers) EXPECT_FALSE(a.get());
  EXPECT_EQ(attempts, 2);
}

TEST(DictationPasteEditability, Table) {
  using desktop_dictation_paste::editability;
  EXPECT_EQ(editability(std::string("Button"), ValuePattern::writable), Editability::editable);
  EXPECT_EQ(editability(std::nullopt, ValuePattern::none), Editability::maybe_editable);
  EXPECT_EQ(editability(std::string("Edit"), ValuePattern::none), Editability::editable);
  EXPECT_EQ(editability(std::string("Pane"), ValuePattern::none), Editability::maybe_editable);
  EXPECT_EQ(editability(std::string("Button"), ValuePattern::none), Editability::not_editable);
  EXPECT_EQ(editability(std::string("Pane"), ValuePattern::read_only), Editability::maybe_editable);
  EXPECT_EQ(editability(std::string("Edit"), ValuePattern::read_only), Editability::not_editable);
}

struct TrackedFieldRead : DictationPaste {
  std::optional<app_lib::desktop_text_windows::FocusedFieldText> read() {
    return app_lib::desktop_text_windows::read_focused_text_target(*desktop, 40, static_cast<std::uint32_t>(editor));
  }
};

TEST_F(TrackedFieldRead, OnlyAWritableTextFieldOfTheExpectedWindow) {
  const std::string emoji = "\xF0\x9F\x98\x80";
  field->value = "ab" + emoji + "cd";
  field->selection_spans = std::vector<platform::desktop::Element::TextSpan>{{5, 5}};
  auto r = read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->selection, std::make_pair(std::size_t{6}, std::size_t{0}));
  EXPECT_TRUE(r->caret_at_end);
  EXPECT_EQ(r->runtime_id, (std::vector<std::int32_t>{7, 1}));
  field->selection_spans = std::vector<platform::desktop::Element::TextSpan>{{4, 4}};
  EXPECT_FALSE(read()->caret_at_end);
  for (auto change : std::vector<std::function<void()>>{
           [&] { field->is_password = true; }, [&] { field->enabled = false; }, [&] { field->read_only = true; },
           [&] { field->control_type = 50000; }, [&] { field->automation_id = "PasswordInput"; },
           [&] { desktop->set_foreground(other); }, [&] { field->has_keyboard_focus = false; }}) {
    auto saved = *field;
    change();
    EXPECT_FALSE(read());
    *field = saved;
    desktop->set_foreground(editor);
  }
  EXPECT_TRUE(read());
}

}  // namespace dictation_paste_test
