// The focus context of a window on a simulated desktop and tree: the focused element, dialogs
// (a dialog window in front with its default button, a dialog element around the focus), a
// browser's page, and the JSON; and a file manager's folder and selection.
#include <gtest/gtest.h>

#include "app_lib/desktop_focus_context/focus_context.hpp"
#include "app_lib/desktop_focus_context_windows.hpp"
#include "peers/temp_dir.hpp"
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
  auto ok = el(50000, "OK", true);
  ok.is_default = true;  // only a dialog window's default button is reported
  tree->add(ok, dialog);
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
  auto buttons = tree->add(el(50026), droot);
  tree->add(el(50000, "_Cancel"), buttons);
  auto save = el(50000, " _Save ");
  save.is_default = true;
  tree->add(save, buttons);
  auto read = desktop_focus_context_windows::read_focus_context(s.d, id());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->dialog_texts, (std::vector<std::string>{"File name:"}));
  EXPECT_EQ(read->default_buttons, (std::vector<std::string>{"Save"}));
  EXPECT_EQ(read->focused->names, (std::vector<std::string>{"Name"}));
  EXPECT_EQ(desktop_focus_context_windows::read_focus_context(s.d, "40:9").error(), "window 40:9 is no longer open");
}

TEST(ButtonLabel, MnemonicMarksAreRemoved) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"_Save", "Save"},       {"&Save", "Save"},          {"Save &As…", "Save As…"},
      {"Fish && Chips", "Fish & Chips"}, {"snake__case", "snake_case"}, {"  _OK ", "OK"},
      {"&", ""},               {"Plain", "Plain"},
  };
  for (const auto& [label, expected] : cases) EXPECT_EQ(desktop_focus_context_windows::button_label(label), expected) << label;
}

// A file manager's window: a location entry in its tool bar and a view of the folder.
struct ExplorerRead : ::testing::Test {
  desktop_test::SimDesktop s;
  std::shared_ptr<pd::SimulatedTree> tree = std::make_shared<pd::SimulatedTree>();
  pd::WindowHandle window = 0;
  std::uint64_t root = 0, toolbar = 0;
  void SetUp() override {
    s.d.set_accessibility(tree);
    s.process(50, "thunar");
    window = s.window(50, "docs - Thunar");
    root = tree->add(el(50032, "docs - Thunar"));
    tree->set_window_root(window, root);
    toolbar = tree->add(el(50021), root);
    auto search = el(50004);
    search.value = "";
    tree->add(search, toolbar);
    auto location = el(50004);
    location.value = "/home/me/docs/";
    tree->add(location, toolbar);
  }
  // A details view: column headers, then a row of cells per item (the name cell holds an icon
  // and the name, as a tree view shows them).
  std::uint64_t table(const std::vector<std::pair<std::string, bool>>& rows) {
    auto view = tree->add(el(50036, std::nullopt, true), root);
    for (const char* header : {"Name", "Size"}) tree->add(el(50035, header), view);
    for (const auto& [name, selected] : rows) {
      auto cell = el(50029, "");
      cell.selection_item = true;
      cell.selected = selected;
      auto name_cell = tree->add(cell, view);
      tree->add(el(50029, ""), name_cell);
      tree->add(el(50029, name), name_cell);
      auto size = cell;
      size.name = "1 KiB";
      tree->add(size, view);
    }
    return view;
  }
  // An icon view whose focused item is the first one; `selected` items of `count` are selected.
  std::vector<std::uint64_t> icons(std::size_t count, std::size_t selected) {
    auto view = tree->add(el(50008), root);
    std::vector<std::uint64_t> items;
    for (std::size_t i = 0; i < count; ++i) {
      auto item = el(50007, "file" + std::to_string(i), i == 0);
      item.selection_item = true;
      item.selected = i < selected;
      items.push_back(tree->add(item, view));
    }
    return items;
  }
  app_lib::desktop_focus_context_windows::FileManagerView read(bool selection = true) {
    return desktop_focus_context_windows::read_explorer_view(s.d, "50:1", selection);
  }
};

