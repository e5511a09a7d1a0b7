// Acting on real applications' elements through AT-SPI2 in a private desktop session: a GTK3
// window written here (action_window.py: a button that counts its presses, a check box, a combo
// box of sizes, an entry) and Debian's mousepad. The snapshot a test acts on is admitted from a
// real tree read, as the window reader admits it.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "app_lib/companion_core/desktop_semantic_actions_uia.hpp"
#include "app_lib/companion_core/desktop_semantic_focus_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_bounds.hpp"
#include "app_lib/desktop_text_windows_paste.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace semantic_actions_real_test {

using desktop_waits::eventually;
using desktop_waits::titled;

using namespace app_lib;
using namespace app_lib::companion_core;
using namespace std::chrono_literals;
namespace reg = desktop_semantic_registry;



struct Acting {
  platform::desktop::Desktop& desktop;
  reg::SemanticSnapshotRegistry registry{base::async::real_clock()};
  reg::Owner owner{"exec-real", std::nullopt};
  desktop_semantic_actions_uia::SemanticContext context{desktop, registry};
  int snapshots = 0;

  // Reads the window and admits a snapshot whose element "e1" is the first node of the role whose
  // name passes the test; the snapshot's id.
  std::optional<std::string> admit(const windows_desktop_windows::ListedWindow& window, std::string_view role,
                                   const std::function<bool(const std::optional<std::string>&)>& name) {
    std::optional<std::string> id;
    eventually([&] {
      auto read = windows_ui_tree::read_tree(desktop, window.hwnd, {3000, 3000, 30},
                                             desktop_semantics_uia::stop_descending, false);
      if (!read || read->nodes.empty()) return false;
      for (const auto& node : read->nodes) {
        if (node.control_type != role || !name(node.name)) continue;
        reg::Admission a;
        a.snapshot_id = "real-" + std::to_string(++snapshots);
        a.owner = owner;
        a.window_id = windows_desktop_control::window_id_text(window);
        a.pid = window.pid;
        a.content_key = a.snapshot_id;  // each read is a new snapshot
        a.window = desktop_semantics_uia_bounds::element_record(read->nodes[0]);
        std::vector<std::uint64_t> path(node.path.begin(), node.path.end());
        a.elements.push_back({desktop_semantics_uia_bounds::element_record(node), "e1", path, std::nullopt});
        if (!registry.admit_snapshot(std::move(a), desktop_actions::ReadPurpose::tree)) return false;
        id = "real-" + std::to_string(snapshots);
        return true;
      }
      return false;
    });
    return id;
  }
  desktop_actions::SemanticTargetParams target(const std::string& snapshot,
                                               const windows_desktop_windows::ListedWindow& window) const {
    return {snapshot, "e1", windows_desktop_control::window_id_text(window)};
  }
};

