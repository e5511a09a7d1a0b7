// Reading real applications' accessibility trees through AT-SPI2 in a private desktop session:
// the GTK3 form of probe_window.py (its tree is known) and Debian's mousepad.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_semantic_find.hpp"
#include "app_lib/companion_core/desktop_semantic_search.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/windows_desktop_windows.hpp"
#include "base/json/text.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace semantic_tree_test {

using desktop_waits::titled;

using namespace app_lib;
using namespace std::chrono_literals;
using companion_core::desktop_semantics_uia::SemanticElement;



const SemanticElement* find(const std::vector<SemanticElement>& elements, std::string_view role, std::string_view title) {
  for (const auto& e : elements) {
    if (e.role == role && e.title == title) return &e;
  }
  return nullptr;
}

std::vector<SemanticElement> read_window(platform::desktop::Desktop& d, platform::desktop::WindowHandle window,
                                         std::string& problem) {
  std::vector<SemanticElement> elements;
  // The application publishes its tree shortly after its window appears.
  desktop_waits::eventually([&] {
    auto read = windows_ui_tree::read_tree(d, window, {2000, 3000, 20}, companion_core::desktop_semantics_uia::stop_descending,
                                           false);
    if (!read) {
      problem = read.error();
      return false;
    }
    elements = companion_core::desktop_semantics_uia::build_elements(*read);
    return elements.size() > 5;
  });
  return elements;
}

TEST(RealSemanticTree, FormAndMousepadListTheirControlsWithRolesNamesAndBounds) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  auto launched = desktop_waits::launch_form_and_editor(**session, "notes.txt", "first line\n");
  ASSERT_TRUE(launched) << launched.error();
  const auto notes = *launched;

  std::optional<windows_desktop_windows::ListedWindow> form, editor;
  ASSERT_TRUE(desktop_waits::eventually([&] {
    form = titled(d, "Probe form");
    editor = titled(d, notes.string());
    return form && editor;
  }));

  std::string problem;
  auto elements = read_window(d, form->hwnd, problem);
  ASSERT_GT(elements.size(), 120u) << problem;
  if (const char* dump = std::getenv("KORVEL_DUMP_TREE")) {
    companion_core::desktop_semantics_uia::SemanticSnapshot all;
    all.elements = elements;
    std::ofstream(dump) << companion_core::desktop_semantics_uia::snapshot_json(all).dump(1);
  }
  EXPECT_EQ(elements[0].role, "Window");
  EXPECT_EQ(elements[0].title, "Probe form");
  const auto* save = find(elements, "Button", "Save");
  ASSERT_TRUE(save);
  ASSERT_TRUE(save->bounds);
  EXPECT_GE(save->bounds->x, form->rect.left);
  EXPECT_LE(save->bounds->x + save->bounds->width, form->rect.right);
  EXPECT_GE(save->bounds->y, form->rect.top);
  EXPECT_EQ(save->supported_actions, (std::vector<std::string>{"invoke"}));
  EXPECT_TRUE(find(elements, "Button", "Item 59"));
  const auto* remember = find(elements, "CheckBox", "Remember me");
  ASSERT_TRUE(remember);
  EXPECT_EQ(remember->toggle_state, "off");
  EXPECT_TRUE(find(elements, "Menu", "File"));
  EXPECT_TRUE(find(elements, "Menu", "Edit"));
  EXPECT_TRUE(find(elements, "MenuItem", "Quit"));
  bool name_field = false, secret_field = false;
  for (const auto& e : elements) {
    if (e.role == "Edit" && e.value == "hello form") name_field = true;
    if (e.role == "Edit" && e.is_secure) {
      secret_field = true;
      EXPECT_FALSE(e.value);
      EXPECT_FALSE(e.title);
    }
  }
  EXPECT_TRUE(name_field);
  EXPECT_TRUE(secret_field);
  companion_core::desktop_semantics_uia::SemanticSnapshot snapshot;
  snapshot.elements = elements;
  EXPECT_EQ(base::json::dump(companion_core::desktop_semantics_uia::snapshot_json(snapshot)).find("s3cret"),
            std::string::npos);

  // Search and lookup over the same read.
  snapshot.snapshot_id = "snap";
  snapshot.window_id = "form";
  snapshot.truncated = false;
  const auto value = companion_core::desktop_semantics_uia::snapshot_json(snapshot);
  companion_core::desktop_actions::SearchUiElementsParams search;
  search.window_id = "form";
  search.query.title = "remember";
  auto found = companion_core::desktop_semantic_search::search_ui_elements(value, search, {"remember"});
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ((*found)["matched"], 1);
  EXPECT_EQ((*found)["candidates"][0]["role"], "CheckBox");
  search.query.title = "save";
  search.query.role = "button";
  found = companion_core::desktop_semantic_search::search_ui_elements(value, search, {"save"});
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)["candidates"][0]["title"], "Save");
  auto cancel = companion_core::desktop_semantic_find::find_ui_element(value, "form", "Cancel", std::string("Button"), true);
  ASSERT_TRUE(cancel) << cancel.error();
  EXPECT_EQ((*cancel)["title"], "Cancel");
  auto name = companion_core::desktop_semantic_find::find_ui_element(value, "form", "hello", std::nullopt, true);
  EXPECT_FALSE(name);  // a field is not found by its value
  auto quit = companion_core::desktop_semantic_find::find_ui_element(value, "form", "Item 7", std::nullopt, false);
  ASSERT_TRUE(quit) << quit.error();
  EXPECT_EQ((*quit)["role"], "Button");

  auto mousepad = read_window(d, editor->hwnd, problem);
  ASSERT_GT(mousepad.size(), 5u) << problem;
  EXPECT_TRUE(find(mousepad, "Menu", "File"));
  companion_core::desktop_semantics_uia::SemanticSnapshot editor_snapshot;
  editor_snapshot.snapshot_id = "editor";
  editor_snapshot.elements = mousepad;
  const auto editor_value = companion_core::desktop_semantics_uia::snapshot_json(editor_snapshot);
  auto file = companion_core::desktop_semantic_find::find_ui_element(editor_value, "editor", "File", std::string("Menu"), false);
  ASSERT_TRUE(file) << file.error();
  // mousepad may list more than one File menu (its menu bar and a tool menu): one or the choices.
  if ((*file)["status"] == "ok") {
    EXPECT_EQ((*file)["role"], "Menu");
  } else {
    EXPECT_EQ((*file)["choices"][0]["role"], "Menu") << file->dump();
  }
  bool document = false;
  for (const auto& e : mousepad) document = document || ((e.role == "Document" || e.role == "Edit") && e.bounds);
  EXPECT_TRUE(document);
}

}  // namespace semantic_tree_test
