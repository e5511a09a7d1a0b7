// What a file manager's and a dialog's accessibility trees say, read by the focus context: a tree
// built from the input (each element under an earlier one, control types, states, names and
// values from a small vocabulary and from the input itself) as a file manager's window and as a
// dialog in front of it. No read may hang or crash; a selection holds at most 60 names, a folder
// is an absolute path without a trailing separator, and a dialog has at most one default button.
#include <string>
#include <vector>

#include "app_lib/desktop_focus_context_windows.hpp"
#include "base/text/utf8.hpp"
#include "fuzz_support.hpp"
#include "platform/desktop/simulated.hpp"
#include "platform/desktop/simulated_tree.hpp"

namespace {

namespace pd = platform::desktop;
namespace windows = app_lib::desktop_focus_context_windows;

// Window, Edit, ComboBox, List, ListItem, Table, HeaderItem, DataItem, Tree, TreeItem, Button,
// Text, Group, ToolBar.
constexpr int kTypes[] = {50032, 50004, 50003, 50008, 50007, 50036, 50035, 50029, 50023, 50024, 50000, 50020, 50026, 50021};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::discard_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The first byte counts the elements (at most 200), four bytes each: parent (an earlier
  // element, or the window itself), control type, states, word; the rest is one more word.
  if (size == 0) return 0;
  const std::string tail = base::text::decode_utf8_lossy(fuzz::text(data, size).substr(std::min<std::size_t>(size, 1 + (data[0] % 201) * 4)));
  const std::vector<std::string> words{"",   " ",   "a.txt", "_Save", "&&", "/home/me/", "/", "/tmp/../etc",
                                       "x\n", "run.sh", "__", tail};
  auto tree = std::make_shared<pd::SimulatedTree>();
  auto desktop = std::make_shared<pd::Simulated>();
  desktop->set_accessibility(tree);
  desktop->set_process(7, pd::Simulated::Process{"/usr/bin/thunar", "thunar"});
  pd::WindowFacts f;
  f.pid = 7;
  f.visible = true;
  f.cloaked = false;
  f.title = tail + " - Thunar";  // never blank: a window without a title is not listed
  f.frame = pd::Rect{0, 0, 800, 600};
  const auto window = desktop->add_window(f);
  f.owner = window;
  f.owned = true;
  const auto dialog = desktop->add_window(f);
  desktop->set_foreground(dialog);

  std::vector<std::uint64_t> ids{tree->add({})};
  tree->set_window_root(window, ids[0]);
  tree->set_window_root(dialog, ids[0]);
  const std::size_t count = data[0] % 201;
  for (std::size_t at = 1; at + 4 <= size && ids.size() <= count; at += 4) {
    pd::ElementProperties p;
    p.control_type = kTypes[data[at + 1] % std::size(kTypes)];
    const std::uint8_t states = data[at + 2];
    p.focused = (states & 1) != 0;
    p.selection_item = (states & 2) != 0;
    if (states & 4) p.selected = (states & 8) != 0;
    p.is_default = (states & 16) != 0;
    if (states & 32) p.is_password = (states & 64) != 0;
    const std::string& word = words[data[at + 3] % words.size()];
    if (states & 128) p.value = word;
    else p.name = word;
    ids.push_back(tree->add(std::move(p), ids[data[at] % ids.size()]));
  }

  for (bool selection : {false, true}) {
    auto view = windows::read_explorer_view(*desktop, "7:1", selection);
    fuzz::check(view.has_value() && view->has_value(), "a file manager's window not read as one");
    const auto& fm = **view;
    fuzz::check(!fm.items || fm.items->size() <= 60, "more than 60 selected names");
    fuzz::check(selection || !fm.items, "a selection read when not asked for");
    if (fm.folder) {
      fuzz::check(fm.folder->starts_with('/'), "a folder that is not absolute");
      fuzz::check(*fm.folder == "/" || !fm.folder->ends_with('/'), "a folder with a trailing separator");
    }
  }
  auto context = windows::read_focus_context(*desktop, "7:1");
  fuzz::check(context.has_value(), "the focus context of an open window failed");
  fuzz::check(context->default_buttons.size() <= 1, "more than one default button");
  for (const auto& label : context->default_buttons) fuzz::check(!label.empty(), "an empty default button");
  (void)windows::button_label(tail);
  (void)windows::is_file_manager_program(tail);
  return 0;
}