TEST_F(ExplorerRead, TheLocationAndTheSelectedRowsOfADetailsView) {
  table({{"a.txt", true}, {"b.txt", false}, {"run.sh", true}});
  auto view = read();
  ASSERT_TRUE(view && *view) << (view ? "not a file manager" : view.error());
  EXPECT_EQ((*view)->folder, "/home/me/docs");
  EXPECT_EQ((*view)->items, (std::vector<std::string>{"a.txt", "run.sh"}));
  // The selection is read only when asked for.
  auto folder_only = read(false);
  ASSERT_TRUE(folder_only && *folder_only);
  EXPECT_EQ((*folder_only)->folder, "/home/me/docs");
  EXPECT_FALSE((*folder_only)->items);
}

TEST_F(ExplorerRead, SixtySelectedItemsAreNamedAndSixtyOneAreNot) {
  auto items = icons(70, 60);
  auto sixty = read();
  ASSERT_TRUE(sixty && *sixty);
  ASSERT_TRUE((*sixty)->items);
  EXPECT_EQ((*sixty)->items->size(), 60u);
  EXPECT_EQ((*sixty)->items->back(), "file59");
  tree->update(items[60], [](pd::ElementProperties& p) { p.selected = true; });
  auto more = read();
  ASSERT_TRUE(more && *more);
  EXPECT_EQ((*more)->folder, "/home/me/docs");
  EXPECT_FALSE((*more)->items);
}

TEST_F(ExplorerRead, ASelectedItemWithoutANameGivesNoSelection) {
  auto view = table({{"a.txt", true}, {" ", true}});
  auto read_view = read();
  ASSERT_TRUE(read_view && *read_view);
  EXPECT_FALSE((*read_view)->items);
  // Nothing selected is an empty selection, not an unknown one.
  tree->remove(view);
  table({{"a.txt", false}});
  auto none = read();
  ASSERT_TRUE(none && *none);
  EXPECT_EQ((*none)->items, std::vector<std::string>{});
}

TEST_F(ExplorerRead, TheFolderComesFromTheTreeOrATitleThatIsAPathAndIsNeverGuessed) {
  tree->remove(toolbar);
  auto untitled = read(false);
  ASSERT_TRUE(untitled && *untitled);
  EXPECT_FALSE((*untitled)->folder);  // "docs - Thunar" names no folder
  // A title is taken for the folder it names only when that folder exists.
  peers::TempDir dir{"korvel-explorer-title"};
  const std::string share = (dir.path() / "a - share").string();
  std::filesystem::create_directory(share);
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases{
      {share + "/ - File Manager", share},
      {share, share},
      {share + " - File Manager", share},
      {(dir.path() / "gone").string() + " - File Manager", std::nullopt},
  };
  for (const auto& [title, folder] : cases) {
    s.d.update(window, [&](pd::WindowFacts& f) { f.title = title; });
    auto titled = read(false);
    ASSERT_TRUE(titled && *titled);
    EXPECT_EQ((*titled)->folder, folder) << title;
  }
}

TEST_F(ExplorerRead, OnlyAFileManagersWindowIsRead) {
  s.process(60, "mousepad");
  s.window(60, "/home/me/notes.txt - Mousepad");
  auto view = desktop_focus_context_windows::read_explorer_view(s.d, "60:1", true);
  ASSERT_TRUE(view);
  EXPECT_FALSE(*view);
  EXPECT_EQ(read().value_or(std::nullopt).has_value(), true);
  EXPECT_EQ(desktop_focus_context_windows::read_explorer_view(s.d, "50:9", true).error(), "window 50:9 is no longer open");
  for (const char* image : {"/usr/bin/thunar", "/usr/bin/pcmanfm-qt", "/usr/bin/Nautilus", "/usr/bin/dolphin"})
    EXPECT_TRUE(desktop_focus_context_windows::is_file_manager_program(image)) << image;
  for (const char* image : {"/usr/bin/thunar-settings", "/usr/bin/mousepad", ""})
    EXPECT_FALSE(desktop_focus_context_windows::is_file_manager_program(image)) << image;
}

}  // namespace focus_context_test