TEST(RealSemanticActions, PressTickChooseAndTypeInRealApplications) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  const std::string probe = std::string(KORVEL_FIXTURES_DIR) + "/desktop/action_window.py";
  ASSERT_TRUE((*session)->launch({"/usr/bin/python3", probe}, "ready"));
  std::optional<windows_desktop_windows::ListedWindow> form;
  ASSERT_TRUE(eventually([&] { return (form = titled(d, "Action probe")).has_value(); }));
  Acting acting{d};
  auto is = [](std::string_view want) {
    return [want](const std::optional<std::string>& n) { return n && *n == want; };
  };

  // The button's press runs its handler: its label counts the press.
  auto button = acting.admit(*form, "Button", is("Press me"));
  ASSERT_TRUE(button);
  auto pressed = desktop_semantic_actions_uia::run_action(acting.context, {*button, "e1"}, acting.owner, nullptr);
  ASSERT_TRUE(pressed) << pressed.error();
  EXPECT_EQ((*pressed)["action"], "invoke");
  EXPECT_TRUE(acting.admit(*form, "Button", is("Pressed 1")));

  // The check box ticks.
  auto box = acting.admit(*form, "CheckBox", is("Subscribe"));
  ASSERT_TRUE(box);
  auto ticked = desktop_semantic_actions_uia::run_action(acting.context, {*box, "e1"}, acting.owner, nullptr);
  ASSERT_TRUE(ticked) << ticked.error();
  EXPECT_EQ((*ticked)["action"], "toggle");
  EXPECT_EQ((*ticked)["before"]["toggle_state"], "off");
  EXPECT_EQ((*ticked)["after"]["toggle_state"], "on");

  // The combo box gets the option the pasted text names, and shows it.
  auto sizes = acting.admit(*form, "ComboBox", [](const auto&) { return true; });
  ASSERT_TRUE(sizes);
  auto chosen = desktop_semantic_actions_uia::paste_into_combo_box(acting.context, acting.target(*sizes, *form), "medium",
                                                                   acting.owner, nullptr);
  ASSERT_TRUE(chosen) << chosen.error();
  ASSERT_TRUE(*chosen) << "the combo box was not taken as a list to choose from";
  EXPECT_EQ((**chosen)["paste_verified"], true);

  // The entry takes the focus, one word of it is selected, and its whole text reads back.
  auto entry = acting.admit(*form, "Edit", [](const auto&) { return true; });
  ASSERT_TRUE(entry);
  auto focused = desktop_semantic_focus_uia::focus_element(acting.context, acting.target(*entry, *form), acting.owner, nullptr);
  ASSERT_TRUE(focused) << focused.error();
  EXPECT_TRUE(std::holds_alternative<desktop_semantic_focus_uia::Focused>(*focused));
  auto selected = desktop_semantic_actions_uia::select_text_checked(
      acting.context, acting.target(*entry, *form), desktop_select_text_range::TextPiece{"beta"}, acting.owner, nullptr);
  ASSERT_TRUE(selected) << selected.error();
  EXPECT_EQ(*selected, "beta");
  auto field = desktop_semantic_actions_uia::read_field_checked(acting.context, acting.target(*entry, *form), acting.owner,
                                                                nullptr);
  ASSERT_TRUE(field) << field.error();
  EXPECT_EQ(field->role, "Edit");
  EXPECT_EQ(field->text, "alpha beta gamma");

  // A sentence typed into mousepad through the clipboard, read back through its text.
  auto notes = (*session)->home() / "notes.txt";
  std::ofstream(notes) << "";
  ASSERT_TRUE((*session)->launch({"mousepad", notes.string()}));
  std::optional<windows_desktop_windows::ListedWindow> editor;
  ASSERT_TRUE(eventually([&] { return (editor = titled(d, notes.string())).has_value(); }));
  auto text_view = acting.admit(*editor, "Document", [](const auto&) { return true; });
  if (!text_view) text_view = acting.admit(*editor, "Edit", [](const auto&) { return true; });
  ASSERT_TRUE(text_view);
  ASSERT_TRUE(d.set_clipboard_text("what the user copied"));
  desktop_actions::PasteTextParams paste;
  paste.text = "The quick brown fox jumps over the lazy dog.";
  paste.semantic_target = acting.target(*text_view, *editor);
  auto delivered = desktop_text_windows::deliver_text(acting.context, paste, acting.owner, nullptr, true);
  ASSERT_TRUE(delivered) << delivered.error();
  ASSERT_TRUE(*delivered);
  EXPECT_EQ((**delivered)["target_source"], "semantic") << (**delivered).dump();
  // mousepad's text view has no single value, and a caret is an empty selection, so the paste is
  // sent but not confirmed by the reading after it; the field's text shows it arrived.
  EXPECT_NE((**delivered)["status"], "not_delivered") << (**delivered).dump();
  std::string text;
  EXPECT_TRUE(eventually([&] {
    auto read = desktop_semantic_actions_uia::read_field_checked(acting.context, acting.target(*text_view, *editor),
                                                                 acting.owner, nullptr);
    if (read) text = read->text;
    return read && text.find(paste.text) != std::string::npos;
  }, 10s)) << text;
  // The pasted text stays on the clipboard for a retry.
  EXPECT_EQ(d.clipboard_text().value_or(""), paste.text);
}

}  // namespace semantic_actions_real_test
