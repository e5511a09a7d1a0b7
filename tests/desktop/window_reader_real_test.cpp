// The semantic window reader against real applications in a private desktop session: the GTK3
// form of probe_window.py and Debian's mousepad with a document open. Each window is read as an
// agent reads it, its controls are found by text and by their visible label, a minimised window
// is read and minimised again, and a repeated read of an unchanged window is answered briefly.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "app_lib/companion_core/desktop_semantic_find.hpp"
#include "app_lib/companion_core/desktop_semantics_uia_read.hpp"
#include "app_lib/windows_desktop_control.hpp"
#include "base/json/text.hpp"
#include "peers/build_paths.hpp"
#include "platform/desktop/x11.hpp"
#include "session.hpp"
#include "waits.hpp"

namespace window_reader_real_test {

using desktop_waits::eventually;
using desktop_waits::titled;

using namespace app_lib;
using namespace app_lib::companion_core;
using namespace std::chrono_literals;
using base::json::Value;
using desktop_semantics_tree_read::InspectUiTreeParams;
using desktop_semantics_tree_read::ReadIdentity;
using desktop_semantics_tree_read::ReadPurpose;



const Value* element(const Value& snapshot, std::string_view role, std::string_view key, std::string_view text) {
  for (const auto& e : snapshot["elements"]) {
    if (e["role"] == role && e.contains(key) && e[std::string(key)] == text) return &e;
  }
  return nullptr;
}

struct Reads {
  platform::desktop::Desktop& desktop;
  desktop_semantic_registry::SemanticSnapshotRegistry registry{base::async::real_clock()};
  desktop_semantics_uia_warming::WarmUpList warm_up;
  std::expected<Value, std::string> read(const std::string& id, ReadPurpose purpose, bool allow_unchanged = false) {
    InspectUiTreeParams p;
    p.window_id = id;
    p.allow_unchanged = allow_unchanged;
    if (purpose == ReadPurpose::lookup) {
      p.max_depth = 255;
      p.max_nodes.value = p.timeout_ms = std::numeric_limits<std::uint64_t>::max();
    }
    return desktop_semantics_uia::read_window({desktop, registry, warm_up}, p, ReadIdentity{"exec"}, purpose);
  }
  // Lookup reads until two in a row keep one snapshot: the application has settled.
  std::expected<Value, std::string> settled(const std::string& id) {
    std::expected<Value, std::string> last = std::unexpected(std::string("never read"));
    for (int i = 0; i < 30; ++i) {
      auto next = read(id, ReadPurpose::lookup);
      if (next && last && (*next)["snapshot_id"] == (*last)["snapshot_id"]) return next;
      last = std::move(next);
      std::this_thread::sleep_for(200ms);
    }
    return last;
  }
};

void expect_repeat_answered_briefly(Reads& reads, const std::string& id) {
  auto full = reads.read(id, ReadPurpose::tree, true);
  ASSERT_TRUE(full) << full.error();
  ASSERT_FALSE(full->contains("status"));
  auto again = reads.read(id, ReadPurpose::tree, true);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ((*again)["status"], "unchanged") << again->dump().substr(0, 400);
  EXPECT_EQ((*again)["snapshot_id"], (*full)["snapshot_id"]);
  EXPECT_EQ((*again)["element_count"], (*full)["elements"].size());
  auto third = reads.read(id, ReadPurpose::tree, true);
  ASSERT_TRUE(third) << third.error();
  EXPECT_EQ((*third)["snapshot_id"], (*full)["snapshot_id"]);
  EXPECT_EQ((*third)["elements"].size(), (*full)["elements"].size());
}

TEST(RealWindowReader, FormAndMousepadReadFoundAndReadAgain) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  auto launched = desktop_waits::launch_form_and_editor(**session, "notes.txt", "first line of the notes\n");
  ASSERT_TRUE(launched) << launched.error();
  const auto notes = *launched;
  std::optional<windows_desktop_windows::ListedWindow> form, editor;
  ASSERT_TRUE(eventually([&] {
    form = titled(d, "Probe form");
    editor = titled(d, notes.string());
    return form && editor;
  }));
  const auto form_id = windows_desktop_control::window_id_text(*form);
  const auto editor_id = windows_desktop_control::window_id_text(*editor);
  Reads reads{d};

