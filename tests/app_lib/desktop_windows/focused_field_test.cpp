#include <gtest/gtest.h>
#include <unistd.h>

#include "app_lib/desktop_keys_windows.hpp"
#include "app_lib/windows_browser_tabs.hpp"
#include "app_lib/windows_ui_automation.hpp"
#include "sim_desktop.hpp"

namespace {

using namespace app_lib;
using desktop_test::SimDesktop;
using platform::desktop::SimulatedElement;

std::shared_ptr<SimulatedElement> edit(std::string value) {
  auto e = std::make_shared<SimulatedElement>();
  e->control_type = 50004;
  e->name = "Search";
  e->has_value = true;
  e->value = std::move(value);
  e->read_only = false;
  e->has_text = true;
  e->selections = std::vector<std::string>{"sel"};
  return e;
}

TEST(FocusedField, PasswordFieldIsNeverRead) {
  SimDesktop s;
  auto secret = edit("hunter2");
  secret->is_password = true;
  s.d.set_focused(secret);
  auto field = windows_ui_automation::read_focused_field(s.d);
  ASSERT_TRUE(field) << field.error();
  EXPECT_TRUE(field->is_password);
  EXPECT_FALSE(field->value);
  EXPECT_FALSE(field->selected_text);
  EXPECT_EQ(field->control_type, "Edit");
  EXPECT_TRUE(field->is_text_input);
  auto text = windows_browser_tabs::read_field_text(*s.d.focused_element().value());
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), "field_text_secret: this field holds a secret; its text stays in the app");
  EXPECT_FALSE(windows_browser_tabs::read_value(*s.d.focused_element().value()));
  EXPECT_EQ(secret->text_reads, 0);
}

TEST(FocusedField, UnreadableSecrecyCountsAsSecret) {
  SimDesktop s;
  auto unknown = edit("maybe secret");
  unknown->is_password.reset();
  s.d.set_focused(unknown);
  auto field = windows_ui_automation::read_focused_field(s.d);
  ASSERT_TRUE(field);
  EXPECT_FALSE(field->is_password);
  EXPECT_FALSE(field->value);
  EXPECT_FALSE(field->selected_text);
  EXPECT_EQ(windows_browser_tabs::read_field_text(*s.d.focused_element().value()).error(),
            "field_text_secret: this field holds a secret; its text stays in the app");
  windows_browser_tabs::WalkBudget budget{0, std::chrono::steady_clock::now()};
  EXPECT_FALSE(windows_browser_tabs::budgeted_value(budget, budget.started, *s.d.focused_element().value()));
  EXPECT_EQ(unknown->text_reads, 0);
}

TEST(FocusedField, ValueSelectionAndDocument) {
  SimDesktop s;
  auto field_of = [&](std::shared_ptr<SimulatedElement> e) {
    s.d.set_focused(std::move(e));
    auto f = windows_ui_automation::read_focused_field(s.d);
    EXPECT_TRUE(f) << f.error();
    return *f;
  };
  auto plain = field_of(edit(std::string(5000, 'x')));
  EXPECT_EQ(plain.value, std::string(2000, 'x'));
  EXPECT_EQ(plain.selected_text, "sel");
  EXPECT_EQ(plain.read_only, false);

  // No value: the first selected range; an empty caret range gives no value and no document read.
  auto doc = std::make_shared<SimulatedElement>();
  doc->control_type = 50025;
  doc->has_text = true;
  doc->document = std::string(3000, 'd');
  doc->selections = std::vector<std::string>{""};
  auto caret = field_of(doc);
  EXPECT_FALSE(caret.value);
  EXPECT_FALSE(caret.is_text_input);
  EXPECT_FALSE(caret.read_only);
  doc->selections = std::vector<std::string>{};
  auto whole = field_of(doc);
  EXPECT_EQ(whole.value, std::string(2000, 'd'));
  EXPECT_FALSE(whole.selected_text);
  EXPECT_TRUE(whole.is_text_input);

  auto empty_edit = edit("");
  empty_edit->has_text = false;
  auto e = field_of(empty_edit);
  EXPECT_FALSE(e.value);
  EXPECT_TRUE(e.is_text_input);
  EXPECT_EQ(windows_ui_automation::to_json(e).dump(),
            R"({"control_type":"Edit","name":"Search","value":null,"selected_text":null,"class_name":null,)"
            R"("automation_id":null,"is_text_input":true,"is_password":false,"read_only":false})");
}

