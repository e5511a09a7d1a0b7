// The focus context of a window on a simulated desktop and tree: the focused element, dialogs
// (a dialog window in front, a dialog element around the focus), a browser's page, and the JSON.
#include <gtest/gtest.h>

#include "app_lib/desktop_focus_context/focus_context.hpp"
#include "app_lib/desktop_focus_context_windows.hpp"
#include "platform/desktop/simulated_tree.hpp"
#include "sim_desktop.hpp"

namespace focus_context_test {

using namespace app_lib;
using desktop_focus_context::FocusContext;
namespace pd = platform::desktop;

pd::ElementProperties el(int type, std::optional<std::string> name = std::nullopt, bool focused = false) {
  pd::ElementProperties p;
  p.control_type = type;
  p.name = std::move(name);
  p.focused = focused;
  p.is_password = false;
  return p;
}

TEST(FocusContextJson, HostDialogTextAndButtons) {
  FocusContext c;
  c.page_url = "https://Example.COM:8443/a?b";
  c.focused = desktop_focus_context::FocusedElementInfo{{"Search"}, "Edit"};
  c.dialog_texts = {"  Save   changes\n to file? ", "   ", std::string(500, 'x')};
  c.default_buttons = {"Save"};
  auto json = desktop_focus_context::focus_context(c);
  EXPECT_EQ(json["page_host"], "example.com");
  EXPECT_EQ(json["focused"].dump(), R"({"names":["Search"],"role":"Edit"})");
  EXPECT_EQ(json["default_button"].dump(), R"(["Save"])");
  const std::string text = json["dialog_text"];
  EXPECT_EQ(text.size(), 400u);
  EXPECT_TRUE(text.starts_with("Save changes to file? xxx"));
  EXPECT_EQ(desktop_focus_context::focus_context(FocusContext{}).dump(),
            R"({"default_button":null,"dialog_text":null,"focused":null,"page_host":null})");
  FocusContext bad;
  bad.page_url = "not a url";
  EXPECT_TRUE(desktop_focus_context::focus_context(bad)["page_host"].is_null());
}

struct FocusRead : ::testing::Test {
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  pd::WindowHandle window = 0;
  std::uint64_t root = 0;
  void SetUp() override {
    s.d.set_accessibility(tree);
    s.d.set_process(40, {std::string("/usr/lib/chromium/chromium"), std::string("Chromium")});
    window = s.window(40, "Page - Chromium");
    root = tree->add(el(50032, "Page - Chromium"));
    tree->set_window_root(window, root);
    s.d.set_foreground(window);
  }
  std::string id() { return "40:1"; }
};

TEST_F(FocusRead, TheFocusedFieldAndTheBrowsersPage) {
  auto doc = el(50030, "Page");
  doc.value = "https://docs.example.org/start";
  auto document = tree->add(doc, root);
  auto group = tree->add(el(50026), document);
  auto field = el(50004, " Search ", true);
  field.help_text = "Type to search";
  tree->add(field, group);
  auto read = desktop_focus_context_windows::read_focus_context(s.d, id());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->focused, (desktop_focus_context::FocusedElementInfo{{"Search", "Type to search"}, "Edit"}));
  EXPECT_EQ(read->page_url, "https://docs.example.org/start");
  EXPECT_TRUE(read->dialog_texts.empty());
  EXPECT_EQ(desktop_focus_context::focus_context(*read)["page_host"], "docs.example.org");
}

TEST_F(FocusRead, AWebDialogAroundTheFocusGivesItsTexts) {
  auto dialog = tree->add(el(50032, "Confirm"), root);
  tree->add(el(50020, "Delete this item?"), dialog);
  tree->add(el(50020, "   "), dialog);
  tree->add(el(50000, "OK", true), dialog);
  auto read = desktop_focus_context_windows::read_focus_context(s.d, id());
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dialog_texts, (std::vector<std::string>{"Delete this item?"}));
  EXPECT_TRUE(read->default_buttons.empty());
  EXPECT_EQ(read->focused->role, "Button");
}

TEST_F(FocusRead, ADialogWindowOfTheSameProgramInFrontIsRead) {
  auto dialog = s.window(40, "Save As", pd::Rect{100, 100, 400, 300}, [&](pd::WindowFacts& f) {
    f.owned = true;
    f.owner = window;
  });
  s.d.set_foreground(dialog);
  auto droot = tree->add(el(50032, "Save As"));
  tree->set_window_root(dialog, droot);
  tree->add(el(50020, "File name:"), droot);
  tree->add(el(50004, "Name", true), droot);
  auto read = desktop_focus_context_windows::read_focus_context(s.d, id());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->dialog_texts, (std::vector<std::string>{"File name:"}));
  EXPECT_EQ(read->focused->names, (std::vector<std::string>{"Name"}));
  EXPECT_EQ(desktop_focus_context_windows::read_focus_context(s.d, "40:9").error(), "window 40:9 is no longer open");
}

}  // namespace focus_context_test