  // The form, as an agent's tree read shows it.
  std::expected<Value, std::string> tree = std::unexpected(std::string("not read"));
  ASSERT_TRUE(eventually([&] {
    tree = reads.read(form_id, ReadPurpose::tree);
    return tree && element(*tree, "Button", "title", "Save");
  })) << (tree ? tree->dump().substr(0, 600) : tree.error());
  const std::string snapshot_id = (*tree)["snapshot_id"];
  EXPECT_EQ((*tree)["window_id"], form_id);
  EXPECT_EQ((*tree)["elements"][0]["title"], "Probe form");
  for (const auto& e : (*tree)["elements"]) {
    ASSERT_TRUE(std::regex_match(std::string(e["id"]), std::regex("uia:" + snapshot_id.substr(0, 8) + ":[0-9a-f]{8}")));
  }
  const auto* save = element(*tree, "Button", "title", "Save");
  ASSERT_TRUE(save->contains("bounds"));
  EXPECT_GE((*save)["bounds"]["x"].get<double>(), form->rect.left);
  EXPECT_LE((*save)["bounds"]["y"].get<double>(), form->rect.bottom);
  const auto* name = element(*tree, "Edit", "label", "Name");
  ASSERT_TRUE(name) << tree->dump();
  EXPECT_EQ((*name)["value"], "hello form");
  bool secure = false;
  for (const auto& e : (*tree)["elements"]) {
    if (e.contains("is_secure")) {
      secure = true;
      EXPECT_FALSE(e.contains("value"));
      EXPECT_FALSE(e.contains("title"));
    }
  }
  EXPECT_TRUE(secure);
  EXPECT_EQ(base::json::dump(*tree).find("s3cret"), std::string::npos);
  EXPECT_TRUE(element(*tree, "CheckBox", "title", "Remember me"));

  // Found by text and by label in a lookup read.
  auto lookup = reads.settled(form_id);
  ASSERT_TRUE(lookup) << lookup.error();
  auto found = desktop_semantic_find::find_ui_element(*lookup, form_id, "Save", std::string("Button"), false);
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ((*found)["status"], "ok");
  EXPECT_EQ((*found)["snapshot_id"], (*lookup)["snapshot_id"]);
  // The entry has no name of its own: it is found by the caption drawn beside it.
  auto by_label = desktop_semantic_find::find_ui_element(*lookup, form_id, "Name", std::string("Edit"), false);
  ASSERT_TRUE(by_label) << by_label.error();
  EXPECT_EQ((*by_label)["status"], "ok") << by_label->dump();
  EXPECT_EQ((*by_label)["names"], (Value{"Name"}));
  auto item = desktop_semantic_find::find_ui_element(*lookup, form_id, "Item 42", std::nullopt, false);
  ASSERT_TRUE(item) << item.error();
  EXPECT_EQ((*item)["title"], "Item 42");
  expect_repeat_answered_briefly(reads, form_id);

  // mousepad with its document.
  auto lookup_editor = reads.settled(editor_id);
  ASSERT_TRUE(lookup_editor) << lookup_editor.error();
  bool text_shown = false;
  for (const auto& e : (*lookup_editor)["elements"]) {
    if (e.contains("value") && std::string(e["value"]).find("first line of the notes") != std::string::npos) text_shown = true;
  }
  EXPECT_TRUE(text_shown) << lookup_editor->dump().substr(0, 2000);
  auto file = desktop_semantic_find::find_ui_element(*lookup_editor, editor_id, "File", std::string("Menu"), false);
  ASSERT_TRUE(file) << file.error();
  expect_repeat_answered_briefly(reads, editor_id);

  // A minimised window is shown for the read and minimised again.
  ASSERT_TRUE(windows_desktop_control::minimize_window_by_id(d, editor_id));
  ASSERT_TRUE(eventually([&] {
    auto w = titled(d, notes.string());
    return w && w->is_minimized;
  }));
  auto while_minimized = reads.read(editor_id, ReadPurpose::tree);
  ASSERT_TRUE(while_minimized) << while_minimized.error();
  EXPECT_TRUE(element(*while_minimized, "Menu", "title", "File"));
  EXPECT_TRUE(eventually([&] {
    auto w = titled(d, notes.string());
    return w && w->is_minimized;
  }));
}

// Lists the children of `element` in full and in outline side by side and walks on through the
// outline's own references: the same children, of the same control types and password-ness,
// documents read alike. Counts the elements and the documents seen.
void expect_outline_agrees(platform::desktop::AccessibilityReader& reader, std::uint64_t element, int depth,
                           int& elements, int& documents) {
  if (depth > 12) return;
  auto full = reader.children(element);
  auto outline = reader.children_outline(element);
  ASSERT_TRUE(full && outline);
  ASSERT_EQ(full->size(), outline->size());
  for (std::size_t i = 0; i < full->size(); ++i) {
    const auto& f = (*full)[i];
    const auto& o = (*outline)[i];
    ASSERT_EQ(f.has_value(), o.has_value());
    if (!f) continue;
    ++elements;
    const std::string where = f->properties.name.value_or("(unnamed)") + " at depth " + std::to_string(depth);
    EXPECT_EQ(o->properties.control_type, f->properties.control_type) << where;
    EXPECT_EQ(o->properties.is_password, f->properties.is_password) << where;
    if (f->properties.control_type == 50030) {
      ++documents;
      EXPECT_EQ(o->properties.name, f->properties.name) << where;
      EXPECT_EQ(o->properties.value, f->properties.value) << where;
      EXPECT_EQ(o->properties.bounds.has_value(), f->properties.bounds.has_value()) << where;
      continue;
    }
    expect_outline_agrees(reader, o->ref, depth + 1, elements, documents);
  }
}