TEST(FocusedField, FieldTextAndBudgetedValue) {
  auto doc = std::make_shared<SimulatedElement>();
  doc->has_text = true;
  doc->document = std::string(70000, 'a');
  platform::desktop::Simulated d;
  d.set_focused(doc);
  EXPECT_EQ(windows_browser_tabs::read_field_text(*d.focused_element().value())->size(), 65537u);
  doc->document = std::unexpected(std::string("gone"));
  EXPECT_EQ(windows_browser_tabs::read_field_text(*d.focused_element().value()).error(),
            "field_text_unavailable: its text could not be read (gone)");
  doc->has_text = false;
  EXPECT_EQ(windows_browser_tabs::read_field_text(*d.focused_element().value()).error(),
            "field_text_unavailable: that control does not expose its text to UI Automation");

  auto value = edit(std::string(4096, 'v'));
  d.set_focused(value);
  auto element = d.focused_element().value();
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(windows_browser_tabs::budgeted_value({95, start}, start + std::chrono::milliseconds(899), *element));
  EXPECT_FALSE(windows_browser_tabs::budgeted_value({96, start}, start, *element));
  EXPECT_FALSE(windows_browser_tabs::budgeted_value({0, start}, start + std::chrono::milliseconds(900), *element));
  value->value = std::string(4097, 'v');
  EXPECT_FALSE(windows_browser_tabs::budgeted_value({0, start}, start, *element));
  value->value = std::string(301, 'v');
  EXPECT_EQ(windows_browser_tabs::read_value(*element), std::string(300, 'v'));
}

TEST(FocusedField, NoAccessibilityServiceOrNoFocus) {
  platform::desktop::Unavailable none("no desktop session is available (DISPLAY is not set)");
  EXPECT_EQ(windows_ui_automation::read_focused_field(none).error(),
            "UI Automation is unavailable: no desktop session is available (DISPLAY is not set)");
  platform::desktop::Simulated d;
  EXPECT_EQ(windows_ui_automation::read_focused_field(d).error(), "nothing has keyboard focus: no element has keyboard focus");
}

TEST(SystemKeys, WindowInFrontIsChecked) {
  SimDesktop s;
  EXPECT_EQ(desktop_keys_windows::system_key_target(s.d).error(), "nothing is in front to take a system-wide shortcut");
  s.process(5, "mousepad");
  s.process(6, "Installer");
  s.process(7, "KORVEL-DESKTOP");
  auto editor = s.window(5, "notes");
  s.d.set_foreground(editor);
  EXPECT_EQ(desktop_keys_windows::system_key_target(s.d), editor);
  auto dialog = s.window(5, "Open", {0, 0, 100, 100}, [](auto& f) { f.owned = true; });
  s.d.set_foreground(dialog);
  EXPECT_EQ(desktop_keys_windows::system_key_target(s.d).error(),
            "the window in front could not be identified, so no system-wide key was sent; bring the user's app "
            "forward with desktop_interact open:{app} first");
  s.d.set_foreground(s.window(6, "setup"));
  EXPECT_EQ(desktop_keys_windows::system_key_target(s.d).error(),
            "Installer is in front, and Korvel sends no system-wide shortcut while a system or security-sensitive "
            "app has the keyboard");
  const auto own = static_cast<std::uint32_t>(::getpid());
  s.d.set_process(own, {"/opt/korvel/korvel-desktop", "korvel-desktop"});
  s.d.set_foreground(s.window(own, "panel"));
  EXPECT_EQ(desktop_keys_windows::system_key_target(s.d).error(),
            "Korvel is in front, so a system-wide shortcut would go to Korvel; bring the user's app forward with "
            "desktop_interact open:{app} first");
}

TEST(SystemKeys, SensitiveApplicationsAreWholeNames) {
  for (const char* name : {"korvel-desktop", "Korvelish", "INSTALLER", "iTerm2", "System Settings", "Keychain Access"}) {
    EXPECT_TRUE(desktop_keys_windows::is_sensitive_app(name)) << name;
  }
  for (const char* name : {"Windows Terminal", "installer2", "", "kor"}) {
    EXPECT_FALSE(desktop_keys_windows::is_sensitive_app(name)) << name;
  }
}

}  // namespace