// The outline of a window (what the page-address walk reads) lists what the full read lists.
TEST(RealWindowReader, AnOutlineListsWhatTheFullReadLists) {
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  auto launched = desktop_waits::launch_form_and_editor(**session, "outline.txt", "a line of the notes\n");
  ASSERT_TRUE(launched) << launched.error();
  const auto notes = *launched;
  auto accessibility = d.accessibility();
  ASSERT_TRUE(accessibility);
  auto reader = accessibility->open_reader(2000ms);
  ASSERT_TRUE(reader) << reader.error();
  for (const std::string title : {std::string("Probe form"), notes.string()}) {
    std::optional<windows_desktop_windows::ListedWindow> window;
    std::optional<platform::desktop::FetchedElement> root;
    // Its tree is published shortly after the window appears.
    ASSERT_TRUE(eventually([&] {
      window = titled(d, title);
      if (!window) return false;
      auto r = (*reader)->window_element(window->hwnd);
      if (!r) return false;
      root = std::move(*r);
      auto kids = (*reader)->children(root->ref);
      return kids && !kids->empty();
    })) << title;
    int elements = 0, documents = 0;
    expect_outline_agrees(**reader, root->ref, 0, elements, documents);
    EXPECT_GT(elements, 5) << title;
    // The editor's text view is a document; the form has none.
    EXPECT_EQ(documents, title == "Probe form" ? 0 : 1) << title;
  }
}

// Chromium registers with the accessibility bus only when the session announces accessibility as
// it starts (the reader's request, org.a11y.Status IsEnabled), and builds its pages' trees only
// with --force-renderer-accessibility; the reader then sees the page's document and controls.
TEST(RealWindowReader, ChromiumPageTree) {
  if (access("/usr/bin/chromium", X_OK) != 0) GTEST_SKIP() << "Debian's chromium is not installed";
  auto session = desktop_session::Session::start();
  if (!session) GTEST_SKIP() << "the private desktop could not start: " << session.error();
  (*session)->enter();
  auto opened = platform::desktop::open_x11((*session)->display());
  ASSERT_TRUE(opened) << opened.error();
  auto& d = **opened;
  auto page = (*session)->home() / "page.html";
  std::ofstream(page) << "<!doctype html><html><head><title>Korvel test page</title></head><body>"
                         "<h1>Hello page</h1><button>Press me</button>"
                         "<label>Search <input value='kittens'></label>"
                         "<input type='password' aria-label='Passcode' value='s3cret-value'>"
                         "<a href='#x'>A link</a></body></html>";
  std::vector<std::string> argv = {"/usr/bin/chromium", "--no-first-run", "--no-default-browser-check", "--disable-gpu",
                                   "--disable-extensions", "--password-store=basic", "--force-renderer-accessibility",
                                   "--user-data-dir=" + ((*session)->home() / "chromium").string()};
  if (geteuid() == 0) argv.emplace_back("--no-sandbox");
  auto accessibility = d.accessibility();
  ASSERT_TRUE(accessibility);
  accessibility->request_accessibility();
  argv.push_back("file://" + page.string());
  ASSERT_TRUE((*session)->launch(argv));
  std::optional<windows_desktop_windows::ListedWindow> browser;
  ASSERT_TRUE(eventually([&] { return (browser = titled(d, "Korvel test page")).has_value(); }, 60s));
  const auto id = windows_desktop_control::window_id_text(*browser);
  Reads reads{d};
  std::expected<Value, std::string> read = std::unexpected(std::string("not read"));
  ASSERT_TRUE(eventually(
      [&] {
        read = reads.read(id, ReadPurpose::lookup);
        return read && element(*read, "Button", "title", "Press me");
      },
      60s))
      << (read ? read->dump().substr(0, 3000) : read.error());
  EXPECT_EQ((*read)["accessibility_warming"], false);
  EXPECT_TRUE(element(*read, "Document", "title", "Korvel test page"));
  EXPECT_EQ(base::json::dump(*read).find("s3cret"), std::string::npos);
  auto press = desktop_semantic_find::find_ui_element(*read, id, "Press me", std::string("Button"), false);
  ASSERT_TRUE(press) << press.error();
  EXPECT_EQ((*press)["status"], "ok");
  auto link = desktop_semantic_find::find_ui_element(*read, id, "A link", std::nullopt, false);
  ASSERT_TRUE(link) << link.error();
}

}  // namespace window_reader_real_test
